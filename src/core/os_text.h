#pragma once
// The operating system's text for an errno value ("No such file or
// directory"), the words file and process errors carry to the page and the log.

#include <string>

namespace quintavo {

[[nodiscard]] std::string os_text(int error);

}  // namespace quintavo
