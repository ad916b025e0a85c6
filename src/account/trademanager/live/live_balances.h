#pragma once
// LiveBalanceManager: the latest balance of each asset. Event:
// "balance_update".

#include <memory>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/locked.h"
#include "account/trademanager/records.h"
#include "core/seeded_hash.h"

namespace quintavo::trademanager {

class LiveBalanceManager {
public:
    explicit LiveBalanceManager(std::shared_ptr<EventSlot> app_handle) : app_handle_(std::move(app_handle)) {}

    void update_balance(Balance balance);

    [[nodiscard]] std::optional<Balance> balance(const std::string& asset) const;

private:
    mutable Locked<TextMap<Balance>> balances_;
    std::shared_ptr<EventSlot> app_handle_;
};

}  // namespace quintavo::trademanager
