#include "app/context.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "app/config/asset_table.h"
#include "app/config/catalogue.h"
#include "app/config/page_permissions.h"
#include "quintavo/version.h"

namespace quintavo::app {
namespace {

std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && *value ? std::string(value) : std::string(fallback);
}

framework::WindowConfig main_window() {
    framework::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Quintavo";
    window.width = 1280;
    window.height = 800;
    window.min_width = 800;
    window.min_height = 600;
    window.center = true;
    window.theme = framework::Theme::Dark;
    window.background_color = framework::Color{30, 30, 30, 255};
    return window;
}

}  // namespace

framework::AppContext generate_context() {
    framework::AppContext context;
    context.product_name = "Quintavo";
    context.version = kVersion;
    context.identifier = "com.halvorynsoftware.app";

    context.windows.push_back(main_window());
    context.content_security_policy.reset();
    context.with_global_page_api = true;

    context.frontend_dist = "../dist";
    context.dev_url = "http://localhost:1420/";
    if (!boost::urls::parse_absolute_uri(context.dev_url))
        throw std::runtime_error("the development server address is not a URL");
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};

    // Key by key, in the order the plug-in settings keep.
    Json updater = Json::object();
    updater["active"] = true;
    updater["dialog"] = false;
    updater["endpoints"] = Json::array({setting(kUpdaterEndpointVariable, kDefaultUpdaterEndpoint)});
    updater["pubkey"] = setting(kUpdaterPubkeyVariable, kDefaultUpdaterPubkey);
    context.plugin_settings.insert_or_assign("updater", std::move(updater));

    const config::AssetTable& assets = config::embedded_assets();
    context.assets = [&assets](std::string_view path) -> std::optional<framework::Asset> {
        return config::answer_asset_request(assets, path);
    };
    context.script_hashes.assign(assets.script_hashes().begin(), assets.script_hashes().end());

    auto version = parse_semver(context.version);
    if (!version) throw std::runtime_error("the version is not a semantic version: " + context.version);
    context.package = framework::PackageIdentity{"Quintavo", *version, "Halvoryn Software",
                                                 "Quintavo - Professional Trading Platform by Halvoryn", "quintavo"};

    auto authority = std::make_shared<const config::AccessControl>(config::build_permission_catalogue(),
                                                                   config::build_page_permissions());
    context.permissions = config::permission_check(std::move(authority));

    context.default_window_icon = config::default_window_icon();
    for (auto script : config::page_api_scripts()) context.page_api_scripts.emplace_back(script);
    return context;
}

}  // namespace quintavo::app
