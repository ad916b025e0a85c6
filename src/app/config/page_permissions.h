#pragma once
// What the page may call of the framework's plug-ins ("plugin:<name>|<cmd>"),
// and the access-control authority that decides each call from the page.
//
// The page's record grants 98 commands of twelve plug-ins to every window of
// the program's own page: no denial, no scope, and the program's own commands
// left unchecked. A refused call is answered "Command <name> not allowed by
// ACL" and does not run.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/catalogue.h"
#include "core/json.h"
#include "framework/context.h"

namespace quintavo::config {

// A glob over labels or addresses: "*" any run of characters, "?" one.
// Compiled once into its literal pieces.
class Pattern {
public:
    explicit Pattern(std::string_view text);
    [[nodiscard]] bool matches(std::string_view subject) const;
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<std::string> pieces_;  // between the "*"s; "?" kept as is
    bool leading_star_ = false, trailing_star_ = false;
};

// Where the calling page must come from: the program's own page, or a remote
// page whose address matches the pattern.
struct OriginRule {
    bool local = true;
    std::optional<Pattern> remote;
};

struct CommandGrant {
    OriginRule origin;
    std::vector<Pattern> windows;   // label patterns of the calling window
    std::vector<Pattern> webviews;  // label patterns of the calling web view
    std::optional<std::uint64_t> scope;
};

struct PagePermissions {
    std::map<std::string, std::vector<CommandGrant>> allowed;  // page-side name -> grants
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, Json> grant_scopes;
    std::vector<Json> plugin_scopes;
    bool check_own_commands = false;
};

[[nodiscard]] PagePermissions build_page_permissions();

// The framework's access-control authority over the catalogue and the page's
// record, which it owns for the life of the process. Immutable: any thread.
class AccessControl {
public:
    AccessControl(PermissionCatalogue catalogue, PagePermissions page);

    // The grants that admit the call (empty for an unchecked own command), or
    // nothing when it is refused.
    [[nodiscard]] std::optional<std::vector<const CommandGrant*>> resolve(std::string_view command,
                                                                          const framework::CallOrigin& origin) const;

    // Empty when admitted, else the refusal text.
    [[nodiscard]] std::optional<std::string> check(const framework::CallOrigin& origin,
                                                   std::string_view command) const;

    [[nodiscard]] const PermissionCatalogue& catalogue() const { return catalogue_; }
    [[nodiscard]] const PagePermissions& page() const { return page_; }

private:
    PermissionCatalogue catalogue_;
    PagePermissions page_;
};

// The framework's permission check over a shared authority.
[[nodiscard]] framework::PermissionCheck permission_check(std::shared_ptr<const AccessControl> authority);

}  // namespace quintavo::config
