#pragma once
// The table of every command the page may call: its name, its argument keys
// in parameter order, whether it runs on the spot (on the thread that
// delivers commands) or as a task on the asynchronous runtime, whether it
// receives the application state, and the area that owns its body.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quintavo::command {

enum class RunMode { OnTheSpot, Task };

// The subsystem that holds a command's body.
enum class Owner {
    Shell,
    Storage,
    Connections,
    TradeManager,
    ChartData,
    Strategies,
    Workspace,
    Assistant,
    Updater,
};

struct CommandSpec {
    std::string_view name;
    std::string_view keys;  // comma-separated camelCase keys, empty for none
    RunMode mode;
    bool uses_state;
    Owner owner;

    [[nodiscard]] std::vector<std::string_view> key_list() const;
};

inline constexpr std::size_t kCommandCount = 116;

[[nodiscard]] std::span<const CommandSpec> command_table();

// Exact, case-sensitive match of the whole name; null when not a command.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

}  // namespace quintavo::command
