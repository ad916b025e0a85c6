#pragma once
// ChartLoaderRegistry: the chart loaders of the page by instance id (compared
// exactly), behind a lock of their own that is held only to copy pointers in
// or out: a loader is used after it is released. Iteration is in ascending
// order of instance id.
//
// The price lookup handed to the market manager is inline and needs nothing
// of the loader's type, so that the connection commands that pass it on
// neither include the loader nor link it.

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

// The market manager's lookup over `registry`, read at each record. Keeps no
// hold on the registry; empty (no loader) without one.
[[nodiscard]] inline ChartLoaderLookup chart_loader_lookup(
    const std::shared_ptr<const ChartLoaderRegistry>& registry) {
    if (!registry) return {};
    std::weak_ptr<const ChartLoaderRegistry> weak = registry;
    return [weak](std::string_view symbol) {
        auto held = weak.lock();
        return held ? held->for_symbol(symbol) : ChartLoaderList{};
    };
}

}  // namespace quintavo::data
