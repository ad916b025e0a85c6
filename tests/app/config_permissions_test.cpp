// The permission catalogue, the page's permissions and the decision before
// each framework command, alone and through the application on the headless
// backend (whose callers count as the main window's own page).
#include "app/config/page_permissions.h"

#include <set>

#include <gtest/gtest.h>

#include "app/context.h"
#include "framework/app.h"
#include "framework/headless_backend.h"
#include "framework/plugins.h"
#include "support/temp_home.h"

namespace quintavo::config {
namespace {

using framework::CallOrigin;

// Checks the shape of the whole catalogue, not samples: each manifest has a default set, and each
// permission names exactly one command on one side and has a twin on the other.
TEST(PermissionCatalogue, HoldsThirteenManifestsOfAllowAndDenyPairs) {
    const auto catalogue = build_permission_catalogue();
    std::vector<std::string> keys;
    for (const auto& [key, manifest] : catalogue) keys.push_back(key);
    // Comparing vectors pins the iteration order too: "core" comes before "core:app", and the
    // plug-ins follow the core manifests.
    EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                              "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                              "shell", "updater"}));
    std::size_t permissions = 0, members = 0;
    for (const auto& [key, manifest] : catalogue) {
        SCOPED_TRACE(key);
        // Fatal because the lines below dereference it.
        ASSERT_TRUE(manifest.default_permission);
        EXPECT_EQ(manifest.default_permission->identifier, "default");
        EXPECT_EQ(manifest.default_permission->description, "");
        EXPECT_TRUE(manifest.permission_sets.empty());
        EXPECT_FALSE(manifest.global_scope_schema);
        members += manifest.default_permission->permissions.size();
        permissions += manifest.permissions.size();
        for (const auto& [id, p] : manifest.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description || p.version || p.scope_allow || p.scope_deny || p.platforms);
            // rfind with position 0 can match only at the start, so this is a prefix test.
            // Whatever does not begin with "allow-" is treated as a deny permission and must then
            // pass the checks for one.
            const bool allow = id.rfind("allow-", 0) == 0;
            // `named` is the list on the permission's own side; the opposite list must be empty.
            // For allow-internal-toggle-maximize that is commands_allow, holding the one command
            // internal_toggle_maximize.
            const auto& named = allow ? p.commands_allow : p.commands_deny;
            // Fatal, as named[0] is used to build the twin's identifier.
            ASSERT_EQ(named.size(), 1u) << id;
            EXPECT_TRUE((allow ? p.commands_deny : p.commands_allow).empty()) << id;
            // Its twin names the same command.
            const auto twin = manifest.permissions.find(allow ? deny_identifier(named[0]) : allow_identifier(named[0]));
            // The twin's iterator is dereferenced next, so a missing twin has to end the test
            // here.
            ASSERT_NE(twin, manifest.permissions.end()) << id;
            EXPECT_EQ(allow ? twin->second.commands_deny : twin->second.commands_allow, named);
        }
        // A default set may hold two sorts of member: an allow permission of the same manifest, or
        // a reference to another set such as "core:path:default". A deny permission would fail
        // both tests.
        for (const auto& member : manifest.default_permission->permissions)
            EXPECT_TRUE(member.rfind("allow-", 0) == 0 ? manifest.permissions.count(member) == 1
                                                       : member.rfind("core:", 0) == 0)
                << member;
    }
    // Every command has one allow and one deny permission, so the total is twice the number of
    // commands: 2 x 173 = 346. Adding a command raises it by two.
    EXPECT_EQ(permissions, 346u);  // 173 commands
    // This counts entries of the default sets, references between sets included, so it is not the
    // number of commands a page is granted; that is 98, checked further down.
    EXPECT_EQ(members, 107u);
    // The "core" manifest has no commands of its own; its default set works through references to
    // the other core manifests.
    EXPECT_TRUE(catalogue.at("core").permissions.empty());
}

// Two different orders are at stake: permissions are kept sorted by the bytes of their
// identifiers, while a default set keeps the order in which it was written.
TEST(PermissionCatalogue, KeepsByteOrderInManifestsAndTheSetsOwnOrder) {
    const auto catalogue = build_permission_catalogue();
    // Since "allow-" sorts before "deny-", the first entry is the lowest allow identifier and the
    // last is the highest deny identifier.
    auto first_last = [&](const char* key) {
        const auto& p = catalogue.at(key).permissions;
        return std::pair(p.begin()->first, p.rbegin()->first);
    };
    using Ends = std::pair<std::string, std::string>;
    EXPECT_EQ(first_last("core:window"), Ends("allow-available-monitors", "deny-unminimize"));
    EXPECT_EQ(first_last("core:path"), Ends("allow-basename", "deny-resolve-directory"));
    EXPECT_EQ(first_last("updater"), Ends("allow-check", "deny-install"));
    const auto& window = catalogue.at("core:window").permissions;
    // Pairs where a shared stem makes the order easy to get wrong. A prefix comes before its
    // extension (set-focus, set-focusable), and '-' comes before letters, so set-max-size precedes
    // set-maximizable. The distances from begin() stand in for a comparison that map iterators do
    // not offer.
    for (auto [before, after] : {std::pair{"allow-set-focus", "allow-set-focusable"},
                                 {"allow-set-size", "allow-set-size-constraints"},
                                 {"allow-set-max-size", "allow-set-maximizable"},
                                 {"allow-is-maximizable", "allow-is-maximized"},
                                 {"allow-set-always-on-bottom", "allow-set-always-on-top"}})
        EXPECT_LT(std::distance(window.begin(), window.find(before)), std::distance(window.begin(), window.find(after)))
            << before;
    auto defaults = [&](const char* key) { return catalogue.at(key).default_permission->permissions; };
    EXPECT_EQ(defaults("core").front(), "core:path:default");
    EXPECT_EQ(defaults("core:menu").front(), "allow-new");
    EXPECT_EQ(defaults("core:window").back(), "allow-internal-toggle-maximize");
    // Neither this list nor the next but one is fully alphabetical: save stands before open here,
    // which sorting would swap.
    EXPECT_EQ(defaults("dialog"),
              (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}));
    EXPECT_EQ(defaults("updater"), (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                                              "allow-download-and-install"}));
    // Namesakes in two manifests allow their own plug-in's command.
    EXPECT_EQ(catalogue.at("core:image").permissions.at("allow-new").commands_allow, std::vector<std::string>{"new"});
    // The page-side name drops the "core:" prefix, so core:resources and close give
    // plugin:resources|close, while a plug-in such as shell keeps its key unchanged.
    EXPECT_EQ(page_side_name("core:resources", "close"), "plugin:resources|close");
    EXPECT_EQ(page_side_name("shell", "open"), "plugin:shell|open");
}

// Ties the page's permissions to the catalogue: the commands granted must be the ones that the
// four default sets reach, each through a single unscoped grant.
TEST(PagePermissions, GrantExactlyWhatTheDefaultSetsReach) {
    const auto page = build_page_permissions();
    std::vector<std::string> granted;
    for (const auto& [name, grants] : page.allowed) {
        granted.push_back(name);
        // Fatal because grants[0] is read next. A command reached through two sets must still end
        // up with one grant.
        ASSERT_EQ(grants.size(), 1u) << name;
        // The grant is for local pages only and its window pattern "*" takes every label. That is
        // why a second window is admitted and a remote page refused in the access tests below.
        EXPECT_TRUE(grants[0].origin.local);
        ASSERT_EQ(grants[0].windows.size(), 1u);
        EXPECT_EQ(grants[0].windows[0].text(), "*");
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_FALSE(grants[0].scope);
    }
    EXPECT_EQ(granted.size(), 98u);
    // Compares names and order, not just the count, so a command swapped for another would be
    // noticed even though 98 still held.
    EXPECT_EQ(granted, commands_reached(build_permission_catalogue(), {"core", "dialog", "shell", "updater"}));
    EXPECT_TRUE(page.denied.empty());
    EXPECT_TRUE(page.grant_scopes.empty());
    EXPECT_TRUE(page.plugin_scopes.empty());
    // While this is off, the program's own commands are admitted for local pages without any
    // grant, which the last two cases of the table below depend on.
    EXPECT_FALSE(page.check_own_commands);
}

// The decision depends on the exact command name and the caller's origin. check() returns nothing
// when the call is admitted and the error text when it is refused.
TEST(AccessControl, DecidesEachCallFromThePage) {
    const AccessControl acl(build_permission_catalogue(), build_page_permissions());
    // A default CallOrigin stands for the main window's own page: local, with no URL set here.
    const CallOrigin main_page;
    CallOrigin other_window;
    // A different label but still local, so the "*" window pattern admits it.
    other_window.window = other_window.webview = "settings";
    CallOrigin remote;
    remote.local = false;
    remote.url = "https://example.com/";
    struct Case {
        const char* command;
        const CallOrigin* origin;
        bool admitted;
    };
    // Mostly pairs of neighbours, where the default sets grant one and leave the other out: title
    // but not set_title, theme but not set_theme, shell open but not execute. The misspelt names
    // check that case, a trailing space or an empty command part is not forgiven.
    const Case cases[] = {
        {"plugin:window|title", &main_page, true},
        {"plugin:window|title", &other_window, true},
        {"plugin:window|close", &main_page, false},
        {"plugin:window|set_title", &main_page, false},
        {"plugin:window|theme", &main_page, true},
        {"plugin:window|set_theme", &main_page, false},
        {"plugin:window|internal_toggle_maximize", &main_page, true},
        {"plugin:window|toggle_maximize", &main_page, false},
        {"plugin:window|start_dragging", &main_page, false},
        {"plugin:webview|create_webview_window", &main_page, false},
        {"plugin:webview|internal_toggle_devtools", &main_page, true},
        {"plugin:shell|open", &main_page, true},
        {"plugin:shell|execute", &main_page, false},
        {"plugin:shell|spawn", &main_page, false},
        {"plugin:shell|kill", &main_page, false},
        {"plugin:shell|stdin_write", &main_page, false},
        {"plugin:updater|download", &main_page, true},
        {"plugin:updater|download_and_install", &main_page, true},
        {"plugin:dialog|ask", &main_page, true},
        {"plugin:dialog|open", &main_page, true},
        {"plugin:resources|close", &main_page, true},
        {"plugin:app|app_hide", &main_page, false},
        {"plugin:app|version", &main_page, true},
        {"plugin:menu|set_as_help_menu_for_nsapp", &main_page, true},
        {"plugin:menu|set_as_windows_menu_for_nsapp", &main_page, true},
        {"plugin:Window|title", &main_page, false},  // names match exactly
        {"plugin:window|Title", &main_page, false},
        {"plugin:window|title ", &main_page, false},
        {"plugin:window|", &main_page, false},
        {"plugin:nosuch|title", &main_page, false},
        {"plugin:window|title", &remote, false},
        {"initialize_platform", &main_page, true},  // the program's own: never checked here
        {"get_panel_sizes", &other_window, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The inverted sense is easy to misread: an empty result means admitted, hence `!refused`
        // below.
        const auto refused = acl.check(*c.origin, c.command);
        EXPECT_EQ(!refused, c.admitted);
        if (refused) {
            // The refusal quotes the name just as it was requested, including odd spellings such
            // as a trailing space.
            EXPECT_EQ(*refused, fmt::format("Command {} not allowed by ACL", c.command));
        }
    }
    EXPECT_EQ(*acl.check(main_page, "plugin:window|close"), "Command plugin:window|close not allowed by ACL");
    // resolve() answers the same question as check() but returns the matching grants; there is
    // one, as each command has only one.
    auto grants = acl.resolve("plugin:window|title", main_page);
    ASSERT_TRUE(grants);
    EXPECT_EQ(grants->size(), 1u);
}

// `*` takes any run of characters, an empty one included, `?` stands for one character, and the
// pattern has to cover the whole subject: "main" does not match "mains".
TEST(LabelPatterns, MatchLikeGlobs) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool matches;
    };
    // In "a*b*c" against "abbc" the first star is empty and the second takes the other b. Against
    // "acb" the c comes too early: after the b nothing is left for the final c, so the match
    // fails.
    const Case cases[] = {
        {"*", "", true},          {"*", "main", true},          {"main", "main", true},
        {"main", "mains", false}, {"main*", "main-2", true},    {"*-2", "main-2", true},
        {"m?in", "main", true},   {"m*n", "mn", true},          {"m*n", "main-x", false},
        {"a*b*c", "abbc", true},  {"a*b*c", "acb", false},      {"", "", true},
        {"", "x", false},         {"https://*.example/*", "https://a.example/p", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Pattern(c.pattern).matches(c.subject), c.matches) << c.pattern << " " << c.subject;
}

// ---- through the application ------------------------------------------------

class Application : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<framework::HeadlessBackend>();
        // The plain pointer is taken before ownership moves into the application, because the
        // tests still need the backend's own methods afterwards.
        headless_ = backend.get();
        framework::Builder builder;
        builder.plugin(framework::shell_plugin())
            .plugin(framework::dialog_plugin())
            .plugin(framework::updater_plugin())
            .invoke_handler([this](framework::Invocation call) {
                // Returning false tells the framework that the program does not know the command;
                // returning true means that a reply has been or will be given.
                if (call.name != "own_command") return false;
                // Counted so that a test can tell a call refused beforehand from one that ran and
                // then reported an error.
                ++own_calls_;
                call.reply.resolve("ran");
                return true;
            });
        auto built = builder.build(app::generate_context(), std::move(backend));
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(*built);
        app_->start();
    }

    // One call from a page of the given origin; the error text, or the result.
    Json call(const std::string& name, Json args, CallOrigin origin = {}) {
        // Turns the asynchronous reply into a return value: the callback wraps the result as
        // {"ok": ...} or {"error": ...} and fulfils the promise this thread waits on. After 20
        // seconds without a reply the text "timeout" is returned, which matches no expected
        // answer, so the test fails instead of hanging.
        std::promise<Json> promise;
        auto future = promise.get_future();
        app_->handle()->dispatch(name, std::move(args), framework::Reply(name, [&](bool ok, Json value) {
                                     promise.set_value(ok ? Json{{"ok", value}} : Json{{"error", value}});
                                 }),
                                 std::move(origin));
        return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? future.get() : Json("timeout");
    }

    // Declared before app_, so the temporary home is in place before SetUp builds the application
    // and is removed only after the application is gone.
    testing::TempHome home_;
    // Not owned; it points into the backend held by app_.
    framework::HeadlessBackend* headless_ = nullptr;
    std::unique_ptr<framework::App> app_;
    int own_calls_ = 0;
};

// Separates the stages a call passes through. The permission check comes first, so window|close is
// refused by the ACL, while the admitted window|title gets as far as "not supported on this
// platform". Argument checks follow: ask without a message fails on the missing key, and with one
// it fails for want of a window.
TEST_F(Application, AnswersTheFrameworkCommandsThePageMayCall) {
    struct Case {
        const char* command;
        const char* args;
        const char* answer;
    };
    const Case cases[] = {
        {"plugin:app|name", "{}", R"({"ok":"Quintavo"})"},
        {"plugin:app|version", "{}", R"({"ok":"0.1.33"})"},
        {"plugin:app|identifier", "{}", R"({"ok":"com.halvorynsoftware.app"})"},
        {"plugin:app|bundle_type", "{}", R"({"error":"Command plugin:app|bundle_type is not supported on this platform"})"},
        {"plugin:window|title", R"({"label":"main"})",
         R"({"error":"Command plugin:window|title is not supported on this platform"})"},
        {"plugin:window|close", "{}", R"({"error":"Command plugin:window|close not allowed by ACL"})"},
        {"plugin:updater|check", "{}", R"({"error":"Command plugin:updater|check is not supported on this platform"})"},
        {"plugin:dialog|save", "{}", R"({"error":"Command plugin:dialog|save is not supported on this platform"})"},
        {"plugin:dialog|ask", R"({"message":"Restart?"})", R"({"error":"A dialog needs the program's window"})"},
        {"plugin:dialog|ask", "{}",
         R"({"error":"invalid args `message` for command `ask`: command ask missing required key message"})"},
        {"plugin:shell|execute", "{}", R"({"error":"Command plugin:shell|execute not allowed by ACL"})"},
        {"plugin:shell|open", R"({"path":"http://example.com/"})",
         R"({"error":"Only https addresses can be opened: http://example.com/"})"},
        {"plugin:shell|open", R"({"path":"file:///etc/passwd"})",
         R"({"error":"Only https addresses can be opened: file:///etc/passwd"})"},
        {"plugin:shell|open", R"({"path":"/usr/bin/xterm"})",
         R"({"error":"Only https addresses can be opened: /usr/bin/xterm"})"},
        {"plugin:shell|open", R"({"path":"https://example.com/","with":"firefox"})",
         R"({"error":"Opening with a chosen program is not supported on this platform"})"},
        {"plugin:event|listen", R"({"event":"tick","target":{"kind":"Any"},"handler":7})", R"({"ok":7})"},
        {"plugin:event|listen", R"({"event":"bad name","handler":7})",
         R"({"error":"invalid args `event` for command `listen`: event names may hold only letters, digits and the characters -, /, : and _"})"},
        {"plugin:event|unlisten", R"({"event":"tick","eventId":7})", R"({"ok":null})"},
        {"plugin:nosuch|thing", "{}", R"({"error":"Command plugin:nosuch|thing not allowed by ACL"})"},
        {"own_command", "{}", R"({"ok":"ran"})"},
    };
    // The answers are compared as dumped text, so error wording and key order are part of what is
    // fixed here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, *parse_json(c.args)).dump(), c.answer);
    }
}

TEST_F(Application, PageEventsReachEveryListenerAndTargetedOnesTheirWindow) {
    std::vector<std::string> seen;
    std::mutex mutex;
    // The callback and the test body share `seen`, so both take the mutex.
    headless_->on_event([&](std::string_view event, const Json& payload) {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(event) + " " + payload.dump());
    });
    // An emit without a target reaches every listener, the backend's observer among them.
    EXPECT_EQ(call("plugin:event|emit", *parse_json(R"({"event":"chart:ready","payload":{"b":1,"a":2}})")).dump(),
              R"({"ok":null})");
    // The target may be a plain string, taken as a label, or an object with kind and label as in
    // the next call.
    EXPECT_EQ(call("plugin:event|emit_to", *parse_json(R"({"target":"main","event":"to-main","payload":1})")).dump(),
              R"({"ok":null})");
    // The call succeeds although nothing is recorded: an event for a window labelled "other" is
    // not passed to the main window's observer.
    EXPECT_EQ(call("plugin:event|emit_to",
                   *parse_json(R"({"target":{"kind":"WebviewWindow","label":"other"},"event":"to-other"})"))
                  .dump(),
              R"({"ok":null})");
    std::lock_guard lock(mutex);
    // The payload arrives with b before a, as it was sent, so the JSON type keeps insertion order
    // instead of sorting keys.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(chart:ready {"b":1,"a":2})", "to-main 1"}));
}

// own_command needs no grant when a local page calls it, so here the caller's origin alone
// decides.
TEST_F(Application, OnlyTheProgramsOwnPageReachesItsCommands) {
    CallOrigin frame;  // another origin, or a frame inside the page
    frame.local = false;
    frame.url = "https://example.com/widget";
    EXPECT_EQ(call("own_command", Json::object(), frame).dump(),
              R"({"error":"Command own_command not allowed by ACL"})");
    EXPECT_EQ(call("plugin:app|version", Json::object(), frame).dump(),
              R"({"error":"Command plugin:app|version not allowed by ACL"})");
    // The error text alone would not prove that the handler stayed idle; the counter does.
    EXPECT_EQ(own_calls_, 0);

    // The headless socket's callers are the main window's page.
    auto own = headless_->invoke_and_wait("own_command", Json::object());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->ok);
    auto refused = headless_->invoke_and_wait("plugin:window|set_title", Json{{"value", "x"}});
    ASSERT_TRUE(refused);
    // invoke_and_wait gives the bare error text in `value`, without the wrapping that call() adds.
    EXPECT_EQ(refused->value, "Command plugin:window|set_title not allowed by ACL");
}

// Everything the desktop needs to find the handler must be on disk before the call: an executable
// script, a desktop entry that runs it, and the entry's place as default for https.
TEST_F(Application, ShellOpenHandsAnHttpsAddressToTheDesktopsHandler) {
    // The desktop's https handler, here a script that writes down what it got.
    const auto opened = home_.root() / "opened.txt";
    const auto handler = home_.root() / "handler.sh";
    testing::write_file(handler, "#!/bin/sh\nprintf '%s' \"$1\" > " + opened.string() + "\n");
    // The script is launched as a program through the entry's Exec line, so it needs the execute
    // bit.
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    // `%u` is replaced with the address, which becomes the script's first argument; the MimeType
    // line declares the entry as able to take https links.
    testing::write_file(home_.local_data() / "applications" / "quintavo-test-browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + handler.string() +
                            " %u\nMimeType=x-scheme-handler/https;\n");
    testing::write_file(home_.config() / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/https=quintavo-test-browser.desktop\n");

    EXPECT_EQ(call("plugin:shell|open", Json{{"path", "https://example.com/docs?q=1"}}).dump(), R"({"ok":null})");
    // The reply does not wait for the handler to finish, so the file is polled for, at most 200 x
    // 25 ms = 5 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(opened); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The script prints no newline, so the whole file must equal the address, query string
    // included.
    EXPECT_EQ(testing::read_file(opened), "https://example.com/docs?q=1");
}

}  // namespace
}  // namespace quintavo::config
