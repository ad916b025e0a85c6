#pragma once
// ChartLoaderRegistry: the chart loaders of the page by instance id (compared
// exactly), behind a lock of their own that is held only to copy pointers in
// or out: a loader is used after it is released. Iteration is in ascending
// order of instance id.
//
// for_symbol() is inline and needs nothing of the loader's type, so that the
// price lookup over it (chart_loader_lookup.h, the header-only target
// quintavo_chart_loader_lookup) neither includes the loader nor links it;
// the other members are quintavo_chart_loader's.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/price_tick_sink.h"

namespace quintavo::data {

class ChartDataLazyLoader;

class ChartLoaderRegistry {
public:
    using LoaderPtr = std::shared_ptr<ChartDataLazyLoader>;

    // Stores `loader` under `instance_id`; answers the loader it replaced
    // (null when none was stored there).
    [[nodiscard]] LoaderPtr insert(std::string instance_id, LoaderPtr loader);
    // Takes the loader out; null when none is stored under `instance_id`.
    [[nodiscard]] LoaderPtr erase(const std::string& instance_id);
    [[nodiscard]] LoaderPtr find(const std::string& instance_id) const;
    // Every loader at the time of the call.
    [[nodiscard]] std::vector<LoaderPtr> snapshot() const;
    // Takes every loader out.
    [[nodiscard]] std::vector<LoaderPtr> take_all();

    // The loaders whose symbol in force is `symbol`, byte for byte, so that a
    // chart switched to another symbol takes that symbol's prices. Each
    // loader is asked after the registry's lock is released.
    [[nodiscard]] ChartLoaderList for_symbol(std::string_view symbol) const {
        ChartLoaderList all;
        {
            std::lock_guard lock(mutex_);
            all.reserve(loaders_.size());
            for (const auto& [id, entry] : loaders_) all.push_back(entry.prices);
        }
        std::erase_if(all, [&](const auto& loader) { return !loader->takes_prices_of(symbol); });
        return all;
    }

private:
    struct Entry {
        LoaderPtr loader;
        std::shared_ptr<PriceTickSink> prices;  // the same loader, as the market manager sees it
    };

    mutable std::mutex mutex_;  // guards loaders_
    std::map<std::string, Entry> loaders_;
};

}  // namespace quintavo::data
