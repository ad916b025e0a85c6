#include "framework/core_plugins.h"

#include <array>

#include "core/command_args.h"
#include "framework/app.h"
#include "framework/plugins.h"

namespace quintavo::framework {
namespace {

constexpr std::array<std::string_view, 7> kUnsupportedPlugins = {"image",   "menu",    "path",  "resources",
                                                                 "tray",    "webview", "window"};

// The page's event names are plain words: letters, digits, "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

tl::expected<std::string, std::string> event_name(const CommandArgs& args) {
    auto name = args.get<std::string>("event");
    if (!name) return name;
    if (!valid_event_name(*name))
        return tl::make_unexpected(invalid_args(
            "event", args.command(), "event names may hold only letters, digits and the characters -, /, : and _"));
    return name;
}

void answer_app(AppCore& core, std::string_view command, Invocation& call) {
    const auto& context = core.context();
    if (command == "name") return call.reply.resolve(context.package.name);
    if (command == "version") return call.reply.resolve(context.version);
    if (command == "identifier") return call.reply.resolve(context.identifier);
    call.reply.reject(not_supported_here(call.name));
}

void answer_event(AppCore& core, std::string_view command, Invocation& call) {
    const CommandArgs args(command, call.args);
    if (command == "listen") {
        // Routing stays in the page's bridge; the host admits the name and
        // hands the page's handler id back as the listener's id.
        auto name = event_name(args);
        if (!name) return call.reply.reject(name.error());
        auto handler = args.get<std::uint32_t>("handler");
        if (!handler) return call.reply.reject(handler.error());
        return call.reply.resolve(*handler);
    }
    if (command == "unlisten") {
        auto name = event_name(args);
        if (!name) return call.reply.reject(name.error());
        auto id = args.get<std::uint32_t>("event_id");
        if (!id) return call.reply.reject(id.error());
        return call.reply.resolve(nullptr);
    }
    if (command == "emit" || command == "emit_to") {
        auto name = event_name(args);
        if (!name) return call.reply.reject(name.error());
        const Json* payload = find_member(call.args, "payload");
        const Json value = payload ? *payload : Json(nullptr);
        if (command == "emit") {
            core.emit(*name, value);
            return call.reply.resolve(nullptr);
        }
        // A target is a label, or {kind, label} with kind "Any" for everyone.
        const Json* target = find_member(call.args, "target");
        std::optional<std::string> label;
        if (target && target->is_string()) label = target->get<std::string>();
        else if (target && target->is_object()) {
            const Json* kind = find_member(*target, "kind");
            const Json* given = find_member(*target, "label");
            if (kind && *kind == "Any") label.reset();
            else if (given && given->is_string()) label = given->get<std::string>();
            else return call.reply.reject(invalid_args("target", command, "a target names a label"));
        } else {
            return call.reply.reject(invalid_args("target", command, "a target names a label"));
        }
        if (label) core.backend().deliver_event_to(*label, *name, value);
        else core.emit(*name, value);
        return call.reply.resolve(nullptr);
    }
    call.reply.reject(not_supported_here(call.name));
}

}  // namespace

bool handle_core_plugin(AppCore& core, std::string_view plugin, Invocation& call) {
    const std::string_view command = plugin_command(call.name);
    if (plugin == "app") {
        answer_app(core, command, call);
        return true;
    }
    if (plugin == "event") {
        answer_event(core, command, call);
        return true;
    }
    for (auto name : kUnsupportedPlugins) {
        if (plugin != name) continue;
        call.reply.reject(not_supported_here(call.name));
        return true;
    }
    return false;
}

}  // namespace quintavo::framework
