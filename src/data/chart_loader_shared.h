#pragma once
// The workings of a chart loader behind its public handle (chart_loader.h):
// its state under one blocking lock, and every step the commands, the
// restore, the requests, the data arrival and the live candle builder take.
// Only the loader's own sources include this header, and the tests' peer
// (ChartLoaderTestPeer) that drives single steps; every member but the
// constructor is private to the loader's handle and that peer.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/channel.h"
#include "core/async/owned_task.h"
#include "data/chart_loader.h"
#include "data/chart_loader_catch_up.h"
#include "data/chart_loader_look_back.h"

namespace quintavo::data {

// The most candles one answer holds, as exchanges cap their pages.
inline constexpr std::int64_t kPageLimit = 1000;

class ChartDataLazyLoader::Shared : public std::enable_shared_from_this<Shared> {
public:
    Shared(LazyLoadConfig config, ChartLoaderServices services);

private:
    // The handle forwards to the steps below and reads the state itself;
    // the tests' peer drives single steps.
    friend class ChartDataLazyLoader;
    friend class ChartLoaderTestPeer;

    // ---- record --------------------------------------------------------
    void set_webrequest_service(std::shared_ptr<const void> service);
    void set_app_handle(EventSinkPtr handle);
    void update_symbol_interval(std::string symbol, std::string interval);
    void cleanup();
    [[nodiscard]] async::Task<void> stop();

    // ---- connection, restore and catch-up (chart_loader_restore.cpp) ----
    void on_connection_status_change(bool connected);
    void follow_connection();
    void react_to_connection(bool connected);
    [[nodiscard]] async::Task<Answer> sync_recent_data();
    // Asks for the bars from `from` up to now (at most a page), as the
    // catch-up of an outage; with `only_if_idle`, only when no load is out.
    [[nodiscard]] Answer ask_catch_up(std::int64_t from, bool only_if_idle = false);
    // Starts a catch-up from the newest bar as a task of the loader's own,
    // unless a load is out or the chart is not connected.
    void catch_up_from_newest();
    [[nodiscard]] async::Task<void> retry_pending_backward_request();
    // After an answer of `count` candles for the newest bars that leaves the
    // chart behind now (it moved the chart on while the newest bar has
    // ended, during a catch-up or cut at its cap, or it came after a bar
    // opened), asks again: pages of at most a thousand, one out at a time,
    // until an answer brings nothing newer.
    void follow_up_while_behind(std::int64_t newest_before, std::size_t count);
    // A catch-up load ended with no answer (timed out, or refused by the
    // page) while the chart is still behind: after a pause the catch-up asks
    // again. A disconnect, a switch, cleanup, a new catch-up or an answer
    // for the newest bars ends the wait.
    void retry_catch_up_later();
    void end_catch_up_retry();
    // The first load's range, or a page before it, held nothing where the
    // market may have been closed: asks the page before the range asked last
    // (a load of its own, the one out). Done, nothing asked, when `wanted`
    // is false or the bound is reached.
    enum class LookedBack { Asked, Done, Failed };
    [[nodiscard]] LookedBack look_back_further(bool wanted);
    // The look-back is over: what waited behind it goes out and the first
    // answer's follow-up runs. With nothing found within the bound, the chart
    // has its first data: none.
    void end_look_back(bool exhausted);

    // ---- initialisation and requests (chart_loader_requests.cpp) --------
    [[nodiscard]] async::Task<Done> initialize();
    [[nodiscard]] bool needs_initial_data_load() const;
    [[nodiscard]] async::Task<Answer> request_more_data(DataLoadRequest request);
    [[nodiscard]] async::Task<Answer> process_data_request(DataLoadRequest request);
    [[nodiscard]] async::Task<Answer> load_initial_data();
    [[nodiscard]] async::Task<Answer> load_historical_data(std::uint32_t count);
    [[nodiscard]] async::Task<Answer> initial_load_request();
    [[nodiscard]] async::Task<Answer> recent_branch(std::uint32_t count);
    enum class Emission { Sent, Absorbed, Failed };
    [[nodiscard]] Emission emit_historical_data_request_debounced(const std::string& symbol,
                                                                  const std::string& interval, std::string_view reason,
                                                                  std::int64_t start, std::int64_t end,
                                                                  std::uint32_t limit);
    // The request's payload, naming this loader's instance.
    [[nodiscard]] Json historical_payload(const std::string& symbol, const std::string& interval, std::int64_t start,
                                          std::int64_t end, std::int64_t limit) const;

    // ---- merging and storage (chart_loader_series.cpp) -----------------
    // Merges into the series in force.
    [[nodiscard]] Done merge_candles(std::vector<Candle> incoming, std::string_view data_type);
    // Merges candles of the series `symbol`/`interval`; false, and nothing
    // merged, once that series is not the one in force (or after cleanup).
    [[nodiscard]] tl::expected<bool, std::string> merge_candles_of(std::string_view symbol, std::string_view interval,
                                                                   std::vector<Candle> incoming,
                                                                   std::string_view data_type);
    void update_timestamp_bounds(const std::vector<Candle>& candles);
    void emit_chart_data_update(const std::vector<Candle>& candles, std::string_view update_type);
    void emit_callback(std::string_view data_type, std::uint32_t candles_added, bool success);
    // Saves the closed bars of a batch of the series `symbol`/`interval` to
    // that series' file, whatever series is in force by the time it runs.
    [[nodiscard]] async::Task<void> store_batch(std::string symbol, std::string interval, std::vector<Candle> candles,
                                                std::string data_type, bool announce);
    // Starts a save to the file of `symbol`/`interval` as one a stop waits for.
    async::OwnedTask begin_save(std::string symbol, std::string interval, std::vector<Candle> candles,
                                std::string data_type);
    // Hands the loader's list to the indicators' cache under the ladder name.
    void hand_over(const std::string& symbol, const std::string& interval, std::vector<Candle> candles) const;

    // ---- data arrival (chart_loader_arrival.cpp) -----------------------
    [[nodiscard]] async::Task<Done> on_fetch_complete(bool success, std::string symbol, std::string interval,
                                                      std::optional<std::vector<Candle>> candles);
    [[nodiscard]] async::Task<Done> on_network_data_received(NetworkEventData event);
    [[nodiscard]] async::Task<Done> on_data_received(std::string symbol, std::string interval,
                                                     std::vector<Candle> candles);
    [[nodiscard]] bool validate_incoming_data(std::string_view symbol, std::string_view interval) const;
    [[nodiscard]] std::string data_type_of(const std::vector<Candle>& batch) const;
    // The candles whose time opens a bar of `interval` and lies no later than
    // the bar after the current one; one line names how many were refused.
    [[nodiscard]] std::vector<Candle> on_bars(std::vector<Candle> candles, std::string_view interval) const;
    // Turns away data that is not the series in force and clears the loading
    // flag with a failed callback.
    void refuse_foreign_data();
    // Whether an older batch reaches the loaded oldest bar: one that ends
    // before it, with a gap, is the answer to another chart's request.
    [[nodiscard]] bool reaches_oldest(const std::vector<Candle>& batch, std::string_view interval) const;
    // Merges an answer of `symbol`/`interval` and marks what it brings; false,
    // with the answer refused, when that series is no longer in force or an
    // older batch does not reach the loaded oldest bar.
    [[nodiscard]] tl::expected<bool, std::string> take_answer(const std::string& symbol, const std::string& interval,
                                                              const std::vector<Candle>& candles,
                                                              std::string_view data_type);

    // ---- live candles (chart_loader_live.cpp) --------------------------
    [[nodiscard]] async::Task<void> send_price_tick(std::string_view symbol, double price, std::uint64_t time_millis);
    [[nodiscard]] bool takes_prices_of(std::string_view symbol) const;
    // Starts the builder unless one runs.
    void start_candle_builder();
    // A price of a symbol not in force, stamped before the bar it would
    // move opened, or more than a minute ahead of the clock moves nothing.
    [[nodiscard]] Done run_candle_builder(std::string_view symbol, double price, std::uint64_t time_millis);

    // ---- the workings --------------------------------------------------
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
        CatchUp catch_up;
        LookBack look_back;
        bool stopped = false;
        std::vector<async::OwnedTask> tasks;  // ended by stop
        std::vector<async::OwnedTask> saves;  // awaited by stop
    };

    [[nodiscard]] std::int64_t now_millis() const;
    [[nodiscard]] bool is_connected() const;
    // Setting the flag begins a load, which ends as failed unless something
    // clears the flag within kLoadAnswerBound.
    void set_loading(bool value);
    // Begins a load, or, with `only_if_idle`, begins one only when none is
    // out (in one hold, so that two callers never both begin one).
    [[nodiscard]] bool claim_load(bool only_if_idle);
    // Begins a new load in place of the one out (its own watch); answers its serial.
    std::uint64_t renew_load();
    // Clears the loading flag and sends the newest queued request; a chart
    // that missed a price meanwhile catches up.
    void finish_load();
    void end_unanswered_load(std::uint64_t serial);
    [[nodiscard]] std::pair<std::string, std::string> series() const;
    [[nodiscard]] std::string storage_provider() const;
    [[nodiscard]] bool has_webrequest_service() const;
    // Starts `task` as one of the loader's own; none once stopped.
    void spawn(async::Task<void> task);

    static std::int64_t continuation_time(const std::vector<Candle>& candles, std::int64_t tf);
    static async::Task<void> save_task(std::shared_ptr<Shared> loader, std::string provider, std::string symbol,
                                       std::string interval, std::vector<Candle> candles, std::string data_type);
    static async::Task<void> load_watch_task(std::weak_ptr<Shared> loader,
                                             std::weak_ptr<const ChartClock> clock, std::uint64_t serial);
    static async::Task<void> connection_restore_task(std::shared_ptr<Shared> loader);
    static async::Task<void> catch_up_retry_task(std::shared_ptr<Shared> loader, std::uint64_t round);
    static async::Task<void> catch_up_task(std::shared_ptr<Shared> loader);
    static async::Task<void> background_initial_load(std::shared_ptr<Shared> loader);
    static async::Task<void> queued_request_task(std::shared_ptr<Shared> loader, DataLoadRequest request);
    static async::Task<void> follow_up_request_task(std::shared_ptr<Shared> loader,
                                                    DataLoadRequest request);
    static async::Task<void> candle_builder_task(async::Receiver<PriceTick> prices, std::shared_ptr<Shared> loader);

    const LazyLoadConfig config_;
    const std::uint32_t loader_id_;
    const ChartLoaderServices services_;
    mutable std::mutex mutex_;  // guards state_
    State state_;
};

}  // namespace quintavo::data
