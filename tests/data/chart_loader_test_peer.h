#pragma once
// Single steps of a loader that no caller takes alone (a merge, a bounds
// update, one price through the candle builder, the initial load), for the
// tests that hold a step to its rule. Everything else goes through the
// loader's public handle or its commands.

#include <memory>

#include "data/chart_loader.h"
#include "data/chart_loader_shared.h"

namespace quintavo::data {

class ChartLoaderTestPeer {
public:
    static ChartDataLazyLoader::Shared& workings(ChartDataLazyLoader& loader) { return *loader.shared_; }
};

}  // namespace quintavo::data

namespace quintavo::testing {

inline data::ChartDataLazyLoader::Shared& workings(const std::shared_ptr<data::ChartDataLazyLoader>& loader) {
    return data::ChartLoaderTestPeer::workings(*loader);
}

}  // namespace quintavo::testing
