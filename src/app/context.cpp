#include "app/context.h"

#include <string>

namespace quintavo::app {
namespace {

// Stands in until the front end is embedded: a page that shows the product
// name and can call commands through the bridge.
constexpr std::string_view kPlaceholderPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quintavo</title>
<style>html,body{margin:0;height:100%;background:#1e1e1e;color:#ddd;font:14px sans-serif}
main{display:flex;height:100%;align-items:center;justify-content:center}</style></head>
<body><main>Quintavo</main></body></html>
)";

}  // namespace

framework::AppContext generate_context() {
    framework::AppContext context;
    context.product_name = "Quintavo";
    context.version = "0.1.33";
    context.identifier = "com.halvorynsoftware.app";
    context.windows.push_back(framework::WindowConfig{});
    context.assets = [](std::string_view path) -> std::optional<framework::Asset> {
        if (path == "index.html" || path.empty()) return framework::Asset{"text/html", std::string(kPlaceholderPage)};
        return std::nullopt;
    };
    return context;
}

}  // namespace quintavo::app
