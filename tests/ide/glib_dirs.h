#pragma once
// GLib reads HOME and the XDG folders once per process and keeps them. The
// tests that reach the desktop through GIO therefore share one home, set up
// before GLib's first use, with a file manager of their own that only
// records what it was asked to open.

#include <filesystem>
#include <string>

namespace quintavo::ide::testing {

// Makes GLib read and keep the current HOME and XDG variables.
void pin_glib_folders();

// Decodes the %-escapes of a trash entry's "Path=" value.
std::string uri_unescape(const std::string& text);

}  // namespace quintavo::ide::testing
