#pragma once
// The top-level windows of the desktop, for finding another instance's window
// and bringing it to the front: enumeration, titles, minimised state,
// restore, raise and activation on the X display.
//
// With an EWMH window manager the manager's client list and
// _NET_ACTIVE_WINDOW requests are used; without one the root window's
// children are the top-level windows and the calls act on them directly.
// Windows that are neither mapped nor managed (toolkits' hidden helper
// windows) and override-redirect popups are not top-level windows here.
//
// One display connection per object, used from one thread. Without a
// display the list is empty and every call fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quintavo::platform {

class DesktopWindows {
public:
    using Handle = std::uint64_t;  // the client window's X id

    // Connects to $DISPLAY, or to `display_name` when given.
    explicit DesktopWindows(std::optional<std::string> display_name = std::nullopt);
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    [[nodiscard]] bool connected() const;

    // Top-level windows, topmost first.
    [[nodiscard]] std::vector<Handle> top_level_windows();

    // The title as UTF-8 (_NET_WM_NAME, else WM_NAME); empty when it has none
    // or the window is gone.
    [[nodiscard]] std::string title(Handle window);

    // Iconic in WM_STATE, or hidden in _NET_WM_STATE.
    [[nodiscard]] bool is_minimised(Handle window);

    // Maps a minimised window again (and de-iconifies it with the window
    // manager). False when the window is gone.
    bool restore(Handle window);

    // Puts the window on top of the stack. False when the window is gone.
    bool raise(Handle window);

    // Gives the window the input focus (through the window manager when there
    // is one). True only when the focus is seen on the window afterwards.
    [[nodiscard]] bool activate(Handle window);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quintavo::platform
