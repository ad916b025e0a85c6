#pragma once
// The stored form of the closed-position history: both records in the
// compact binary encoding, fields in declaration order. A record takes 114
// bytes plus its four texts plus 8 per present optional; an empty batch 33.

#include <string>

#include "account/trademanager/records.h"
#include "core/binary_codec.h"

namespace quintavo::binary {

template <>
struct RecordTraits<trademanager::ClosedPositionRecord> {
    using R = trademanager::ClosedPositionRecord;
    static constexpr auto fields =
        std::make_tuple(&R::position_id, &R::account_number, &R::symbol, &R::side, &R::volume, &R::entry_price,
                        &R::exit_price, &R::realized_pnl, &R::commission, &R::swap, &R::stop_loss, &R::take_profit,
                        &R::opened_at, &R::closed_at, &R::close_reason, &R::comment);
};

template <>
struct RecordTraits<trademanager::HistoryUpdate> {
    using H = trademanager::HistoryUpdate;
    static constexpr auto fields =
        std::make_tuple(&H::account_number, &H::closed_positions, &H::total_count, &H::timestamp, &H::should_clear);
};

}  // namespace quintavo::binary

namespace quintavo::trademanager {

// "history:<account>:<position id>"
[[nodiscard]] std::string history_record_key(std::uint64_t account_number, std::uint64_t position_id);
// "history_update:<account>:<timestamp>"
[[nodiscard]] std::string history_batch_key(std::uint64_t account_number, std::uint64_t timestamp);

}  // namespace quintavo::trademanager
