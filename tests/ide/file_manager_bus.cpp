/*
 * Runs a private dbus-daemon and, on a second thread, a small service that stores the URIs sent to
 * ShowItems. start writes the daemon's config, reads the address it prints, launches the service
 * thread and blocks until that thread reports whether it got the name. The handler appends to
 * items under the mutex and wakes wait_for_items on the caller's thread. Destruction quits the
 * loop, joins the thread and then stops the daemon.
 */
#include "file_manager_bus.h"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

namespace quintavo::ide::testing {
namespace {

// The argument types here, as and s, must stay in step with the format string the handler unpacks.
constexpr const char* kInterface = R"xml(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)xml";

// The socket sits inside folder: /tmp/t gives unix:path=/tmp/t/bus. The allow own rule is what
// lets the service claim its name.
std::string bus_config(const std::filesystem::path& folder) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path=" +
           (folder / "bus").string() +
           "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
}

}  // namespace

// Shared by two threads. Only items needs the mutex: address, context and loop are set before the
// thread starts and stay unchanged until it is joined.
struct FileManagerBus::State {
    GPid daemon = 0;
    std::string address;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;

    // On the service's thread: connects, owns the name, serves until quit.
    void serve(std::promise<bool>& ready) {
        // GDBus delivers method calls in the context that is thread-default at registration, so
        // this push has to come first; otherwise the loop would not see them.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kInterface, nullptr) : nullptr;
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto& state = *static_cast<State*>(self);
                const gchar** uris = nullptr;
                const gchar* startup = nullptr;
                // The ^a&s form allocates only the array, while the strings still belong to
                // parameters. Hence g_free below rather than g_strfreev, and a copy of each string
                // into items.
                g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
                {
                    std::lock_guard lock(state.mutex);
                    for (auto u = uris; u && *u; ++u) state.items.emplace_back(*u);
                }
                g_free(uris);
                state.changed.notify_all();
                // ShowItems has no out arguments, so the reply is empty. It goes out after the
                // items are stored, so a client that has its reply can rely on them being there.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        bool owned = false;
        // The object is registered before the name is requested, so whoever sees the name owned
        // also finds the object.
        if (node && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr) > 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) {
                guint32 code = 0;
                g_variant_get(reply, "(u)", &code);
                owned = code == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        // Reached on success and failure alike, since start blocks on this result. On false the
        // loop is skipped and the cleanup follows directly.
        ready.set_value(owned);
        if (owned) g_main_loop_run(loop);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(context);
    }
};

std::unique_ptr<FileManagerBus> FileManagerBus::start(const std::filesystem::path& folder) {
    gchar* program = g_find_program_in_path("dbus-daemon");
    if (!program) return nullptr;
    std::filesystem::create_directories(folder);
    const auto config = folder / "bus.conf";
    // The temporary stream closes at the end of this statement, so the config is on disk before
    // the daemon starts.
    std::ofstream(config) << bus_config(folder);

    auto state = std::make_unique<State>();
    const std::string config_arg = "--config-file=" + config.string();
    // With --nofork the daemon stays the direct child, so the pid stored below is the one to
    // signal and wait for.
    gchar* argv[] = {program, const_cast<gchar*>(config_arg.c_str()), const_cast<gchar*>("--nofork"),
                     const_cast<gchar*>("--print-address=1"), nullptr};
    gint out = -1;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL);
    const gboolean spawned = g_spawn_async_with_pipes(nullptr, argv, nullptr, flags, nullptr, nullptr, &state->daemon,
                                                      nullptr, &out, nullptr, nullptr);
    g_free(program);
    if (!spawned) return nullptr;
    // The daemon prints its address once it listens.
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') state->address += c;
    ::close(out);

    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    std::promise<bool> ready;
    auto owned = ready.get_future();
    State* raw = state.get();
    state->thread = std::thread([raw, &ready] { raw->serve(ready); });
    // Moving the pointer does not move the State, so raw stays valid in the thread.
    auto bus = std::unique_ptr<FileManagerBus>(new FileManagerBus(std::move(state)));
    // Returning null destroys bus, which still joins the thread and stops the daemon.
    if (!owned.get()) return nullptr;
    return bus;
}

FileManagerBus::FileManagerBus(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileManagerBus::~FileManagerBus() {
    // Dispatched by the running loop itself, even if it has only just begun.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop, nullptr);
    g_source_attach(quit, state_->context);
    g_source_unref(quit);
    // serve uses the context up to its last line and closes its connection to the daemon, so the
    // join precedes both the unrefs and the kill.
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
    if (state_->daemon > 0) {
        ::kill(state_->daemon, SIGTERM);
        ::waitpid(state_->daemon, nullptr, 0);
        g_spawn_close_pid(state_->daemon);
    }
}

const std::string& FileManagerBus::address() const { return state_->address; }

std::vector<std::string> FileManagerBus::wait_for_items(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // Items that came earlier count too, as the condition is tested before waiting. On timeout the
    // list may be short: asking for 2 when 1 arrived returns that 1.
    state_->changed.wait_for(lock, limit, [&] { return state_->items.size() >= count; });
    return state_->items;
}

}  // namespace quintavo::ide::testing
