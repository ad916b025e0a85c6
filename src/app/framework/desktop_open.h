#pragma once
// Opens an address with the desktop's default handler for its scheme, through
// GIO, without waiting for the handler. May block briefly (it starts a
// process or asks the session bus): call it off the main thread. The error is
// GIO's text.

#include <string>

#include <tl/expected.hpp>

namespace quintavo::framework {

[[nodiscard]] tl::expected<void, std::string> open_with_default_handler(const std::string& uri);

}  // namespace quintavo::framework
