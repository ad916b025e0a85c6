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
// The class is defined in four parts: chart_loader.cpp (the record and the
// queries), chart_loader_series.cpp (merging, bounds, storage),
// chart_loader_requests.cpp (restore, requests, data arrival) and
// chart_loader_live.cpp (the live candle builder).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "core/async/channel.h"
#include "core/async/owned_task.h"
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

// A price on its way to the candle builder, with its source's time.
struct PriceTick {
    double price = 0;
    std::uint64_t time = 0;
};
using Answer = tl::expected<bool, std::string>;

class ChartDataLazyLoader final : public PriceTickSink, public std::enable_shared_from_this<ChartDataLazyLoader> {
public:
    [[nodiscard]] static std::shared_ptr<ChartDataLazyLoader> create(LazyLoadConfig config,
                                                                     ChartLoaderServices services);

    [[nodiscard]] const LazyLoadConfig& config() const { return config_; }
    [[nodiscard]] std::uint32_t loader_id() const { return loader_id_; }

    // ---- record and registry -------------------------------------------
    // The web-request service is only kept: requests are sent while one is.
    void set_webrequest_service(std::shared_ptr<const void> service);
    void set_app_handle(EventSinkPtr handle);
    // A different symbol or interval starts an empty series as a new chart
    // does: candles, bounds, the merge mark, the forming bar, the older-data
    // request, the loading flag and the queue are reset, and the initial load
    // is pending.
    void update_symbol_interval(std::string symbol, std::string interval);
    void cleanup();
    // Cleans up, ends every task the loader started and waits for the
    // cache-file saves under way (never cut short: a save runs to its end).
    // Nothing is started afterwards.
    [[nodiscard]] async::Task<void> stop();

    // ---- connection and restore ----------------------------------------
    // Writes the application's connection flag, then reacts to it.
    void on_connection_status_change(bool connected);
    // Reacts to the application's connection flag as it stands, leaving it
    // unwritten (a new loader).
    void follow_connection();
    [[nodiscard]] async::Task<Answer> sync_recent_data();
    [[nodiscard]] async::Task<void> retry_pending_backward_request();

    // ---- initialisation ------------------------------------------------
    [[nodiscard]] async::Task<Done> initialize();
    [[nodiscard]] bool needs_initial_data_load() const;

    // ---- requests ------------------------------------------------------
    [[nodiscard]] async::Task<Answer> request_more_data(DataLoadRequest request);
    [[nodiscard]] async::Task<Answer> process_data_request(DataLoadRequest request);
    [[nodiscard]] async::Task<Answer> load_initial_data();
    [[nodiscard]] async::Task<Answer> load_historical_data(std::uint32_t count);
    [[nodiscard]] bool is_connected() const;

    // ---- merging and storage -------------------------------------------
    [[nodiscard]] Done merge_candles(std::vector<Candle> incoming, std::string_view data_type);
    void update_timestamp_bounds(const std::vector<Candle>& candles);
    [[nodiscard]] async::Task<Done> save_candles_to_storage(std::vector<Candle> candles, std::string data_type);
    void emit_chart_data_update(const std::vector<Candle>& candles, std::string_view update_type);
    void emit_callback(std::string_view data_type, std::uint32_t candles_added, bool success);

    // ---- data arrival --------------------------------------------------
    [[nodiscard]] async::Task<Done> on_fetch_complete(bool success, std::string symbol, std::string interval,
                                                      std::optional<std::vector<Candle>> candles);
    [[nodiscard]] async::Task<Done> on_network_data_received(NetworkEventData event);
    [[nodiscard]] async::Task<Done> on_data_received(std::string symbol, std::string interval,
                                                     std::vector<Candle> candles);
    [[nodiscard]] bool validate_incoming_data(std::string_view symbol, std::string_view interval) const;

    // ---- live candles --------------------------------------------------
    async::Task<void> send_price_tick(double price, std::uint64_t time_millis) override;
    [[nodiscard]] bool takes_prices_of(std::string_view symbol) const override;
    // Starts the builder unless one runs.
    void start_candle_builder();
    // A price stamped before the bar it would move opened, or more than a
    // minute ahead of the clock, moves nothing.
    [[nodiscard]] Done run_candle_builder(double price, std::uint64_t time_millis);

    // ---- queries -------------------------------------------------------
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

    ChartDataLazyLoader(LazyLoadConfig config, ChartLoaderServices services);

private:
    static constexpr std::string_view kRecent = "recent";
    static constexpr std::string_view kHistorical = "historical";
    static constexpr std::string_view kEmitFailed = "the page did not take the event";

    struct State {
        bool is_loading = false;
        std::vector<DataLoadRequest> request_queue;
        std::shared_ptr<const void> webrequest_service;
        std::uint32_t total_candles_loaded = 0;
        std::int64_t oldest_timestamp = 0;
        std::int64_t newest_timestamp = 0;
        std::string current_symbol;
        std::string current_interval;
        bool is_cleaned_up = false;
        std::optional<std::uint32_t> pending_backward_request;  // its count
        bool needs_initial = false;
        std::vector<Candle> candles;
        std::map<std::string, std::string> callbacks;
        EventSinkPtr app_handle;
        std::optional<std::chrono::steady_clock::time_point> last_emit_time;
        std::int64_t last_merged_timestamp = 0;
        std::optional<async::Sender<PriceTick>> price_sender;
        std::uint64_t load_serial = 0;  // counts the loads begun, for their watch
        std::int64_t recent_asked_until = 0;  // the end of the last request for the newest bars
        bool catching_up = false;             // the answers of an outage's catch-up are coming
        bool stopped = false;
        std::vector<async::OwnedTask> tasks;  // ended by stop
        std::vector<async::OwnedTask> saves;  // awaited by stop
    };
    enum class Emission { Sent, Absorbed, Failed };

    [[nodiscard]] std::int64_t now_millis() const;
    // Setting the flag begins a load, which ends as failed unless something
    // clears the flag within kLoadAnswerBound.
    void set_loading(bool value);
    // Clears the loading flag and sends the newest queued request.
    void finish_load();
    void react_to_connection(bool connected);
    void end_unanswered_load(std::uint64_t serial);
    [[nodiscard]] std::pair<std::string, std::string> series() const;
    [[nodiscard]] std::string storage_provider() const;
    [[nodiscard]] bool has_webrequest_service() const;
    // Starts `task` as one of the loader's own; none once stopped.
    void spawn(async::Task<void> task);
    [[nodiscard]] Emission emit_historical_data_request_debounced(const std::string& symbol,
                                                                  const std::string& interval, std::string_view reason,
                                                                  std::int64_t start, std::int64_t end,
                                                                  std::uint32_t limit);
    [[nodiscard]] async::Task<Answer> initial_load_request();
    [[nodiscard]] async::Task<Answer> recent_branch(std::uint32_t count);
    [[nodiscard]] std::string data_type_of(const std::vector<Candle>& batch) const;
    // The candles whose time opens a bar of `interval` and lies no later than
    // the bar after the current one; one line names how many were refused.
    [[nodiscard]] std::vector<Candle> on_bars(std::vector<Candle> candles, std::string_view interval) const;
    // After an answer for the newest bars that leaves the chart behind now
    // (a capped catch-up, or one that came after a bar opened), asks again.
    void follow_up_while_behind(std::int64_t newest_before);
    // Turns away data that is not the series in force and clears the loading
    // flag with a failed callback.
    void refuse_foreign_data();
    [[nodiscard]] async::Task<void> store_batch(std::vector<Candle> candles, std::string data_type,
                                                bool announce);
    // Hands the loader's list to the indicators' cache under the ladder name.
    void hand_over(const std::string& symbol, const std::string& interval, std::vector<Candle> candles) const;

    static async::Task<void> save_task(std::shared_ptr<ChartDataLazyLoader> loader, std::vector<Candle> candles,
                                       std::string data_type);
    static async::Task<void> load_watch_task(std::weak_ptr<ChartDataLazyLoader> loader,
                                             std::weak_ptr<const ChartClock> clock, std::uint64_t serial);
    static async::Task<void> connection_restore_task(std::shared_ptr<ChartDataLazyLoader> loader);
    static async::Task<void> background_initial_load(std::shared_ptr<ChartDataLazyLoader> loader);
    static async::Task<void> queued_request_task(std::shared_ptr<ChartDataLazyLoader> loader, DataLoadRequest request);
    static async::Task<void> follow_up_request_task(std::shared_ptr<ChartDataLazyLoader> loader,
                                                    DataLoadRequest request);

    const LazyLoadConfig config_;
    const std::uint32_t loader_id_;
    const ChartLoaderServices services_;
    mutable std::mutex mutex_;  // guards state_
    State state_;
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
