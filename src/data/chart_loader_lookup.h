#pragma once
// The market managers' price lookup over the chart-loader registry; header
// only (target quintavo_chart_loader_lookup), with nothing of the loader.

#include <memory>
#include <string_view>

#include "data/chart_loader_registry.h"
#include "data/price_tick_sink.h"

namespace quintavo::data {

// The lookup over `registry`, read at each record. Keeps no hold on the
// registry; empty (no loader) without one.
[[nodiscard]] inline ChartLoaderLookup chart_loader_lookup(const std::shared_ptr<const ChartLoaderRegistry>& registry) {
    if (!registry) return {};
    std::weak_ptr<const ChartLoaderRegistry> weak = registry;
    return [weak](std::string_view symbol) {
        auto held = weak.lock();
        return held ? held->for_symbol(symbol) : ChartLoaderList{};
    };
}

}  // namespace quintavo::data
