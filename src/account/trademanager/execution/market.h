#pragma once
// The round trip of market orders: the market executor records the instant
// each accepted send was handed to the TCP service, keyed by symbol and
// quantity ("EURUSD_0.5"); the broker's execution report ends it with
// confirm_market_execution. One map for the process; an entry lives until
// its confirmation, a newer send of the same key replaces it.

#include <chrono>
#include <string>
#include <string_view>

namespace quintavo::trademanager {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// "<symbol>_<quantity>", the quantity in its shortest decimal form.
[[nodiscard]] std::string market_send_key(std::string_view symbol, double quantity);

void record_market_send(std::string_view symbol, double quantity, MonotonicInstant at);

// Prints the round trip of the matching send and forgets it, or the
// untimed line when no send is recorded. `now` stands for the clock's
// present reading.
void confirm_market_execution(std::string_view symbol, double volume, double price,
                              MonotonicInstant now = std::chrono::steady_clock::now());

}  // namespace quintavo::trademanager
