#pragma once
// Where order execution hands a request: the broker connection implements
// it, the `order` command passes the current one in. Completion means the
// request was queued for the broker (the acknowledgement text) or says why
// it was not; never that the broker accepted it.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "account/trademanager/records.h"
#include "core/async/task.h"

namespace quintavo::trademanager {

class OrderSender {
public:
    virtual ~OrderSender() = default;

    [[nodiscard]] virtual async::Task<tl::expected<std::string, std::string>> send_order(OrderRequest request) = 0;
};

// Empty when there is no broker connection.
using OrderSenderPtr = std::shared_ptr<OrderSender>;

}  // namespace quintavo::trademanager
