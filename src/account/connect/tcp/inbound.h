#pragma once
// What happens to the broker server's messages once the reader has decoded
// them (TcpService::handle_message sorts them): market data turned into
// normalised records for the market manager, account broadcasts turned into
// trading records for the trade manager. Each kind goes through an
// InboundQueue of its own, so the reader never waits for either and each
// manager sees its messages in the order they were received: an older
// position list never replaces a newer one, two ticks of one symbol never
// swap.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/connect/tcp/binary_message.h"
#include "account/manager/market_manager.h"
#include "account/trademanager/records.h"
#include "core/async/channel.h"
#include "core/async/owned_task.h"

namespace quintavo::trademanager {
class TradeManager;
}

namespace quintavo::connect {

// Tick, Trade or Depth to the market manager; other kinds are ignored.
void process_tcp_market_data(const BinaryMessage& message, manager::MarketManager& market_manager);

// Position, balance, pending-order and closed-position broadcasts to the
// trade manager; dropped without one.
void process_tcp_account_data(BinaryMessage message, const std::shared_ptr<trademanager::TradeManager>& trade_manager);

// The instrument every order and position from the broker server carries.
[[nodiscard]] trademanager::Instrument zephrel_instrument(const std::string& symbol);

[[nodiscard]] bool is_market_data(const BinaryMessage& message);
[[nodiscard]] bool is_account_data(const BinaryMessage& message);

// Applies pushed messages one at a time, in push order, on a task of its own
// started with the first push. push() never waits.
class InboundQueue {
public:
    using Apply = std::function<void(BinaryMessage)>;

    explicit InboundQueue(Apply apply) : apply_(std::move(apply)) {}
    // Dropping the sender lets the task apply what is queued and end.
    ~InboundQueue() = default;
    InboundQueue(const InboundQueue&) = delete;
    InboundQueue& operator=(const InboundQueue&) = delete;

    void push(BinaryMessage message);

    // Refuses later pushes; the task applies what is queued and ends, and
    // this completes once it has.
    [[nodiscard]] async::Task<void> stop();

private:
    const Apply apply_;
    std::mutex mutex_;  // guards tx_, task_ and stopped_
    std::optional<async::Sender<BinaryMessage>> tx_;
    async::OwnedTask task_;
    bool stopped_ = false;
};

}  // namespace quintavo::connect
