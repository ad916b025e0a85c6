/*
 * Carries a call from the page through the permission checks to a plug-in or the invoke handler,
 * and sees that it gets an answer. Builder collects the parts and moves them into an AppCore,
 * which App then starts and runs over the backend. Copies of one Reply share a state in which the
 * first answer wins. The backend is created and the plug-ins are set up during build; the setup
 * hook waits for start or run.
 */
#include "framework/app.h"

#include <fmt/format.h>

#include "core/log.h"
#include "framework/core_plugins.h"

namespace quintavo::framework {

// ---- Reply -----------------------------------------------------------------

struct Reply::State {
    std::string command;
    Deliver deliver;
    std::atomic<bool> answered{false};

    // Runs when the last copy of the Reply goes away, so a handler that drops its reply still ends
    // the call with an error.
    ~State() {
        if (!answered.exchange(true) && deliver)
            deliver(false, Json(fmt::format("command {} ended without an answer", command)));
    }
};

Reply::Reply(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->deliver = std::move(deliver);
}

void Reply::resolve(Json value) const {
    // exchange sets the flag and returns its old value in one step, so of two threads answering at
    // once just one delivers, and later answers do nothing.
    if (state_ && !state_->answered.exchange(true) && state_->deliver) state_->deliver(true, std::move(value));
}

void Reply::reject(std::string error) const {
    if (state_ && !state_->answered.exchange(true) && state_->deliver) state_->deliver(false, Json(std::move(error)));
}

// Turns true when an answer is claimed, which can be just before deliver has run. A Reply without
// state counts as unanswered.
bool Reply::answered() const { return state_ && state_->answered.load(); }

// ---- plug-ins and backends -------------------------------------------------

std::string_view plugin_command(std::string_view name) {
    // The result points into the characters of name, which must outlive it. The first bar splits,
    // so a|b|c gives b|c.
    const auto bar = name.find('|');
    return bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
}

void Backend::show_message_dialog(MessageDialog, DialogDone done) {
    // done runs before this call returns, so callers must be ready for that.
    done(tl::make_unexpected(std::string("A dialog needs the program's window")));
}

// ---- AppCore ---------------------------------------------------------------

AppCore::AppCore(AppContext context, std::unique_ptr<Backend> backend, std::vector<Plugin> plugins,
                 std::unordered_map<std::type_index, std::shared_ptr<void>> states, InvokeHandler handler)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      plugins_(std::move(plugins)),
      states_(std::move(states)),
      handler_(std::move(handler)) {}

AppCore::~AppCore() = default;

void AppCore::dispatch(std::string name, Json args, Reply reply, CallOrigin origin) {
    constexpr std::string_view kPluginPrefix = "plugin:";
    const bool plugin_call = std::string_view(name).substr(0, kPluginPrefix.size()) == kPluginPrefix;
    // The program's own commands serve its own page only; a frame of another
    // origin never reaches them, whatever the permissions grant.
    if (!origin.local && !plugin_call) {
        reply.reject(not_allowed_by_acl(name));
        return;
    }
    // A permission check, when present, decides for local and foreign callers alike and supplies
    // the refusal text; without one, only local calls go on.
    if (context_.permissions) {
        if (auto refused = context_.permissions(origin, name)) {
            reply.reject(std::move(*refused));
            return;
        }
    } else if (!origin.local) {
        reply.reject(not_allowed_by_acl(name));
        return;
    }
    if (plugin_call) {
        const auto bar = name.find('|');
        // For plugin:dialog|ask the bar is at 13 and the prefix is 7 long, so substr(7, 6) gives
        // dialog.
        const std::string plugin =
            bar == std::string::npos ? std::string() : name.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
        // name and reply are copied because the not-found answer below still needs them.
        // shared_from_this() requires a core held by a shared_ptr, as build() makes it.
        Invocation call{name, std::move(args), reply, shared_from_this(), std::move(origin)};
        for (const auto& p : plugins_) {
            // Plug-ins without a command handler are passed over. If the first match returns
            // false, the search stops and the built-in plug-ins are tried, not a later one of the
            // same name.
            if (p.name != plugin || !p.command) continue;
            if (p.command(call)) return;
            break;
        }
        if (bar != std::string::npos && handle_core_plugin(*this, plugin, call)) return;
        reply.reject(fmt::format("command {} not found", name));
        return;
    }
    Invocation call{name, std::move(args), reply, shared_from_this(), std::move(origin)};
    // The handler takes the call by value, so the rejection goes through the local reply; it has
    // no effect if the handler has already answered.
    if (!handler_ || !handler_(std::move(call))) reply.reject(fmt::format("command {} not found", name));
}

bool AppCore::emit(std::string_view event, const Json& payload) { return backend_->deliver_event(event, payload); }

void AppCore::exit(int code) { backend_->exit(code); }

// ---- App -------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core, SetupHook setup) : core_(std::move(core)), setup_(std::move(setup)) {}

bool App::start() {
    // Later calls skip the hook and return the stored result. A hook that throws leaves the flag
    // unset, so the next start() runs it again.
    std::call_once(started_, [&] {
        if (!setup_) return;
        auto result = setup_(core_);
        if (!result) {
            log_error_line(fmt::format("error while running the setup hook: {}", result.error()));
            setup_ok_ = false;
        }
    });
    return setup_ok_;
}

int App::run() {
    int failed = 0;
    const int code = core_->backend().run([&] {
        if (!start()) {
            // Kept apart from the backend's result, so run() returns 101 after a failed hook
            // whatever code the loop ends with.
            failed = 101;
            core_->exit(101);
        }
    });
    return failed ? failed : code;
}

// ---- Builder ---------------------------------------------------------------

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

tl::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context, std::unique_ptr<Backend> backend) {
    Backend& b = *backend;
    // The collected parts are moved out, so a Builder serves one build. b stays valid because
    // moving the pointer does not move the Backend itself.
    auto core = std::make_shared<AppCore>(std::move(context), std::move(backend), std::move(plugins_),
                                          std::move(states_), std::move(handler_));
    if (auto created = b.create(*core, core->context()); !created) return tl::make_unexpected(created.error());
    // Reached only once the backend has been created, so plug-in setup can rely on that; the setup
    // hook has not run yet.
    for (const auto& p : core->plugins())
        if (p.setup) p.setup(core);
    return std::make_unique<App>(std::move(core), std::move(setup_));
}

}  // namespace quintavo::framework
