// The loader's record: construction, the handles, the series switch, cleanup,
// the helpers the other parts share and the queries.
#include "data/chart_loader_shared.h"

#include <utility>

#include "core/async/runtime.h"
#include "core/async/timer.h"
#include "core/log.h"
#include "core/time_utils.h"

namespace quintavo::data {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

class SystemClock final : public ChartClock {
public:
    std::int64_t utc_millis() const override { return time_utils::now_millis(); }
    SteadyPoint monotonic() const override { return std::chrono::steady_clock::now(); }
    async::Task<void> sleep_for(std::chrono::milliseconds duration) const override {
        co_await async::sleep_for(duration);
    }
};

}  // namespace

// One clock serves every loader that brings none. The static keeps a reference of its own, which
// matters because load_watch_task holds its clock only weakly and gives up when it is gone.
std::shared_ptr<const ChartClock> system_chart_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

// ---- record and registry ----------------------------------------------------

ChartDataLazyLoader::Shared::Shared(LazyLoadConfig config, ChartLoaderServices services)
    : config_(std::move(config)),
      loader_id_(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() %
                                            1'000'000'000)),
      services_(std::move(services)) {
    // The series in force lives in state_ and merely starts out as the configured one:
    // update_symbol_interval changes state_ and leaves config_ as it was.
    state_.current_symbol = config_.symbol;
    state_.current_interval = config_.interval;
}

ChartDataLazyLoader::ChartDataLazyLoader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ChartDataLazyLoader::~ChartDataLazyLoader() = default;

// Fills in the clock and the connection flag so that now_millis and is_connected can dereference
// them unchecked; without a flag from the caller the loader counts as disconnected. The storage
// provider may stay null, which storage_provider() handles.
std::shared_ptr<ChartDataLazyLoader> ChartDataLazyLoader::create(LazyLoadConfig config, ChartLoaderServices services) {
    if (!services.clock) services.clock = system_chart_clock();
    if (!services.connection_status) services.connection_status = std::make_shared<Locked<bool>>(false);
    return std::shared_ptr<ChartDataLazyLoader>(
        new ChartDataLazyLoader(std::make_shared<Shared>(std::move(config), std::move(services))));
}

// ---- the handle: each call is the shared workings' ------------------------------

const LazyLoadConfig& ChartDataLazyLoader::config() const { return shared_->config_; }
void ChartDataLazyLoader::set_webrequest_service(std::shared_ptr<const void> service) {
    shared_->set_webrequest_service(std::move(service));
}
void ChartDataLazyLoader::set_app_handle(EventSinkPtr handle) { shared_->set_app_handle(std::move(handle)); }
void ChartDataLazyLoader::update_symbol_interval(std::string symbol, std::string interval) {
    shared_->update_symbol_interval(std::move(symbol), std::move(interval));
}
async::Task<void> ChartDataLazyLoader::stop() { return shared_->stop(); }
void ChartDataLazyLoader::on_connection_status_change(bool connected) { shared_->on_connection_status_change(connected); }
void ChartDataLazyLoader::follow_connection() { shared_->follow_connection(); }
async::Task<Done> ChartDataLazyLoader::initialize() { return shared_->initialize(); }
bool ChartDataLazyLoader::needs_initial_data_load() const { return shared_->needs_initial_data_load(); }
async::Task<Answer> ChartDataLazyLoader::request_more_data(DataLoadRequest request) {
    return shared_->request_more_data(std::move(request));
}
async::Task<Done> ChartDataLazyLoader::on_fetch_complete(bool success, std::string symbol, std::string interval,
                                                         std::optional<std::vector<Candle>> candles) {
    return shared_->on_fetch_complete(success, std::move(symbol), std::move(interval), std::move(candles));
}
async::Task<Done> ChartDataLazyLoader::on_network_data_received(NetworkEventData event) {
    return shared_->on_network_data_received(std::move(event));
}
async::Task<Done> ChartDataLazyLoader::on_data_received(std::string symbol, std::string interval,
                                                        std::vector<Candle> candles) {
    return shared_->on_data_received(std::move(symbol), std::move(interval), std::move(candles));
}
async::Task<void> ChartDataLazyLoader::send_price_tick(std::string_view symbol, double price,
                                                       std::uint64_t time_millis) {
    return shared_->send_price_tick(symbol, price, time_millis);
}
bool ChartDataLazyLoader::takes_prices_of(std::string_view symbol) const { return shared_->takes_prices_of(symbol); }

// ---- the record ----------------------------------------------------------------

void ChartDataLazyLoader::Shared::set_webrequest_service(std::shared_ptr<const void> service) {
    std::lock_guard lock(mutex_);
    // The swap leaves the previous service in the parameter, which outlives the lock guard, so if
    // this was its last reference it is destroyed with the mutex free.
    state_.webrequest_service.swap(service);
}

void ChartDataLazyLoader::Shared::set_app_handle(EventSinkPtr handle) {
    std::lock_guard lock(mutex_);
    state_.app_handle.swap(handle);
}

// Naming the series already in force keeps its candles, load and queue; only the cleaned-up mark
// is lifted.
void ChartDataLazyLoader::Shared::update_symbol_interval(std::string symbol, std::string interval) {
    std::lock_guard lock(mutex_);
    if (symbol != state_.current_symbol || interval != state_.current_interval) {
        // Candles of another series must not be merged into the new one, and
        // the old series' load, queue and live bar are not the new one's.
        state_.candles.clear();
        // Zero stands for an empty chart: data_type_of calls a batch older only when the oldest
        // time is above 0.
        state_.oldest_timestamp = 0;
        state_.newest_timestamp = 0;
        state_.last_merged_timestamp = 0;
        state_.catch_up.reset();
        state_.look_back = LookBack{};
        state_.pending_backward_request.reset();
        // load_serial is deliberately not reset. The watch of the old series' load then finds
        // either no load out or a higher serial, and cannot end a load of the new series.
        state_.is_loading = false;
        state_.request_queue.clear();
        state_.needs_initial = true;
    }
    state_.current_symbol = std::move(symbol);
    state_.current_interval = std::move(interval);
    // Data for the series is accepted again after a cleanup. `stopped` is not touched, so a
    // stopped loader still spawns nothing.
    state_.is_cleaned_up = false;
}

void ChartDataLazyLoader::Shared::cleanup() {
    std::optional<async::Sender<PriceTick>> sender;
    {
        std::lock_guard lock(mutex_);
        // From here on validate_incoming_data refuses every answer and a load watch that fires
        // returns without reporting a failure. The candles already loaded stay readable.
        state_.is_cleaned_up = true;
        state_.catch_up.reset();
        state_.look_back.end();
        state_.request_queue.clear();
        state_.pending_backward_request.reset();
        state_.needs_initial = false;
        sender.swap(state_.price_sender);
    }
    // Dropped here, outside the lock: the builder sees its channel end.
}

// ---- helpers ------------------------------------------------------------------

std::int64_t ChartDataLazyLoader::Shared::now_millis() const { return services_.clock->utc_millis(); }

bool ChartDataLazyLoader::Shared::is_connected() const { return services_.connection_status->get(); }

// Setting the flag goes through claim_load so that the load gets a serial and a watch. Clearing it
// starts no queued request and no catch-up; finish_load does that.
void ChartDataLazyLoader::Shared::set_loading(bool value) {
    if (value) {
        (void)claim_load(false);
        return;
    }
    std::lock_guard lock(mutex_);
    state_.is_loading = false;
}

// The test and the claim share one lock, so two callers asking for an idle loader cannot both get
// it. The serial rises only when an idle loader becomes busy: claiming a load that is already out
// keeps its serial and the watch already running.
bool ChartDataLazyLoader::Shared::claim_load(bool only_if_idle) {
    std::optional<std::uint64_t> begun;
    {
        std::lock_guard lock(mutex_);
        if (only_if_idle && state_.is_loading) return false;
        if (!state_.is_loading) begun = ++state_.load_serial;
        state_.is_loading = true;
    }
    // `spawn` takes mutex_ itself, so it has to wait until the block above has released it.
    if (begun) spawn(load_watch_task(weak_from_this(), services_.clock, *begun));
    return true;
}

// Unlike claim_load, this takes a new serial even while a load is out, which restarts the waiting
// time: if the serial goes from 4 to 5, the watch for 4 finds 5 and leaves the load alone.
std::uint64_t ChartDataLazyLoader::Shared::renew_load() {
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        serial = ++state_.load_serial;
        state_.is_loading = true;
    }
    spawn(load_watch_task(weak_from_this(), services_.clock, serial));
    return serial;
}

// Starts at most one follow-up per finished load. The request at the back of the queue goes first,
// the others wait for later loads to finish, and a missed bar is caught up only when nothing was
// queued.
void ChartDataLazyLoader::Shared::finish_load() {
    std::optional<DataLoadRequest> next;
    bool missed = false;
    {
        std::lock_guard lock(mutex_);
        state_.is_loading = false;
        // A request answered "queued" is processed, never dropped.
        if (!state_.request_queue.empty()) {
            next = std::move(state_.request_queue.back());
            state_.request_queue.pop_back();
        }
        missed = state_.catch_up.missed() && !state_.needs_initial && !state_.is_cleaned_up;
    }
    if (next) spawn(queued_request_task(shared_from_this(), std::move(*next)));
    // A price opened a bar while the load was out: the chart lacks it.
    else if (missed) catch_up_from_newest();
}

// Neither the loader nor the clock is kept alive by the watch.
async::Task<void> ChartDataLazyLoader::Shared::load_watch_task(std::weak_ptr<ChartDataLazyLoader::Shared> loader,
                                                       std::weak_ptr<const ChartClock> clock, std::uint64_t serial) {
    // The wait is created while the clock is held but awaited after `held` is gone; awaiting
    // inside the block would keep the clock alive for the whole bound.
    async::Task<void> wait;
    {
        auto held = clock.lock();
        if (!held) co_return;
        wait = held->sleep_for(kLoadAnswerBound);
    }
    co_await std::move(wait);
    if (auto held = loader.lock()) held->end_unanswered_load(serial);
}

// Acts only if the load it was started for is still out. If load 7 was answered and load 8 has
// begun, the watch for 7 sees serial 8 and returns; if nothing has begun since, the cleared flag
// stops it.
void ChartDataLazyLoader::Shared::end_unanswered_load(std::uint64_t serial) {
    std::optional<DataLoadRequest> next;
    bool catch_up = false;
    {
        std::lock_guard lock(mutex_);
        // An unanswered first request or page ends the look-back, whether or
        // not the flag still stands: the restore asks the first load again.
        if (state_.load_serial == serial && state_.look_back.carried_by(serial)) state_.look_back.end();
        if (!state_.is_loading || state_.load_serial != serial || state_.is_cleaned_up) return;
        state_.is_loading = false;
        // Noted under the lock, while the serial is known to be this load's; the retry itself
        // follows once the lock is released and the page has been told of the failure.
        catch_up = state_.catch_up.carried_by(serial);
        if (!state_.request_queue.empty()) {
            next = std::move(state_.request_queue.back());
            state_.request_queue.pop_back();
        }
    }
    logf("⚠️ [ID:{}] No answer to the load within {} s: it ends as failed", loader_id_,
         std::chrono::duration_cast<std::chrono::seconds>(kLoadAnswerBound).count());
    emit_callback(kHistorical, 0, false);
    if (catch_up) retry_catch_up_later();
    if (next) spawn(queued_request_task(shared_from_this(), std::move(*next)));
}

// Both texts are copied under one lock, so a switch in between cannot pair the old symbol with the
// new interval.
std::pair<std::string, std::string> ChartDataLazyLoader::Shared::series() const {
    std::lock_guard lock(mutex_);
    return {state_.current_symbol, state_.current_interval};
}

std::string ChartDataLazyLoader::Shared::storage_provider() const {
    return services_.storage_provider ? services_.storage_provider->get() : std::string("binance");
}

bool ChartDataLazyLoader::Shared::has_webrequest_service() const {
    std::lock_guard lock(mutex_);
    return state_.webrequest_service != nullptr;
}

// Every task of the loader goes through here so that `stop` can find it. The task is started with
// the mutex free, because the loader's tasks lock it themselves; that gap is why `stopped` is
// checked a second time.
void ChartDataLazyLoader::Shared::spawn(async::Task<void> task) {
    {
        std::lock_guard lock(mutex_);
        if (state_.stopped) return;
    }
    auto owned = async::OwnedTask::spawn(std::move(task));
    std::lock_guard lock(mutex_);
    // A stop that came in between has taken the list already.
    if (state_.stopped) {
        owned.abort();
        return;
    }
    // Finished tasks are dropped on each spawn, otherwise the list would grow for as long as the
    // loader lives.
    std::erase_if(state_.tasks, [](const async::OwnedTask& t) { return t.is_finished(); });
    state_.tasks.push_back(std::move(owned));
}

async::Task<void> ChartDataLazyLoader::Shared::stop() {
    // Comes first so that answers arriving while the tasks wind down are refused and the price
    // channel is already closed.
    cleanup();
    std::vector<async::OwnedTask> tasks;
    {
        std::lock_guard lock(mutex_);
        // Set in the same locked section that takes the list: a concurrent `spawn` has either put
        // its task in the list taken here or sees the flag and aborts it.
        state_.stopped = true;
        tasks.swap(state_.tasks);
    }
    // All tasks are aborted before the first is awaited, so they wind down together instead of one
    // after another.
    for (const auto& task : tasks) task.abort();
    for (const auto& task : tasks) co_await task.ended();
    // Saves begun by an answer that was merged just before the stop are
    // waited for too.
    for (;;) {
        // Another save may be added while these are awaited, so the list is taken again until it
        // comes back empty. Saves are awaited without an abort, and the lock is released before
        // each wait.
        std::vector<async::OwnedTask> saves;
        {
            std::lock_guard lock(mutex_);
            saves.swap(state_.saves);
        }
        if (saves.empty()) break;
        for (const auto& save : saves) co_await save.ended();
    }
}

// ---- queries: the handle reads the shared state itself ---------------------------

std::vector<Candle> ChartDataLazyLoader::get_candles() const {
    // The caller gets a copy made under the lock, which later merges do not change; each call
    // costs a copy of the whole series.
    std::lock_guard lock(shared_->mutex_);
    return shared_->state_.candles;
}

std::uint32_t ChartDataLazyLoader::total_candles_loaded() const {
    std::lock_guard lock(shared_->mutex_);
    return shared_->state_.total_candles_loaded;
}

std::int64_t ChartDataLazyLoader::oldest_timestamp() const {
    std::lock_guard lock(shared_->mutex_);
    return shared_->state_.oldest_timestamp;
}

std::int64_t ChartDataLazyLoader::newest_timestamp() const {
    std::lock_guard lock(shared_->mutex_);
    return shared_->state_.newest_timestamp;
}

// Only a snapshot, which may be outdated once the lock is released. To start a load only when none
// is out, use claim_load(true), which tests and sets in one step.
bool ChartDataLazyLoader::is_loading() const {
    std::lock_guard lock(shared_->mutex_);
    return shared_->state_.is_loading;
}

bool ChartDataLazyLoader::has_queued_requests() const {
    std::lock_guard lock(shared_->mutex_);
    return !shared_->state_.request_queue.empty();
}

bool ChartDataLazyLoader::has_pending_backward_request() const {
    std::lock_guard lock(shared_->mutex_);
    return shared_->state_.pending_backward_request.has_value();
}

// Compares the series only: unlike validate_incoming_data, it still answers true after a cleanup.
bool ChartDataLazyLoader::is_for_symbol_interval(std::string_view symbol, std::string_view interval) const {
    std::lock_guard lock(shared_->mutex_);
    return shared_->state_.current_symbol == symbol && shared_->state_.current_interval == interval;
}

// Adding an id that is already registered replaces its type.
void ChartDataLazyLoader::add_callback(std::string callback_id, std::string callback_type) {
    std::lock_guard lock(shared_->mutex_);
    shared_->state_.callbacks.insert_or_assign(std::move(callback_id), std::move(callback_type));
}

// Removing an id that is not registered does nothing.
void ChartDataLazyLoader::remove_callback(const std::string& callback_id) {
    std::lock_guard lock(shared_->mutex_);
    shared_->state_.callbacks.erase(callback_id);
}

}  // namespace quintavo::data
