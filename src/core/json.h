#pragma once
// The program's one JSON value type and its text parser.
//
// Objects keep their members in insertion order: results and event payloads
// leave the host with the key order their producers wrote. The parser keeps a
// repeated key as a second member (nlohmann's own parser would drop it), so
// that record readers can refuse it with "duplicate field".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace quintavo {

using Json = nlohmann::ordered_json;

// Arrays and objects nest at most this deep: values are written out and
// compared recursively, and a text from any server must not exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON text. The error is "<reason> at line L column C"; a text
// nesting deeper than kMaxJsonDepth fails with "recursion limit exceeded".
[[nodiscard]] tl::expected<Json, std::string> parse_json(std::string_view text);

// The last member of `object` named `key`, or null when there is none (or
// `object` is not an object). Later members win, as in the page's own JSON.
[[nodiscard]] const Json* find_member(const Json& object, std::string_view key);

// The scalar value of `key` at the top level of the object `text`, read even
// when another part of the text does not parse (a number that overflows, a
// broken string elsewhere), so that a request can be answered under its
// id; nothing when the object cannot be read up to that member or the value
// is no string or number.
[[nodiscard]] std::optional<Json> salvage_member(std::string_view text, std::string_view key);

}  // namespace quintavo
