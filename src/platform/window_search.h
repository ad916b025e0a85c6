#pragma once
// A second start's search for the running instance's window: every top-level
// window's title is compared, case-insensitively, with the search terms; the
// first match is raised, restored when minimised and brought to the front
// (three tries, 100 ms apart). Prints its progress through core/log.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quintavo::platform {

// The desktop calls the search makes. The real one is the platform's
// desktop windows; tests hand in a table of windows.
class WindowSystem {
public:
    using Window = std::uint64_t;

    virtual ~WindowSystem() = default;
    // Calls `visit` for each top-level window, topmost first, until it returns false.
    virtual void enumerate(const std::function<bool(Window)>& visit) = 0;
    // The title as UTF-8 (invalid sequences are tolerated); empty when none.
    virtual std::string title(Window window) = 0;
    // Top of the stack, position and size unchanged.
    virtual void raise(Window window) = 0;
    virtual bool is_minimised(Window window) = 0;
    virtual void restore(Window window) = 0;
    // True when the window became the foreground window.
    virtual bool set_foreground(Window window) = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// "Quintavo", "quintavo", "Quin", in this order.
const std::vector<std::string>& window_search_terms();

// Set false before a search; true once a matching window came to the front.
// Main thread only.
extern bool WINDOW_FOUND;

// Looks at one window; false stops the enumeration (after the first match).
bool enum_window_proc(WindowSystem& system, WindowSystem::Window window, const std::vector<std::string>& terms);

// The whole search over `system`.
void search_and_activate_existing_window(WindowSystem& system);

// The whole search over the desktop's real windows.
void search_and_activate_existing_window();

}  // namespace quintavo::platform
