#pragma once
// What happens to every message the broker server sends: heartbeat answers
// are timed and reported ("ping_update"), errors repeated on the log, market
// data turned into normalised records for the market manager (in a task of
// its own), account broadcasts turned into trading records for the trade
// manager. Account broadcasts of one service are applied one at a time in
// the order they were handed here, so an older position list never replaces
// a newer one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "account/connect/tcp/binary_message.h"
#include "account/connect/tcp/tcp_service.h"
#include "account/trademanager/records.h"

namespace quintavo::connect {

// The members of a TcpService that inbound handling uses.
struct TcpInboundMembers {
    Shared<Locked<manager::MarketManager>> market_manager;
    Shared<Locked<EventSinkPtr>> app_handle;
    Shared<Locked<std::optional<Instant>>> last_ping_sent_at;
    Shared<Locked<std::uint64_t>> ping_time_ms;
    Shared<AccountDataQueue> account_data;

    static TcpInboundMembers of(const TcpService& service);
};

// Sorts one decoded message and returns at once; it never waits. The reader
// calls it in receiving order: that order is what account data keeps.
// `now` is the monotonic instant of arrival, which times a Pong.
void handle_tcp_message(BinaryMessage message, const TcpInboundMembers& members,
                        Instant now = std::chrono::steady_clock::now());

// Tick, Trade or Depth to the market manager, under its lock; other kinds
// are ignored.
void process_tcp_market_data(const BinaryMessage& message, Locked<manager::MarketManager>& market_manager);

// Position, balance, pending-order and closed-position broadcasts to the
// trade manager, under its lock; dropped when the slot holds none.
void process_tcp_account_data(BinaryMessage message,
                              Locked<std::shared_ptr<trademanager::TradeManager>>& trade_manager);

// The instrument every order and position from the broker server carries.
[[nodiscard]] trademanager::Instrument zephrel_instrument(const std::string& symbol);

// Runs account broadcasts through process_tcp_account_data one at a time,
// in push order, on a task of its own that lasts while the queue does.
class AccountDataQueue {
public:
    explicit AccountDataQueue(Shared<Locked<std::shared_ptr<trademanager::TradeManager>>> trade_manager);
    ~AccountDataQueue();
    AccountDataQueue(const AccountDataQueue&) = delete;
    AccountDataQueue& operator=(const AccountDataQueue&) = delete;

    void push(BinaryMessage message);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quintavo::connect
