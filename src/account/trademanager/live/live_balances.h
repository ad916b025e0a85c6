#pragma once
// LiveBalanceManager: the latest balance of each asset. Event:
// "balance_update".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/locked.h"
#include "account/trademanager/records.h"
#include "core/seeded_hash.h"

namespace quintavo::trademanager {

class LiveBalanceManager {
public:
    explicit LiveBalanceManager(std::shared_ptr<EventSlot> app_handle) : app_handle_(std::move(app_handle)) {}

    // Stores an absolute balance; `as_of` is the time of the last change it
    // holds (0: not known), which later changes are held against. A figure
    // older than the one held (a late delivery) is not stored: false.
    bool update_balance(Balance balance, std::uint64_t as_of = 0);

    enum class Change { Applied, Unknown, AlreadyCounted };
    struct ChangeResult {
        Change outcome = Change::Unknown;
        Balance balance;  // after the change, when applied
    };
    // Adds `delta` to the total and the available amount of a held balance
    // and stamps it. Nothing is stored when the asset's balance is not
    // known yet, nor when `change_time` (0: not known) is earlier than the
    // change the held balance already includes. At the same time, an
    // absolute figure holds the change; after a change of that time, another
    // one is applied unless it has the same `change_key` (the event's own
    // identity: a repeated delivery), so two changes that cleared in one
    // millisecond both count.
    ChangeResult apply_balance_change(const std::string& asset, double delta, std::uint64_t timestamp,
                                      std::uint64_t change_time = 0, std::string_view change_key = {});

    [[nodiscard]] std::optional<Balance> balance(const std::string& asset) const;

    // Forgets every balance, telling the page of each asset with a
    // "balance_update" that holds no figure: {"asset", "provider", "held": false, "timestamp"}.
    void withdraw_all();

private:
    struct Held {
        Balance balance;
        std::uint64_t as_of = 0;
        // The changes applied at `as_of` by their keys; empty when `as_of`
        // came with an absolute figure.
        std::vector<std::string> changes_at_as_of;
    };
    mutable Locked<TextMap<Held>> balances_;
    std::shared_ptr<EventSlot> app_handle_;
};

}  // namespace quintavo::trademanager
