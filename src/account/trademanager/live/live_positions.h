#pragma once
// LivePositionManager: the open positions of the live account, keyed by
// position id, with the ids of each symbol in first-seen order. Full lists
// replace as for orders; a single update refreshes the valuation of a held
// position. Events: "positions_batch_update", "position_update".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/locked.h"
#include "account/trademanager/records.h"
#include "core/seeded_hash.h"

namespace quintavo::trademanager {

struct PositionMetricsUpdate {
    double current_price = 0;
    double unrealized_pnl = 0;
    double realized_pnl = 0;
    double margin_used = 0;
    double swap_charges = 0;
    std::uint64_t timestamp = 0;
};

class LivePositionManager {
public:
    explicit LivePositionManager(std::shared_ptr<EventSlot> app_handle) : app_handle_(std::move(app_handle)) {}

    void replace_positions(std::vector<Position> positions);
    // Only positions a full list has stored are updated.
    void update_single_position(const std::string& position_id, PositionMetricsUpdate update);

    [[nodiscard]] std::optional<Position> position(const std::string& position_id) const;
    [[nodiscard]] std::vector<std::string> position_ids(const std::string& symbol) const;
    [[nodiscard]] std::size_t size() const { return positions_.lock()->size(); }

private:
    mutable Locked<TextMap<Position>> positions_;
    mutable Locked<TextMap<std::vector<std::string>>> position_ids_by_symbol_;
    std::shared_ptr<EventSlot> app_handle_;
};

}  // namespace quintavo::trademanager
