#pragma once
// What the market-data and the trading connection share: the classes of
// read errors and the excerpts of messages in the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace quintavo::connect {

// The front end's class of a read error's text: "<prefix> rejected" for a
// reset connection, "<prefix> failed" for a protocol error, "<prefix>
// timeout" for a time-out, "<prefix> failed" otherwise, tested in this order.
[[nodiscard]] std::string read_error_class(std::string_view error, std::string_view prefix);

// At most `max_bytes` of `text`, never cutting a UTF-8 character.
[[nodiscard]] std::string_view excerpt(std::string_view text, std::size_t max_bytes);

}  // namespace quintavo::connect
