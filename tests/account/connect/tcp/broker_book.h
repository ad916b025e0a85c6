#pragma once
// The accounts a broker keeps, for the scripted broker server: balances by
// currency, open positions, pending orders and closed positions of each
// account. It applies the order messages of the binary protocol as a
// broker does and answers each one with a TcpOrderResponse; a refusal
// also comes as an Error, before or after the response as configured. It
// also plays the broker's own events: a pending order filled, a position
// stopped out. Every change is followed by the account's full lists.
//
// Not thread-safe; the server holds it under its lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/connect/tcp/binary_message.h"

namespace quintavo::testing {

struct BookAccount {
    std::map<std::string, double> balances;  // currency: balance
    std::vector<connect::LivePosition> positions;
    std::vector<connect::PendingOrder> orders;
    std::vector<connect::ClosedPosition> closed;
};

// One order message as the broker read it, with what it did.
struct BookOrder {
    std::uint64_t account = 0;
    connect::BinaryMessage message;
    bool accepted = false;
    std::string reason;  // the refusal's text
};

class BrokerBook {
public:
    // The symbols the broker trades, at a fixed price each.
    void set_price(const std::string& symbol, double price) { prices_[symbol] = price; }
    [[nodiscard]] const std::map<std::string, double>& prices() const { return prices_; }
    // An account's lists; made empty on first use.
    BookAccount& account(std::uint64_t number) { return accounts_[number]; }
    [[nodiscard]] const std::map<std::uint64_t, BookAccount>& accounts() const { return accounts_; }
    // An Error of a refusal goes before its TcpOrderResponse (else after it).
    void set_error_first(bool first) { error_first_ = first; }
    // The next order that `which` accepts (any order when empty) is refused
    // with `error` whatever it asks (an Error about the account's
    // authentication level, say).
    void refuse_next(connect::Error error, std::function<bool(const connect::BinaryMessage&)> which = {}) {
        refuse_next_ = std::move(error);
        refuse_which_ = std::move(which);
    }

    // What the broker sends after a login of `number`: positions, pending
    // orders, a balance per currency, and the closed positions as a snapshot.
    [[nodiscard]] std::vector<connect::BinaryMessage> snapshot(std::uint64_t number);
    // The account's full lists after a change (no closed positions).
    [[nodiscard]] std::vector<connect::BinaryMessage> lists(std::uint64_t number);

    // Applies one order message of account `number`; the answer frames:
    // the response (and an Error on a refusal), then the changed lists.
    std::vector<connect::BinaryMessage> apply(std::uint64_t number, const connect::BinaryMessage& order);
    // The broker fills a pending order: it becomes a position.
    std::vector<connect::BinaryMessage> fill(std::uint64_t number, std::uint64_t order_id);
    // The broker closes a position (a stop loss struck).
    std::vector<connect::BinaryMessage> stop_out(std::uint64_t number, std::uint64_t position_id);

    // Every order message the broker read, in order.
    [[nodiscard]] const std::vector<BookOrder>& orders_read() const { return read_; }

private:
    std::vector<connect::BinaryMessage> refused(BookOrder order, std::uint32_t code, std::string reason);
    std::vector<connect::BinaryMessage> accepted(BookOrder order, std::uint64_t number, std::string text,
                                                 std::optional<std::uint64_t> id, bool closed);
    connect::ClosedPositionsBroadcast closed_batch(std::uint64_t number, std::vector<connect::ClosedPosition> batch,
                                                   bool should_clear);
    std::vector<connect::BinaryMessage> close(std::uint64_t number, std::uint64_t position_id,
                                              connect::CloseReason reason);

    std::map<std::string, double> prices_;
    std::map<std::uint64_t, BookAccount> accounts_;
    std::vector<BookOrder> read_;
    std::optional<connect::Error> refuse_next_;
    std::function<bool(const connect::BinaryMessage&)> refuse_which_;
    bool error_first_ = true;
    std::uint64_t next_id_ = 1000;
    std::uint64_t clock_ = 1'700'000'000'000;
};

}  // namespace quintavo::testing
