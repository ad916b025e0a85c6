#include "framework/plugins.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/async/runtime.h"
#include "core/command_args.h"
#include "platform/desktop_shell.h"

namespace quintavo::framework {
namespace {

bool is_https_address(std::string_view text) {
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return false;
    std::string scheme(url->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "https" && url->has_authority() && !url->encoded_host().empty();
}

// ---- shell -------------------------------------------------------------------

void shell_open(Invocation& call) {
    const CommandArgs args("open", call.args);
    auto path = args.get<std::string>("path");
    if (!path) return call.reply.reject(path.error());
    auto with = args.get<std::optional<std::string>>("with");
    if (!with) return call.reply.reject(with.error());
    if (*with) return call.reply.reject("Opening with a chosen program is not supported on this platform");
    // Only web addresses leave the program: never a file, a program or a
    // scheme whose handler might run what the page names.
    if (!is_https_address(*path)) return call.reply.reject(fmt::format("Only https addresses can be opened: {}", *path));
    boost::asio::post(async::runtime().executor(), [reply = call.reply, uri = std::move(*path)] {
        auto opened = platform::open_with_default_handler(uri);
        if (opened) reply.resolve(nullptr);
        else reply.reject(fmt::format("Failed to open {}: {}", uri, opened.error()));
    });
}

bool shell_command(Invocation& call) {
    if (plugin_command(call.name) == "open") shell_open(call);
    else call.reply.reject(not_supported_here(call.name));
    return true;
}

// ---- dialog ------------------------------------------------------------------

tl::expected<Backend::MessageDialog::Kind, std::string> dialog_kind(const CommandArgs& args) {
    auto kind = args.get<std::optional<std::string>>("kind");
    if (!kind) return tl::make_unexpected(kind.error());
    if (!*kind || **kind == "info") return Backend::MessageDialog::Kind::Info;
    if (**kind == "warning") return Backend::MessageDialog::Kind::Warning;
    if (**kind == "error") return Backend::MessageDialog::Kind::Error;
    return tl::make_unexpected(invalid_args("kind", args.command(), fmt::format("unknown dialog kind {}", **kind)));
}

tl::expected<std::string, std::string> label(const CommandArgs& args, std::string_view parameter,
                                              std::string_view fallback) {
    auto text = args.get<std::optional<std::string>>(parameter);
    if (!text) return tl::make_unexpected(text.error());
    return *text ? **text : std::string(fallback);
}

// ask: No | Yes; confirm: Cancel | Ok; message: Ok. The affirmative button is
// the last one, so the answer is "the last button was chosen".
void show_dialog(Invocation& call, std::string_view command) {
    const CommandArgs args(command, call.args);
    auto message = args.get<std::string>("message");
    if (!message) return call.reply.reject(message.error());
    auto title = args.get<std::optional<std::string>>("title");
    if (!title) return call.reply.reject(title.error());
    auto kind = dialog_kind(args);
    if (!kind) return call.reply.reject(kind.error());

    Backend::MessageDialog dialog;
    dialog.window = call.origin.window;
    dialog.title = *title ? **title : call.app->context().product_name;
    dialog.message = std::move(*message);
    dialog.kind = *kind;
    std::vector<std::pair<std::string_view, std::string_view>> buttons;
    if (command == "ask") buttons = {{"no_button_label", "No"}, {"yes_button_label", "Yes"}};
    else if (command == "confirm") buttons = {{"cancel_button_label", "Cancel"}, {"ok_button_label", "Ok"}};
    else buttons = {{"ok_button_label", "Ok"}};
    for (auto [parameter, fallback] : buttons) {
        auto text = label(args, parameter, fallback);
        if (!text) return call.reply.reject(text.error());
        dialog.buttons.push_back(std::move(*text));
    }
    const int affirmative = static_cast<int>(dialog.buttons.size()) - 1;
    const bool answers_choice = command != "message";
    call.app->backend().show_message_dialog(
        std::move(dialog), [reply = call.reply, affirmative, answers_choice](tl::expected<int, std::string> chosen) {
            if (!chosen) return reply.reject(chosen.error());
            if (answers_choice) reply.resolve(*chosen == affirmative);
            else reply.resolve(nullptr);
        });
}

bool dialog_command(Invocation& call) {
    const auto command = plugin_command(call.name);
    if (command == "ask" || command == "confirm" || command == "message") show_dialog(call, command);
    else call.reply.reject(not_supported_here(call.name));
    return true;
}

bool updater_command(Invocation& call) {
    call.reply.reject(not_supported_here(call.name));
    return true;
}

tl::expected<std::vector<std::string>, std::string> string_list(const Json& value, std::string_view key) {
    if (!value.is_array()) return tl::make_unexpected(fmt::format("updater setting \"{}\" is not a list", key));
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string())
            return tl::make_unexpected(fmt::format("updater setting \"{}\" holds a value that is not a text", key));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

std::string not_supported_here(std::string_view command) {
    return fmt::format("Command {} is not supported on this platform", command);
}

Plugin shell_plugin() { return Plugin{"shell", {}, shell_command}; }
Plugin dialog_plugin() { return Plugin{"dialog", {}, dialog_command}; }
Plugin updater_plugin() { return Plugin{"updater", {}, updater_command}; }

tl::expected<UpdaterSettings, std::string> read_updater_settings(const Json& settings) {
    if (!settings.is_object()) return tl::make_unexpected(std::string("the updater settings are not an object"));
    UpdaterSettings out;
    if (const Json* insecure = find_member(settings, "dangerousInsecureTransportProtocol")) {
        if (!insecure->is_boolean())
            return tl::make_unexpected(
                std::string("updater setting \"dangerousInsecureTransportProtocol\" is not true or false"));
        out.dangerous_insecure_transport_protocol = insecure->get<bool>();
    }
    if (const Json* endpoints = find_member(settings, "endpoints")) {
        auto list = string_list(*endpoints, "endpoints");
        if (!list) return tl::make_unexpected(list.error());
        for (const auto& endpoint : *list) {
            if (!boost::urls::parse_absolute_uri(endpoint))
                return tl::make_unexpected(fmt::format("updater endpoint is not an address: {}", endpoint));
            if (!out.dangerous_insecure_transport_protocol && !is_https_address(endpoint))
                return tl::make_unexpected(fmt::format("updater endpoint does not use https: {}", endpoint));
        }
        out.endpoints = std::move(*list);
    }
    const Json* pubkey = find_member(settings, "pubkey");
    if (!pubkey || !pubkey->is_string())
        return tl::make_unexpected(std::string("updater setting \"pubkey\" is missing or not a text"));
    out.pubkey = pubkey->get<std::string>();
    if (const Json* windows = find_member(settings, "windows")) {
        if (!windows->is_object()) return tl::make_unexpected(std::string("updater setting \"windows\" is not an object"));
        if (const Json* mode = find_member(*windows, "installMode")) {
            if (!mode->is_string() || (*mode != "basicUi" && *mode != "quiet" && *mode != "passive"))
                return tl::make_unexpected(std::string("updater setting \"installMode\" is not basicUi, quiet or passive"));
            out.install_mode = mode->get<std::string>();
        }
        if (const Json* args = find_member(*windows, "installerArgs")) {
            auto list = string_list(*args, "installerArgs");
            if (!list) return tl::make_unexpected(list.error());
            out.installer_args = std::move(*list);
        }
    }
    return out;
}

tl::expected<UpdaterSettings, std::string> updater_settings(const AppContext& context) {
    auto it = context.plugin_settings.find("updater");
    if (it == context.plugin_settings.end()) return tl::make_unexpected(std::string("the updater has no settings"));
    return read_updater_settings(it->second);
}

}  // namespace quintavo::framework
