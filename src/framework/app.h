#pragma once
// The desktop framework's application: managed state, the invoke handler,
// plug-ins, the setup hook and event emission, over a backend that owns the
// windows (WebKitGTK) or none (headless).
//
// Calls from the page reach `AppCore::dispatch`, which checks the page's
// permissions, offers plug-in calls ("plugin:<name>|<command>") to their
// plug-in (registered ones first, then the built-in app, event, image, menu,
// path, resources, tray, webview and window plug-ins) and everything else to
// the invoke handler. The program's own commands are taken only from its own
// page (`CallOrigin::local`), whatever the permissions say; without a
// permission check every other caller is refused too. A refused call is
// answered with "Command <name> not allowed by ACL", one nobody handles with
// "command <name> not found".

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "core/events.h"
#include "framework/backend.h"
#include "framework/context.h"
#include "framework/invocation.h"

namespace quintavo::framework {

struct Plugin {
    std::string name;
    // Runs while the application is built, in registration order.
    std::function<void(const AppHandle&)> setup;
    // Handles "plugin:<name>|<command>" calls; returns false when it does not
    // know the command.
    std::function<bool(Invocation&)> command;
};

// "plugin:dialog|ask" -> "ask"; empty for a name without "|".
[[nodiscard]] std::string_view plugin_command(std::string_view name);

using InvokeHandler = std::function<bool(Invocation)>;
using SetupHook = std::function<tl::expected<void, std::string>(const AppHandle&)>;

class AppCore : public EventSink, public std::enable_shared_from_this<AppCore> {
public:
    AppCore(AppContext context, std::unique_ptr<Backend> backend, std::vector<Plugin> plugins,
            std::unordered_map<std::type_index, std::shared_ptr<void>> states, InvokeHandler handler);
    ~AppCore() override;

    // Entry for backends: one call from a page. Runs on the thread that
    // delivers commands; the answer goes through `reply`, exactly once.
    void dispatch(std::string name, Json args, Reply reply, CallOrigin origin);

    bool emit(std::string_view event, const Json& payload) override;

    // The managed state of type T, or null when none was registered.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    void exit(int code);
    [[nodiscard]] const AppContext& context() const { return context_; }
    [[nodiscard]] Backend& backend() { return *backend_; }
    [[nodiscard]] const std::vector<Plugin>& plugins() const { return plugins_; }

private:
    AppContext context_;
    std::unique_ptr<Backend> backend_;
    std::vector<Plugin> plugins_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    InvokeHandler handler_;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core, SetupHook setup);

    [[nodiscard]] AppHandle handle() const { return core_; }

    // Runs the setup hook (once) without entering an event loop: for the
    // in-process headless backend. False when the hook failed.
    bool start();

    // Runs the setup hook and then the backend's event loop on this thread.
    int run();

private:
    std::shared_ptr<AppCore> core_;
    SetupHook setup_;
    std::once_flag started_;
    bool setup_ok_ = true;
};

class Builder {
public:
    Builder& plugin(Plugin plugin);

    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        states_[std::type_index(typeid(T))] = std::move(state);
        return *this;
    }

    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    // Creates the backend's windows from the context. The error is the
    // backend's own text.
    [[nodiscard]] tl::expected<std::unique_ptr<App>, std::string> build(AppContext context,
                                                                        std::unique_ptr<Backend> backend);

private:
    std::vector<Plugin> plugins_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    InvokeHandler handler_;
    SetupHook setup_;
};

}  // namespace quintavo::framework
