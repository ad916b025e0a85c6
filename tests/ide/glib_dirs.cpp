/*
 * Has GLib look up its standard folders ahead of later use, and decodes percent-escapes.
 */
#include "glib_dirs.h"

#include <glib.h>

namespace quintavo::ide::testing {

void pin_glib_folders() {
    (void)g_get_home_dir();
    (void)g_get_user_data_dir();
    (void)g_get_user_config_dir();
    (void)g_get_system_data_dirs();
    (void)g_get_system_config_dirs();
}

// "a%20b" gives "a b"; an invalid escape gives an empty string.
std::string uri_unescape(const std::string& text) {
    char* raw = g_uri_unescape_string(text.c_str(), nullptr);
    std::string out = raw ? raw : "";
    g_free(raw);
    return out;
}

}  // namespace quintavo::ide::testing
