/*
 * Opens URIs and paths with the desktop's default handler through GIO, and shows an item in the
 * file manager by a call on the session bus. Paths become URIs first, and showing falls back to
 * opening the parent folder when the bus call fails. A failure travels as a GError until
 * take_error turns it into the returned text.
 */
#include "platform/desktop_shell.h"

#include <gio/gio.h>

namespace quintavo::platform {
namespace {

// Consumes the error: its message is copied before the free, so callers must not touch the pointer
// again. A null error or message gives the fallback.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

}  // namespace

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

namespace quintavo::platform {
namespace {

// Long enough for a file manager that the bus starts on demand.
constexpr gint kShowItemsTimeoutMs = 10'000;

// A connection of our own, not GLib's shared one: that one ends the process
// when the bus goes away, and keeps the address it first saw.
tl::expected<void, std::string> call_show_items(const std::string& uri) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return tl::make_unexpected(take_error(error, "no session bus"));
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return tl::make_unexpected(take_error(error, "the session bus cannot be reached"));
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error);
    // Closing gets a null error slot, so a failed close cannot disturb the result of the call. The
    // reply has its own reference and outlives the connection.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return tl::make_unexpected(take_error(error, "the file manager did not answer"));
    g_variant_unref(reply);
    return {};
}

}  // namespace

tl::expected<void, std::string> show_in_file_manager(const std::filesystem::path& item) {
    GFile* file = g_file_new_for_path(item.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto shown = call_show_items(uri);
    g_free(uri);
    if (shown) return {};
    // The bus error is dropped, and the caller sees only the outcome of this second attempt. For
    // /tmp/a.txt it opens /tmp.
    return open_with_default_application(item.has_parent_path() ? item.parent_path() : item);
}

}  // namespace quintavo::platform
