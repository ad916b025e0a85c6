#pragma once
// The backend with windows: one GTK window with a WebKit web view per
// configured window, the embedded assets served on the program's own URI
// scheme, and the bridge
//   window.quintavo.invoke(cmd, args) -> Promise (result, or the error value)
//   window.quintavo.listen(event, callback) -> Promise<unlisten function>
// injected, with the context's page API scripts after it, into the main frame
// of every page of the program's origin before the page's own scripts run.
// The callback receives {event, id, payload}. Calls from any other frame or
// origin reach the application as not local (and are refused there); the
// main frame never leaves the program's origin.
//
// Commands are delivered on the GTK main thread (the thread that calls
// `create` and `run`); replies and events may come from any thread and reach
// the page through the main loop.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/backend.h"

namespace quintavo::framework {

class WebKitBackend : public Backend {
public:
    WebKitBackend();
    ~WebKitBackend() override;

    // Fails when GTK cannot open a display.
    tl::expected<void, std::string> create(AppCore& core, const AppContext& context) override;
    int run(const std::function<void()>& started) override;
    bool deliver_event(std::string_view event, const Json& payload) override;
    bool deliver_event_to(std::string_view label, std::string_view event, const Json& payload) override;
    // A GTK message dialog, modal over the window.
    void show_message_dialog(MessageDialog dialog, DialogDone done) override;
    void exit(int code) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quintavo::framework
