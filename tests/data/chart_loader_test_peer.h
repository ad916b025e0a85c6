#pragma once
// Single steps of a loader that no caller takes alone (a merge, a bounds
// update, one price through the candle builder, the initial load), for the
// tests that hold a step to its rule. Everything else goes through the
// loader's public handle or its commands.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/chart_loader.h"
#include "data/chart_loader_shared.h"

namespace quintavo::data {

class ChartLoaderTestPeer {
public:
    // The steps of one loader.
    class Steps {
    public:
        explicit Steps(ChartDataLazyLoader::Shared& shared) : shared_(shared) {}
        Done merge_candles(std::vector<Candle> incoming, std::string_view data_type) {
            return shared_.merge_candles(std::move(incoming), data_type);
        }
        tl::expected<bool, std::string> merge_candles_of(std::string_view symbol, std::string_view interval,
                                                         std::vector<Candle> incoming, std::string_view data_type) {
            return shared_.merge_candles_of(symbol, interval, std::move(incoming), data_type);
        }
        void update_timestamp_bounds(const std::vector<Candle>& candles) { shared_.update_timestamp_bounds(candles); }
        async::Task<void> store_batch(std::string symbol, std::string interval, std::vector<Candle> candles,
                                      std::string data_type, bool announce) {
            return shared_.store_batch(std::move(symbol), std::move(interval), std::move(candles),
                                       std::move(data_type), announce);
        }
        // One price of the symbol in force.
        Done run_candle_builder(double price, std::uint64_t time_millis) {
            return shared_.run_candle_builder(shared_.series().first, price, time_millis);
        }
        async::Task<Answer> load_initial_data() { return shared_.load_initial_data(); }
        void cleanup() { shared_.cleanup(); }

    private:
        ChartDataLazyLoader::Shared& shared_;
    };

    static Steps workings(ChartDataLazyLoader& loader) { return Steps(*loader.shared_); }
};

}  // namespace quintavo::data

namespace quintavo::testing {

inline data::ChartLoaderTestPeer::Steps workings(const std::shared_ptr<data::ChartDataLazyLoader>& loader) {
    return data::ChartLoaderTestPeer::workings(*loader);
}

}  // namespace quintavo::testing
