#pragma once
// The result of work that can fail with one of the system's own texts.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quintavo {

template <class T>
using Result = tl::expected<T, std::string>;

// A failed Result of any T, from its text.
[[nodiscard]] inline tl::unexpected<std::string> refuse(std::string text) { return tl::make_unexpected(std::move(text)); }

}  // namespace quintavo
