#pragma once
// What a framework backend (the WebKitGTK window, or none) provides.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/json.h"
#include "framework/context.h"

namespace quintavo::framework {

class AppCore;

class Backend {
public:
    virtual ~Backend() = default;

    // Creates windows and transports from the context. Runs on the main
    // thread before the event loop; `core` outlives the backend's loop.
    virtual tl::expected<void, std::string> create(AppCore& core, const AppContext& context) = 0;

    // Runs the event loop on the calling (main) thread until exit; calls
    // `started` from inside the loop once, before any command is delivered.
    // Returns the process exit code.
    virtual int run(const std::function<void()>& started) = 0;

    // Delivers an event to every page. Callable from any thread; false when
    // there is nobody to deliver to.
    virtual bool deliver_event(std::string_view event, const Json& payload) = 0;

    // Delivers an event to the pages of the windows labelled `label` only.
    // Callable from any thread; false when no such window is there.
    virtual bool deliver_event_to(std::string_view label, std::string_view event, const Json& payload) = 0;

    // Ends the event loop with `code`. Callable from any thread.
    virtual void exit(int code) = 0;

    // A modal message box over the window labelled `window` (or the first).
    struct MessageDialog {
        enum class Kind { Info, Warning, Error };
        std::string window;
        std::string title;
        std::string message;
        Kind kind = Kind::Info;
        std::vector<std::string> buttons;  // left to right; the last one is the default
    };
    // Shows the dialog; `done` receives the index of the chosen button, or -1
    // when the dialog was closed without one. Without a window the answer is
    // an error. Callable from any thread; `done` runs on the main thread.
    using DialogDone = std::function<void(tl::expected<int, std::string>)>;
    virtual void show_message_dialog(MessageDialog dialog, DialogDone done);
};

}  // namespace quintavo::framework
