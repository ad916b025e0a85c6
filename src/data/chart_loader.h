#pragma once
// ChartDataLazyLoader: the candle loader of one chart instance of the page.
// It never downloads candles itself: it works out what its chart lacks, asks
// the page for it ("historical_data_request"), merges what the page hands
// back, keeps the candle cache file of its symbol and interval, hands its
// candles to the indicators' candle cache, tells the page of every change and
// forms the newest candle from the live prices of its symbol.
//
// All mutable state sits behind one blocking lock, held for short sections
// only: never across an await, a file operation or an event. The loader owns
// every task it spawns (its requests, watches, restore, candle builder and
// cache-file saves): `stop` ends them and waits for the saves under way.
//
// This header lists what a caller may do; the workings sit in
// chart_loader_shared.h and are defined in parts: chart_loader.cpp (the
// record and the queries), chart_loader_series.cpp (merging, bounds,
// storage), chart_loader_restore.cpp (the restore and the catch-up, whose
// state is a CatchUp of its own), chart_loader_requests.cpp (initialisation
// and requests), chart_loader_arrival.cpp (the answers) and
// chart_loader_live.cpp (the live candle builder).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/async/task.h"
#include "core/events.h"
#include "core/json.h"
#include "core/json_codec.h"
#include "core/locked.h"
#include "data/price_tick_sink.h"
#include "storage/candle.h"

namespace quintavo::runtime {
class GlobalCandleCache;
}
namespace quintavo::storage {
class FileLocks;
}

namespace quintavo::data {

// The create command's `config`: an object of the seven keys or an array of
// the seven values in this order.
struct LazyLoadConfig {
    std::string symbol;
    std::string interval;
    std::uint32_t initial_load_count = 0;
    std::uint32_t page_size = 0;         // kept, not used
    double trigger_threshold = 0;        // kept, not used
    std::uint32_t max_cache_size = 0;    // kept, not used
    bool enable_storage = false;
};

// One load request of the page ("recent" or "historical"); `priority` is
// carried, never read.
struct DataLoadRequest {
    std::string request_type;
    std::uint32_t count = 0;
    std::string priority;
};

// What the page received from the network: raw kline text and its series.
struct NetworkEventData {
    std::string symbol;
    std::string interval;
    std::string data;
};

// Wall time, monotonic time and waiting, so that tests can drive a loader in
// virtual time.
class ChartClock {
public:
    virtual ~ChartClock() = default;
    // UTC, whole milliseconds since the epoch.
    [[nodiscard]] virtual std::int64_t utc_millis() const = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic() const = 0;
    [[nodiscard]] virtual async::Task<void> sleep_for(std::chrono::milliseconds duration) const = 0;
};

[[nodiscard]] std::shared_ptr<const ChartClock> system_chart_clock();

// How long a load waits for the page's answer before it ends as failed.
inline constexpr std::chrono::milliseconds kLoadAnswerBound{30'000};

// What a loader works with besides its own state.
struct ChartLoaderServices {
    std::shared_ptr<const ChartClock> clock;                      // null: the system clock
    std::shared_ptr<runtime::GlobalCandleCache> candle_cache;     // null: no hand-over
    // The provider whose cache folder holds the files, read at each access.
    std::shared_ptr<Locked<std::string>> storage_provider;
    // The application-wide market connection flag.
    std::shared_ptr<Locked<bool>> connection_status;
    // The application's per-file locks; needed when the config enables storage.
    std::shared_ptr<storage::FileLocks> file_locks;
    // The page's name of the chart, carried in each "historical_data_request"
    // as "instanceId" so that the page can route the answer.
    std::string instance_id;
};

// "1m" -> "M1", ..., "1M" -> "MN"; any other text unchanged.
[[nodiscard]] std::string_view ladder_name(std::string_view interval);

// The bar length of the live candle builder: the ladder table (both names),
// then the interval texts of the clock helpers; none for any other text.
[[nodiscard]] std::optional<std::int64_t> live_period_millis(std::string_view interval);

// The klines of the page's network text: each an array whose item 0 is an
// integer open time and items 1 to 5 numbers or numeric strings; other
// elements are skipped. Not JSON text holding an array: an error.
[[nodiscard]] tl::expected<std::vector<Candle>, std::string> read_klines(std::string_view text);

using Done = tl::expected<void, std::string>;

// A price on its way to the candle builder, with its symbol and its
// source's time.
struct PriceTick {
    std::string symbol;
    double price = 0;
    std::uint64_t time = 0;
};
using Answer = tl::expected<bool, std::string>;

class ChartLoaderTestPeer;

class ChartDataLazyLoader final : public PriceTickSink {
public:
    [[nodiscard]] static std::shared_ptr<ChartDataLazyLoader> create(LazyLoadConfig config,
                                                                     ChartLoaderServices services);
    ~ChartDataLazyLoader() override;

    [[nodiscard]] const LazyLoadConfig& config() const;

    // ---- record and registry -------------------------------------------
    // The web-request service is only kept: requests are sent while one is.
    void set_webrequest_service(std::shared_ptr<const void> service);
    void set_app_handle(EventSinkPtr handle);
    // A different symbol or interval starts an empty series as a new chart
    // does: candles, bounds, the merge mark, the forming bar, the older-data
    // request, the loading flag and the queue are reset, and the initial load
    // is pending.
    void update_symbol_interval(std::string symbol, std::string interval);
    // Ends every task the loader started and waits for the cache-file saves
    // under way (never cut short: a save runs to its end). Nothing is started
    // afterwards, and data that arrives later is refused.
    [[nodiscard]] async::Task<void> stop();

    // ---- connection ----------------------------------------------------
    // Writes the application's connection flag, then reacts to it: once
    // connected, a restore brings the chart's data up to now.
    void on_connection_status_change(bool connected);
    // Reacts to the application's connection flag as it stands, leaving it
    // unwritten (a new loader).
    void follow_connection();

    // ---- initialisation and requests -----------------------------------
    [[nodiscard]] async::Task<Done> initialize();
    [[nodiscard]] bool needs_initial_data_load() const;
    // Loads "recent" or "historical" candles, or queues the request while
    // a load is out.
    [[nodiscard]] async::Task<Answer> request_more_data(DataLoadRequest request);

    // ---- data arrival --------------------------------------------------
    [[nodiscard]] async::Task<Done> on_fetch_complete(bool success, std::string symbol, std::string interval,
                                                      std::optional<std::vector<Candle>> candles);
    [[nodiscard]] async::Task<Done> on_network_data_received(NetworkEventData event);
    [[nodiscard]] async::Task<Done> on_data_received(std::string symbol, std::string interval,
                                                     std::vector<Candle> candles);

    // ---- live candles --------------------------------------------------
    async::Task<void> send_price_tick(std::string_view symbol, double price, std::uint64_t time_millis) override;
    [[nodiscard]] bool takes_prices_of(std::string_view symbol) const override;

    // ---- queries and callbacks -----------------------------------------
    [[nodiscard]] std::vector<Candle> get_candles() const;
    [[nodiscard]] std::uint32_t total_candles_loaded() const;
    [[nodiscard]] std::int64_t oldest_timestamp() const;
    [[nodiscard]] std::int64_t newest_timestamp() const;
    [[nodiscard]] bool is_loading() const;
    [[nodiscard]] bool has_queued_requests() const;
    [[nodiscard]] bool has_pending_backward_request() const;
    [[nodiscard]] bool is_for_symbol_interval(std::string_view symbol, std::string_view interval) const;
    void add_callback(std::string callback_id, std::string callback_type);
    void remove_callback(const std::string& callback_id);

    // The state and the workings (chart_loader_shared.h), which the loader's
    // tasks share: they may outlive this handle.
    struct Shared;

private:
    friend class ChartLoaderTestPeer;
    explicit ChartDataLazyLoader(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace quintavo::data

namespace quintavo::json {

template <>
struct RecordTraits<data::LazyLoadConfig> {
    using T = data::LazyLoadConfig;
    static constexpr std::string_view name = "LazyLoadConfig";
    static constexpr auto fields = std::make_tuple(
        field("symbol", &T::symbol), field("interval", &T::interval),
        field("initial_load_count", &T::initial_load_count), field("page_size", &T::page_size),
        field("trigger_threshold", &T::trigger_threshold), field("max_cache_size", &T::max_cache_size),
        field("enable_storage", &T::enable_storage));
};

template <>
struct RecordTraits<data::DataLoadRequest> {
    using T = data::DataLoadRequest;
    static constexpr std::string_view name = "DataLoadRequest";
    static constexpr auto fields = std::make_tuple(field("request_type", &T::request_type),
                                                   field("count", &T::count), field("priority", &T::priority));
};

template <>
struct RecordTraits<data::NetworkEventData> {
    using T = data::NetworkEventData;
    static constexpr std::string_view name = "NetworkEventData";
    static constexpr auto fields =
        std::make_tuple(field("symbol", &T::symbol), field("interval", &T::interval), field("data", &T::data));
};

}  // namespace quintavo::json
