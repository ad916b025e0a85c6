#include "framework/context.h"

#include <fmt/format.h>

namespace quintavo::framework {

std::string not_allowed_by_acl(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace quintavo::framework
