#pragma once
// The round trip of market orders: the market executor records the instant
// each accepted send was handed to the TCP service, keyed by symbol and
// quantity ("EURUSD_0.5"); the broker's execution report ends it with
// confirm. An entry lives until its confirmation, a newer send of the same
// key replaces it. The program's trade managers share one map: the report
// may arrive on another connection's trade manager than the send's.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quintavo::trademanager {
using MonotonicInstant = std::chrono::steady_clock::time_point;

// "<symbol>_<quantity>", the quantity in its shortest decimal form.
[[nodiscard]] std::string market_send_key(std::string_view symbol, double quantity);

// The sends awaiting their execution report. Thread-safe.
class MarketSendTimes {
public:
    void record(std::string_view symbol, double quantity, MonotonicInstant at);

    // Prints the round trip of the matching send and forgets it, or the
    // untimed line when no send is recorded. `now` stands for the clock's
    // present reading.
    void confirm(std::string_view symbol, double volume, double price,
                 MonotonicInstant now = std::chrono::steady_clock::now());

private:
    std::mutex mutex_;  // guards by_key_
    std::unordered_map<std::string, MonotonicInstant> by_key_;
};

}  // namespace quintavo::trademanager
