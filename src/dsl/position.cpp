/*
 * Formats source positions as readable text; the optional overload reuses the plain one and wraps
 * its result in Some, or gives None.
 */
#include "dsl/position.h"

#include <fmt/format.h>

namespace quintavo::dsl {

std::string to_string(const TokenPosition& position) {
    return fmt::format("TokenPosition {{ line: {}, column: {}, offset: {} }}", position.line, position.column,
                       position.offset);
}

std::string to_string(const std::optional<TokenPosition>& position) {
    return position ? "Some(" + to_string(*position) + ")" : "None";
}

}  // namespace quintavo::dsl
