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
    // Adds `delta` to the total and the available amount of a held balance
    // and stamps it; the balance after the change, or none (and nothing
    // stored) when the asset's balance is not known yet.
    std::optional<Balance> apply_balance_change(const std::string& asset, double delta, std::uint64_t timestamp);

    [[nodiscard]] std::optional<Balance> balance(const std::string& asset) const;

private:
    mutable Locked<TextMap<Balance>> balances_;
    std::shared_ptr<EventSlot> app_handle_;
};

}  // namespace quintavo::trademanager
