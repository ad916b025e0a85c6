// The generated application context: identity, the one window, the plug-in
// settings the updater reads, the package identity, the icon and scripts.
#include "app/context.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <sodium.h>

#include "framework/plugins.h"
#include "support/temp_home.h"

namespace quintavo::app {
namespace {

using framework::Color;
using framework::Theme;

// Sets a variable for one test's life.
class ScopedVariable {
public:
    // A null value removes the variable for the test. The old value is copied into a std::string
    // before anything is changed, because the pointer from getenv may stop being valid once setenv
    // or unsetenv runs.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // A variable that did not exist before is removed again rather than left behind as an empty
    // text, so later tests in the same process see the environment they would have seen anyway.
    ~ScopedVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, and the destructor uses it again, so the name has to outlive this
    // object.
    const char* name_;
    // Empty means the variable was not set at all, which differs from being set to an empty text.
    std::optional<std::string> old_;
};

TEST(ApplicationContext, HoldsTheProgramsIdentityPackagingAndSecuritySettings) {
    testing::TempHome home;
    const auto context = generate_context();
    EXPECT_EQ(context.product_name, "Quintavo");
    EXPECT_EQ(context.version, "0.1.33");
    EXPECT_EQ(context.identifier, "com.halvorynsoftware.app");
    EXPECT_FALSE(context.content_security_policy);
    EXPECT_TRUE(context.with_global_page_api);
    EXPECT_EQ(context.frontend_dist, "../dist");
    EXPECT_EQ(context.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                              "icons/128x128@2x.png", "icons/icon.icns",
                                                              "icons/icon.ico"}));

    EXPECT_EQ(context.package.name, "Quintavo");
    // The same version as the text above, split into numbers; the two empty texts are the
    // pre-release and build parts. A new release has to change both expectations.
    EXPECT_EQ(context.package.version, (framework::SemanticVersion{0, 1, 33, "", ""}));
    EXPECT_EQ(context.package.description, "Quintavo - Professional Trading Platform by Halvoryn");
    EXPECT_EQ(context.package.build_name, "quintavo");
    EXPECT_FALSE(context.package.authors.empty());

    // An assertion that stops the test, because the lines below dereference the icon.
    ASSERT_TRUE(context.default_window_icon);
    EXPECT_EQ(context.default_window_icon->width, 256u);
    EXPECT_EQ(context.default_window_icon->height, 256u);
    // Four bytes per pixel, red, green, blue and alpha: 4 * 256 * 256 = 262144.
    EXPECT_EQ(context.default_window_icon->rgba.size(), 4u * 256 * 256);

    // The position of each script is part of the expectation, since the checks below look for each
    // marker at a fixed index. The size is asserted first so that those indexes exist.
    ASSERT_EQ(context.page_api_scripts.size(), 4u);  // core, dialog, shell, updater
    EXPECT_NE(context.page_api_scripts[0].find("webviewWindow"), std::string::npos);
    EXPECT_NE(context.page_api_scripts[1].find("'dialog'"), std::string::npos);
    EXPECT_NE(context.page_api_scripts[2].find("'shell'"), std::string::npos);
    EXPECT_NE(context.page_api_scripts[3].find("'updater'"), std::string::npos);
    EXPECT_TRUE(context.permissions);
}

TEST(ApplicationContext, HasOneCentredDarkWindowWithTheFrameworkDefaultsElsewhere) {
    testing::TempHome home;
    const auto context = generate_context();
    // Has to stop the test when it fails, because front() on an empty list is undefined.
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& w = context.windows.front();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Quintavo");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 800);
    EXPECT_EQ(w.min_height, 600);
    // One set value among the four would make the whole expression true, so this holds only while
    // none of them is given.
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);  // grows without bound, placed by "center"
    EXPECT_TRUE(w.center);
    EXPECT_EQ(w.theme, Theme::Dark);
    EXPECT_EQ(w.background_color, (Color{30, 30, 30, 255}));

    // The two bar styles are compared with a default-constructed configuration instead of fixed
    // values, so they follow the framework when its defaults change. The flags below are pinned to
    // true or false and do not.
    const framework::WindowConfig defaults;
    for (bool on : {w.create, w.drag_drop_enabled, w.resizable, w.maximizable, w.minimizable, w.closable, w.focus,
                    w.focusable, w.visible, w.decorations, w.shadow, w.allow_link_preview})
        EXPECT_TRUE(on);
    for (bool off : {w.fullscreen, w.transparent, w.maximized, w.always_on_bottom, w.always_on_top,
                     w.visible_on_all_workspaces, w.content_protected, w.skip_taskbar, w.hidden_title,
                     w.accept_first_mouse, w.incognito, w.zoom_hotkeys_enabled, w.browser_extensions_enabled,
                     w.use_https_scheme, w.javascript_disabled, w.disable_input_accessory_view})
        EXPECT_FALSE(off);
    EXPECT_FALSE(w.user_agent || w.window_classname || w.tabbing_identifier || w.additional_browser_args ||
                 w.parent || w.proxy_url || w.data_directory || w.prevent_overflow || w.devtools ||
                 w.background_throttling || w.traffic_light_position || w.window_effects ||
                 w.data_store_identifier);
    EXPECT_EQ(w.title_bar_style, defaults.title_bar_style);
    EXPECT_EQ(w.scroll_bar_style, defaults.scroll_bar_style);
}

TEST(ApplicationContext, UpdaterSettingsKeepTheirKeyOrderAndTheReleaseDefaults) {
    testing::TempHome home;
    // Both variables are cleared before the context is generated, so the defaults are tested even
    // on a machine where one of them is set. The guards put the old values back at the end of the
    // test.
    ScopedVariable endpoint(kUpdaterEndpointVariable, nullptr);
    ScopedVariable pubkey(kUpdaterPubkeyVariable, nullptr);
    const auto context = generate_context();
    ASSERT_EQ(context.plugin_settings.size(), 1u);
    const Json& updater = context.plugin_settings.at("updater");
    // Comparing the dumped text rather than the values makes the order of the keys count: active,
    // dialog, endpoints, pubkey. The doubled braces are fmt's way of writing a single one, and the
    // two {} take the default endpoint and key.
    EXPECT_EQ(updater.dump(),
              fmt::format(R"({{"active":true,"dialog":false,"endpoints":["{}"],"pubkey":"{}"}})",
                          kDefaultUpdaterEndpoint, kDefaultUpdaterPubkey));

    const std::string endpoint_text = updater["endpoints"][0];
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix.
    EXPECT_EQ(endpoint_text.rfind("https://", 0), 0u);
    EXPECT_EQ(endpoint_text.substr(endpoint_text.size() - std::string_view("/updates/latest.json").size()),
              "/updates/latest.json");

    // The key is the base64 of a minisign public-key text.
    const std::string key = updater["pubkey"];
    // 152 characters are 38 groups of four, which decode to at most 114 bytes.
    ASSERT_EQ(key.size(), 152u);
    // As long as the encoded text, which is more than the decoded bytes can need; the true length
    // is known only after decoding.
    std::string text(key.size(), '\0');
    std::size_t length = 0;
    // With a null end pointer, sodium reports failure unless the whole input was consumed, so
    // stray characters after the key would fail here. The first null means that no characters are
    // skipped as ignorable.
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), key.data(), key.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Cuts off the unused zero bytes, which would otherwise stay at the end of the text and show
    // up in failure messages.
    text.resize(length);
    EXPECT_EQ(text.rfind("untrusted comment: minisign public key ", 0), 0u) << text;
    EXPECT_NE(text.find("\nRWS"), std::string::npos) << text;  // Ed25519 key, "Ed" signature algorithm

    // Runs the generated settings through the framework's own reader, so the shape written by the
    // context and the shape expected by the updater are checked against each other.
    auto read = framework::updater_settings(context);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->endpoints, std::vector<std::string>{kDefaultUpdaterEndpoint});
    EXPECT_EQ(read->pubkey, kDefaultUpdaterPubkey);
}

TEST(ApplicationContext, TheUpdaterEndpointAndKeyAreSettings) {
    testing::TempHome home;
    // The guards must come before generate_context, since the values have to be in the environment
    // when the context is built. The single address replaces the default list as a one-element
    // array and is not added to it.
    ScopedVariable endpoint(kUpdaterEndpointVariable, "https://127.0.0.1:8443/updates/latest.json");
    ScopedVariable pubkey(kUpdaterPubkeyVariable, "dGVzdCBrZXk=");
    const auto context = generate_context();
    const Json& updater = context.plugin_settings.at("updater");
    EXPECT_EQ(updater["endpoints"], Json::array({"https://127.0.0.1:8443/updates/latest.json"}));
    EXPECT_EQ(updater["pubkey"], "dGVzdCBrZXk=");
}

TEST(UpdaterSettings, AreReadAsThePluginReadsThem) {
    struct Case {
        const char* name;
        const char* settings;
        const char* error;  // null: read
    };
    const Case cases[] = {
        {"https endpoint", R"({"endpoints":["https://u.example/updates/latest.json"],"pubkey":"k"})", nullptr},
        {"active and dialog are not read",
         R"({"active":false,"dialog":true,"endpoints":["https://u.example/updates/latest.json"],"pubkey":"k"})",
         nullptr},
        {"plain http refused", R"({"endpoints":["http://u.example/updates/latest.json"],"pubkey":"k"})",
         "updater endpoint does not use https: http://u.example/updates/latest.json"},
        {"plain http when insecure transport is allowed",
         R"({"endpoints":["http://u.example/x.json"],"pubkey":"k","dangerousInsecureTransportProtocol":true})",
         nullptr},
        {"not an address", R"({"endpoints":["updates"],"pubkey":"k"})", "updater endpoint is not an address: updates"},
        {"no key", R"({"endpoints":[]})", "updater setting \"pubkey\" is missing or not a text"},
        {"bad install mode", R"({"pubkey":"k","windows":{"installMode":"loud"}})",
         "updater setting \"installMode\" is not basicUi, quiet or passive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = parse_json(c.settings);
        ASSERT_TRUE(settings);
        auto read = framework::read_updater_settings(*settings);
        if (c.error) {
            // Stops the test before error() is called on a result that holds settings instead.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        } else {
            EXPECT_TRUE(read) << read.error();
        }
    }
    // With or without "active"/"dialog", the same settings come out.
    auto plain = framework::read_updater_settings(*parse_json(R"({"endpoints":["https://a/b"],"pubkey":"k"})"));
    auto flagged = framework::read_updater_settings(
        *parse_json(R"({"active":false,"dialog":true,"endpoints":["https://a/b"],"pubkey":"k"})"));
    // Both results are dereferenced below, so the test ends here if either was refused.
    ASSERT_TRUE(plain && flagged);
    EXPECT_EQ(plain->endpoints, flagged->endpoints);
    // Neither text has a "windows" section, so "passive" is the mode used when none is given.
    EXPECT_EQ(plain->install_mode, "passive");
    EXPECT_EQ(flagged->install_mode, "passive");
}

TEST(SemanticVersion, ParsesReleaseTextsAndRefusesOthers) {
    EXPECT_EQ(parse_semver("0.1.33"), (framework::SemanticVersion{0, 1, 33, "", ""}));
    // The part between "-" and "+" becomes the pre-release text and the part after "+" the build
    // text, both without their sign.
    EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (framework::SemanticVersion{1, 2, 3, "rc.1", "b5"}));
    // In order: nothing at all, a missing number, a fourth number, a leading zero, a letter in
    // place of a number, an empty pre-release, an empty build, and an empty middle number.
    for (const char* bad : {"", "0.1", "0.1.33.4", "01.1.1", "1.x.1", "1.2.3-", "1.2.3+", "1..3"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace quintavo::app
