#pragma once
// LiveBalanceManager: the latest balance of each asset. Event:
// "balance_update".

#include <optional>
#include <string>

#include "account/trademanager/app_handle_slot.h"
#include "account/trademanager/records.h"
#include "core/seeded_hash.h"

namespace quintavo::trademanager {

class LiveBalanceManager {
public:
    explicit LiveBalanceManager(AppHandleSlot app_handle) : app_handle_(std::move(app_handle)) {}

    void update_balance(Balance balance);

    [[nodiscard]] std::optional<Balance> balance(const std::string& asset) const;

private:
    mutable Locked<TextMap<Balance>> balances_;
    AppHandleSlot app_handle_;
};

}  // namespace quintavo::trademanager
