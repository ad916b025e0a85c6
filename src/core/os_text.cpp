#include "core/os_text.h"

#include <system_error>

namespace quintavo {

std::string os_text(int error) { return std::generic_category().message(error); }

}  // namespace quintavo
