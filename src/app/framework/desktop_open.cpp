#include "app/framework/desktop_open.h"

#include <gio/gio.h>

namespace quintavo::framework {

tl::expected<void, std::string> open_with_default_handler(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string text = error && error->message ? error->message : "no application could be started";
    if (error) g_error_free(error);
    return tl::make_unexpected(std::move(text));
}

}  // namespace quintavo::framework
