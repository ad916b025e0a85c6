#pragma once
// MarketManager throttles normalised market records to at most one event per
// symbol and kind every 50 ms ("normalized_ticker", "normalized_trade",
// "normalized_book_ticker"), and never keeps the last word back: the latest
// record suppressed in a window goes out when that window closes, so what the
// page shows last is what came last. Every price goes with its record's time,
// unthrottled, to the chart loaders whose symbol in force is the record's.
// Prices reach each loader in the order the records arrived here: one
// forwarding task per manager drains them in order. Windows are judged and
// closed by one clock, the manager's: one closing task per manager waits on
// it. Both tasks are the manager's own and end with its last copy. The
// record operations never wait on anything but short locks.
// Copies share all state. Until an application handle is set, records have
// no effect at all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/providers/normalized.h"
#include "core/async/task.h"
#include "core/events.h"
#include "data/price_tick_sink.h"

namespace quintavo::manager {

using providers::NormalizedBookTicker;
using providers::NormalizedTicker;
using providers::NormalizedTrade;

using data::ChartLoaderList;
using data::ChartLoaderLookup;

// What the manager needs of the application: the event sink of the page and
// the chart loaders. A lookup left empty forwards to no loader.
struct MarketAppHandle {
    EventSinkPtr events;
    ChartLoaderLookup chart_loaders;
};

class MarketManager {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Completes once the clock reads `deadline` or later.
    using WaitUntil = std::function<async::Task<void>(std::chrono::steady_clock::time_point deadline)>;

    // On the monotonic clock and its timers.
    MarketManager();
    // `clock` stands for the monotonic clock of the throttle; windows close
    // when it reads their end, however it moves (`wait_until`, or a check of
    // it every millisecond).
    explicit MarketManager(Clock clock, WaitUntil wait_until = {});

    // Replaces the handle stored before.
    void set_app_handle(MarketAppHandle handle);

    void on_ticker(NormalizedTicker ticker);
    void on_trade(NormalizedTrade trade);
    void on_book_ticker(NormalizedBookTicker book);

    // The throttle: true (and the emission recorded) unless an event of
    // "<symbol>:<kind>" went out less than 50 whole milliseconds ago. A
    // record it holds back is not kept by this call; the record operations
    // keep theirs for the window's close.
    [[nodiscard]] bool should_emit(std::string_view symbol, std::string_view kind);

    // "subscription_status" with {"provider", "status": "subscribed",
    // "symbols_count"}; nothing without a handle.
    void emit_subscription_status(std::string_view provider, std::uint64_t symbols_count);

    struct Shared;

private:
    template <class Record>
    void on_record(Record record, std::string_view kind, std::string_view event, double price);

    std::shared_ptr<Shared> shared_;
};

}  // namespace quintavo::manager
