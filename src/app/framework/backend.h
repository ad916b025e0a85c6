#pragma once
// What a framework backend (the WebKitGTK window, or none) provides.

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/framework/context.h"
#include "core/json.h"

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

    // Ends the event loop with `code`. Callable from any thread.
    virtual void exit(int code) = 0;
};

}  // namespace quintavo::framework
