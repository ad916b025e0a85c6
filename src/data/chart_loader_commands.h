#pragma once
// The chart loaders' commands over the registry in the application state,
// and the registry's lookup that the market manager forwards prices through.
// The lookup is inline, so that the connection commands that hand it to
// their services need no link to chart data.

#include <memory>
#include <string_view>

#include "account/manager/market_manager.h"
#include "command/state.h"
#include "data/chart_loader.h"

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::data {

void register_chart_loader_commands(command::Dispatcher& dispatcher);

// The loaders whose creation symbol is the record's, found in `state`'s
// registry at each call. Keeps no hold on the state: a service stored in it
// may keep the lookup.
[[nodiscard]] inline manager::ChartLoaderLookup chart_loader_lookup(const std::shared_ptr<command::AppState>& state) {
    std::weak_ptr<command::AppState> weak = state;
    return [weak](std::string_view symbol) {
        manager::ChartLoaderList out;
        auto held = weak.lock();
        if (!held) return out;
        auto members = held->lock();
        for (const auto& [id, loader] : members->chart_loaders)
            if (loader->config().symbol == symbol) out.push_back(loader);
        return out;
    };
}

}  // namespace quintavo::data
