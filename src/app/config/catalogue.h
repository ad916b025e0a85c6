#pragma once
// The permission catalogue: one manifest per plug-in of the desktop
// framework, each naming every command its plug-in offers the page, one
// permission that allows and one that denies each command, and the default
// set the plug-in grants. Built once with the application context; immutable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quintavo::config {

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::string> description;
    std::optional<std::uint64_t> version;
    std::optional<std::vector<Json>> scope_allow;
    std::optional<std::vector<Json>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
};

// Members are identifiers of the manifest's own permissions ("allow-title")
// or another manifest's set ("core:window:default"), in the set's own order.
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_permission;
    std::map<std::string, Permission> permissions;  // by identifier, byte order
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<Json> global_scope_schema;
};

// Manifest key ("core", "core:window", "dialog") -> manifest, byte order.
using PermissionCatalogue = std::map<std::string, Manifest>;

[[nodiscard]] PermissionCatalogue build_permission_catalogue();

// "set_title" -> "allow-set-title" / "deny-set-title".
[[nodiscard]] std::string allow_identifier(std::string_view command);
[[nodiscard]] std::string deny_identifier(std::string_view command);

// The page calls a manifest's command as "plugin:" + plug-in + "|" + command,
// the plug-in being the key without a leading "core:".
[[nodiscard]] std::string page_side_name(std::string_view manifest_key, std::string_view command);

// Every page-side name that the "allow-" permissions reached from the
// default sets of `roots` allow, following set references; byte order.
[[nodiscard]] std::vector<std::string> commands_reached(const PermissionCatalogue& catalogue,
                                                        const std::vector<std::string>& roots);

}  // namespace quintavo::config
