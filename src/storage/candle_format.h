#pragma once
// The candle cache file format: headerless lines of
// timestamp,open,high,low,close,volume joined by single line feeds, with no
// line feed after the last one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/candle.h"

namespace quintavo::storage {

// One line by the reading rules (the line is trimmed first); empty when the
// line is to be skipped. A line with more than six fields uses the first six.
[[nodiscard]] std::optional<Candle> parse_candle_line(std::string_view line);

// Every valid line of `text`, in file order, duplicates included. Malformed
// lines are skipped silently. `text` must already be valid UTF-8.
[[nodiscard]] std::vector<Candle> parse_candles(std::string_view text);

// The file content for `candles`, in the given order.
[[nodiscard]] std::string format_candles(const std::vector<Candle>& candles);

// One candle per timestamp, ascending; an incoming candle replaces an
// existing one with the same timestamp, and within each list a later one
// replaces an earlier one.
[[nodiscard]] std::vector<Candle> merge_candles(std::vector<Candle> existing, const std::vector<Candle>& incoming);

}  // namespace quintavo::storage
