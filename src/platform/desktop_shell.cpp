#include "platform/desktop_shell.h"

#include <gio/gio.h>

namespace quintavo::platform {
namespace {

std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

}  // namespace

tl::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (!ok) return tl::make_unexpected(take_error(error, "the trash refused the item"));
    return {};
}

tl::expected<void, std::string> open_with_default_handler(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    return tl::make_unexpected(take_error(error, "no application could be started"));
}

tl::expected<void, std::string> open_with_default_application(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto opened = open_with_default_handler(uri);
    g_free(uri);
    return opened;
}

}  // namespace quintavo::platform
