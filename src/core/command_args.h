#pragma once
// Reads a command's parameters from the page's argument object.
//
// A parameter named in snake case in the host is looked up under its
// camelCase key (`relative_path` under "relativePath"). Errors are the texts
// the page receives for a call that cannot be decoded:
//   invalid args `leftWidth` for command `set_panel_sizes`: invalid type: ...
//   invalid args `symbol` for command `x`: command x missing required key symbol
// A parameter of optional type may be absent or null.

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_codec.h"

namespace quintavo {

// "relative_path" -> "relativePath"; single words stay as they are.
[[nodiscard]] std::string camel_case(std::string_view snake);

[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

class CommandArgs {
public:
    CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

    template <class T>
    [[nodiscard]] Result<T> get(std::string_view parameter) const {
        const std::string key = camel_case(parameter);
        const Json* value = find_member(args_, key);
        if (!value) {
            if constexpr (json::detail::is_optional<T>::value) return T{};
            return tl::make_unexpected(
                invalid_args(key, command_, fmt::format("command {} missing required key {}", command_, key)));
        }
        auto decoded = json::read<T>(*value);
        if (!decoded) return tl::make_unexpected(invalid_args(key, command_, decoded.error()));
        return decoded;
    }

    std::string_view command() const { return command_; }
    const Json& raw() const { return args_; }

private:
    std::string_view command_;
    const Json& args_;
};

}  // namespace quintavo
