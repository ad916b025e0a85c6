#pragma once
// Embedded assets are single Brotli streams; this is their one decoder.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::framework {

// The decompressed bytes, or why the data is not one complete stream.
[[nodiscard]] tl::expected<std::string, std::string> decode_brotli(std::string_view compressed);

}  // namespace quintavo::framework
