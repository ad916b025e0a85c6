/*
 * Decides whether a page may call a command. A fixed list of framework commands is turned into a
 * record of grants keyed by page-side name, and each call is checked against that record by name,
 * by origin and by the label of its webview or window. Labels are compared through small wildcard
 * patterns that are split once and matched many times. The last function wraps the decision in a
 * callable that the framework can hold.
 */
#include "app/config/page_permissions.h"

#include <utility>

namespace quintavo::config {
namespace {

// The page's framework commands by page-side prefix, in byte order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& page_commands() {
    // This list is written out and not computed from the catalogue, so a change to the default
    // sets there does not change what is allowed here.
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> data = {
        {"plugin:app|",
         {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
          "version"}},
        {"plugin:dialog|", {"ask", "confirm", "message", "open", "save"}},
        {"plugin:event|", {"emit", "emit_to", "listen", "unlisten"}},
        {"plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"plugin:menu|",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"plugin:path|",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"plugin:resources|", {"close"}},
        {"plugin:shell|", {"open"}},
        {"plugin:tray|",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"plugin:updater|", {"check", "download", "download_and_install", "install"}},
        {"plugin:webview|", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"plugin:window|",
         {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
          "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
          "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
          "scale_factor", "theme", "title"}},
    };
    return data;
}

// A local rule accepts local calls only. Any other rule needs a remote pattern and a call that is
// not local, so a rule with neither accepts nothing.
bool origin_matches(const OriginRule& rule, const framework::CallOrigin& origin) {
    if (rule.local) return origin.local;
    return !origin.local && rule.remote && rule.remote->matches(origin.url);
}

// An empty list matches nothing, so a grant without webview patterns depends on its window
// patterns alone.
bool any_matches(const std::vector<Pattern>& patterns, std::string_view label) {
    for (const auto& p : patterns)
        if (p.matches(label)) return true;
    return false;
}

// Matches `piece` at `at`, "?" standing for any one character.
bool piece_at(std::string_view subject, std::size_t at, std::string_view piece) {
    if (at + piece.size() > subject.size()) return false;
    for (std::size_t i = 0; i < piece.size(); ++i)
        if (piece[i] != '?' && piece[i] != subject[at + i]) return false;
    return true;
}

}  // namespace

// Splits the text at each star and drops empty pieces: "a*b" gives the pieces "a" and "b", "a**b"
// gives the same, and "*" gives none with both star flags set.
Pattern::Pattern(std::string_view text) : text_(text) {
    std::string piece;
    for (char c : text) {
        if (c != '*') {
            piece += c;
            continue;
        }
        if (pieces_.empty() && piece.empty()) leading_star_ = true;
        if (!piece.empty()) pieces_.push_back(std::move(piece));
        piece.clear();
    }
    trailing_star_ = !text.empty() && text.back() == '*';
    if (!piece.empty()) pieces_.push_back(std::move(piece));
}

bool Pattern::matches(std::string_view subject) const {
    // Without pieces the pattern was either only stars, which match any subject, or empty, which
    // matches only an empty one.
    if (pieces_.empty()) return leading_star_ || subject.empty();
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::string& piece = pieces_[i];
        const bool first = i == 0, last = i + 1 == pieces_.size();
        if (first && !leading_star_) {
            if (!piece_at(subject, 0, piece)) return false;
            at = piece.size();
            if (last && !trailing_star_) return at == subject.size();
            continue;
        }
        if (last && !trailing_star_) {
            // Anchored at the end, after everything matched so far.
            if (subject.size() < at + piece.size()) return false;
            return piece_at(subject, subject.size() - piece.size(), piece);
        }
        // Leftmost match keeps the most room for the pieces after it.
        bool found = false;
        // For "*a*b*" on "xaab" the first piece takes index 1, and the search for "b" goes on from
        // index 2.
        for (std::size_t from = at; from + piece.size() <= subject.size(); ++from) {
            if (piece_at(subject, from, piece)) {
                at = from + piece.size();
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// Each command gets a single grant for local calls from a window with any label. The denied names
// are left as they start, with nothing added.
PagePermissions build_page_permissions() {
    PagePermissions record;
    for (const auto& [prefix, commands] : page_commands()) {
        for (auto command : commands) {
            CommandGrant grant;
            grant.origin.local = true;
            grant.windows.emplace_back("*");
            std::vector<CommandGrant> grants;
            grants.push_back(std::move(grant));
            record.allowed.insert_or_assign(std::string(prefix) + std::string(command), std::move(grants));
        }
    }
    record.check_own_commands = false;
    return record;
}

AccessControl::AccessControl(PermissionCatalogue catalogue, PagePermissions page)
    : catalogue_(std::move(catalogue)), page_(std::move(page)) {}

// No value means refused, a non-empty list holds the grants that matched, and an empty list means
// allowed without looking at grants. The pointers lead into page_, so they must not outlive this
// object.
std::optional<std::vector<const CommandGrant*>> AccessControl::resolve(std::string_view command,
                                                                       const framework::CallOrigin& origin) const {
    constexpr std::string_view kPluginPrefix = "plugin:";
    const bool plugin_call = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
    if (!plugin_call && !page_.check_own_commands) return std::vector<const CommandGrant*>{};
    const std::string name(command);
    // A denied name is refused before grants are looked at, so a denial wins over any grant.
    if (page_.denied.count(name)) return std::nullopt;
    auto allowed = page_.allowed.find(name);
    if (allowed == page_.allowed.end()) return std::nullopt;
    std::vector<const CommandGrant*> selected;
    for (const auto& grant : allowed->second) {
        if (!origin_matches(grant.origin, origin)) continue;
        if (any_matches(grant.webviews, origin.webview) || any_matches(grant.windows, origin.window))
            selected.push_back(&grant);
    }
    // An empty list must not be returned from here, because the caller would read it as
    // permission.
    if (selected.empty()) return std::nullopt;
    return selected;
}

// The sense is reversed from resolve: no value means the call may go ahead, and a string is the
// refusal message.
std::optional<std::string> AccessControl::check(const framework::CallOrigin& origin, std::string_view command) const {
    if (resolve(command, origin)) return std::nullopt;
    return framework::not_allowed_by_acl(command);
}

framework::PermissionCheck permission_check(std::shared_ptr<const AccessControl> authority) {
    // The lambda holds a share of the authority, which keeps it alive as long as the callable or a
    // copy of it exists.
    return [authority = std::move(authority)](const framework::CallOrigin& origin, std::string_view command) {
        return authority->check(origin, command);
    };
}

}  // namespace quintavo::config
