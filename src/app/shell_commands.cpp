#include "app/shell_commands.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

#include "command/dispatcher.h"
#include "command/state.h"
#include "core/command_args.h"
#include "core/log.h"
#include "core/paths.h"
#include "ide/workspace_file_system.h"

namespace quintavo::app {
namespace {

std::once_flag platform_init_flag;

command::CommandResult update_current_provider(command::CommandCall& call, std::string provider_id) {
    logf("🔍 DEBUG: update_current_provider called with: {}", provider_id);
    const auto& provider = call.services->current_provider;
    const std::string old_name = provider->get();
    provider->set(provider_id);
    logf("🌐 Updated global provider from '{}' to: '{}'", old_name, provider_id);
    return Json(nullptr);
}

command::CommandResult initialize_platform(command::CommandCall& call) {
    if (!call.state->is_ready) {
        platform_init_once();
        call.state->is_ready = true;
    }
    return Json(call.state->is_ready.load());
}

command::CommandResult fs_get_absolute_path(command::CommandCall&, std::string relative_path) {
    auto workspace = ide::WorkspaceFileSystem::create();
    if (!workspace) return tl::make_unexpected(workspace.error());
    auto path = workspace->resolve(relative_path);
    if (!path) return tl::make_unexpected(std::move(path.error()));
    return Json(paths::path_to_string(*path));
}

command::CommandResult set_panel_sizes(command::CommandCall& call, float left, float right, float bottom) {
    // A number past the float's range arrives as an infinity, which would be
    // stored and read back as null: it is refused as a value out of range.
    for (const auto& [key, size] : {std::pair{"leftWidth", left}, {"rightWidth", right}, {"bottomHeight", bottom}}) {
        if (std::isfinite(size)) continue;
        const Json* given = find_member(call.invocation.args, key);
        return tl::make_unexpected(
            invalid_args(key, call.invocation.name, json::invalid_value(given ? *given : Json(size), "f32")));
    }
    auto& sizes = *call.services->panel_sizes;
    // Each value under its own short hold, as readers expect.
    sizes.lock()->left_width = left;
    sizes.lock()->right_width = right;
    sizes.lock()->bottom_height = bottom;
    return Json(nullptr);
}

// The double whose shortest text is the float's shortest text: 0.1f is
// 0.1, not the 0.10000000149011612 that widening the float gives.
Json f32_json(float value) {
    if (!std::isfinite(value)) return Json(nullptr);
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double wide = value;
    std::from_chars(text, written.ptr, wide);
    return Json(wide);
}

command::CommandResult get_panel_sizes(command::CommandCall& call) {
    auto& sizes = *call.services->panel_sizes;
    const float left = sizes.lock()->left_width;
    const float right = sizes.lock()->right_width;
    const float bottom = sizes.lock()->bottom_height;
    return Json::array({f32_json(left), f32_json(right), f32_json(bottom)});
}

}  // namespace

std::string_view price_color(std::string_view price_type, double price) {
    if (price_type == "bid") return price > 0 ? "#00cc00" : "#ffffff";
    if (price_type == "ask") return price > 0 ? "#cc0000" : "#ffffff";
    if (price_type == "change") return price > 0 ? "#00ff00" : price < 0 ? "#ff0000" : "#888888";
    return "#ffffff";
}

void platform_init_once() {
    std::call_once(platform_init_flag, [] { log_line("Trading platform initialized: true"); });
}

void register_shell_commands(command::Dispatcher& d) {
    d.on_the_spot_typed<std::string>("update_current_provider", update_current_provider);
    d.on_the_spot("initialize_platform", initialize_platform);
    d.on_the_spot_typed<std::string>("subscribe_symbol", [](command::CommandCall&, std::string symbol) -> command::CommandResult {
        logf("Subscribing to symbol {}", symbol);
        return Json(true);
    });
    d.on_the_spot_typed<std::string>("unsubscribe_symbol", [](command::CommandCall&, std::string symbol) -> command::CommandResult {
        logf("Unsubscribing from symbol {}", symbol);
        return Json(true);
    });
    d.on_the_spot_typed<std::string>("fs_get_absolute_path", fs_get_absolute_path);
    d.on_the_spot_typed<float, float, float>("set_panel_sizes", set_panel_sizes);
    d.on_the_spot("get_panel_sizes", get_panel_sizes);
    d.on_the_spot_typed<std::string, double, std::string>(
        "rust_get_price_color", [](command::CommandCall&, std::string, double price, std::string type) -> command::CommandResult {
            return Json(std::string(price_color(type, price)));
        });
}

}  // namespace quintavo::app
