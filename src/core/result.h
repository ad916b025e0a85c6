#pragma once
// The result of work that can fail with one of the system's own texts.

#include <string>

#include <tl/expected.hpp>

namespace quintavo {

template <class T>
using Result = tl::expected<T, std::string>;

}  // namespace quintavo
