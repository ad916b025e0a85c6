// The program's window from the generated context on an X server of the
// test's own: its size and title, the embedded page from the program's
// origin, the page API invoking commands and receiving events, a real GTK
// dialog, and frames and navigations of other origins refused.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/context.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "framework/webkit_backend.h"
#include "platform/desktop_windows.h"
#include "support/temp_home.h"
#include "support/window_search_support.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quintavo::app {
namespace {

using namespace std::chrono_literals;

// A page of another origin on loopback: whatever is asked, one HTML page that
// tries the bridge's handler directly and tells its parent it did.
class RemoteSite {
public:
    // The address is zeroed, so port 0 is bound and the system picks a free one; getsockname then
    // reads back which. If binding or listening fails, no thread starts and port_ stays 0. The
    // thread comes last because serve() uses fd_ from its first step.
    RemoteSite() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The server thread normally sits in accept(). Shutting the socket down makes that call return
    // an error, which ends serve() and lets the join finish. The thread must be joined, as
    // destroying a joinable std::thread terminates the program; it is not joinable when the
    // constructor gave up early.
    ~RemoteSite() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    // The path brings its own leading slash; an empty one gives the bare origin, to which the
    // probe appends '/frame' and '/away'.
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        // Each post has its own try block, so a missing or throwing handler does not keep the
        // second post or the final 'posted' message from being sent. One post guesses a token, the
        // other carries none.
        static constexpr std::string_view kPage =
            "<!doctype html><script>"
            "try { window.webkit.messageHandlers.quintavo.postMessage(JSON.stringify("
            "{ token: 'guess', id: 1, cmd: 'own_command', args: {} })); } catch (e) {}"
            "try { window.webkit.messageHandlers.quintavo.postMessage(JSON.stringify("
            "{ id: 2, cmd: 'plugin:app|version', args: {} })); } catch (e) {}"
            "parent.postMessage('posted', '*');"
            "</script>";
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            // Counted before the reply is sent, and whatever the path, so frame loads and
            // navigations both add to it.
            ++requests_;
            char buffer[4096];
            (void)::recv(client, buffer, sizeof buffer, 0);
            // Content-Length is the size of the page in bytes, and the connection closes after one
            // response. MSG_NOSIGNAL keeps a client that has already hung up from ending the test
            // with SIGPIPE.
            const std::string response = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                kPage.size(), kPage);
            (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Raised on the server thread and read by the test, hence atomic.
    std::atomic<int> requests_{0};
};

// Runs in the page after the framework's scripts; reports what it saw.
constexpr std::string_view kProbe = R"js(
window.addEventListener('load', () => (async () => {
  const q = window.quintavo;
  const out = {
    href: location.href,
    title: document.title,
    loading: document.querySelector('#root .app-loading').textContent.trim(),
    background: getComputedStyle(document.body).backgroundColor,
    size: [innerWidth, innerHeight],
    keys: Object.keys(q),
  };
  out.version = await q.app.getVersion();
  out.echo = await q.core.invoke('echo', { b: 1, a: [true] });
  const events = [];
  await q.event.listen('tick', (e) => events.push(e.payload));
  await q.event.listen('page-said', (e) => events.push(e.payload));
  await q.core.invoke('emit_tick');
  await q.event.emit('page-said', { from: 'page' });
  await new Promise((r) => setTimeout(r, 300));
  out.events = events;
  try { await q.window.getCurrentWindow().close(); } catch (e) { out.close = e; }
  out.answer = await q.dialog.ask('Update is ready! Restart now?', {
    title: 'Restart to Apply Update', kind: 'info', okLabel: 'Restart', cancelLabel: 'Later' });

  // Frames of other origins try the handler directly.
  const posted = new Promise((resolve) => {
    let n = 0;
    window.addEventListener('message', (e) => { if (e.data === 'posted' && ++n === 2) resolve(); });
  });
  const remote = document.createElement('iframe');
  remote.src = REMOTE + '/frame';
  document.body.appendChild(remote);
  const sandboxed = document.createElement('iframe');
  sandboxed.setAttribute('sandbox', 'allow-scripts');
  sandboxed.srcdoc = "<script>window.webkit.messageHandlers.quintavo.postMessage(JSON.stringify(" +
    "{ id: 1, cmd: 'own_command', args: {} })); parent.postMessage('posted', '*');</scr" + "ipt>";
  document.body.appendChild(sandboxed);
  await posted;

  // The main frame does not leave the program's origin.
  location.href = REMOTE + '/away';
  await new Promise((r) => setTimeout(r, 1500));
  out.after = location.href;
  await q.core.invoke('report', out);
})().catch((e) => window.quintavo.core.invoke('report', { crash: String((e && e.stack) || e) })));
)js";

// Shared by the command handler, the dialog timer and the watchdog thread. The mutex guards the
// fields, and `finished` is the condition to wait on, so a notification sent before the wait
// begins is not lost.
struct Seen {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Json report;
    int own_commands = 0;
    std::string dialog;  // title | message | buttons
    // The X id of the program's window; 0 means that none was found.
    unsigned long window = 0;
};

// While the loop runs: answers the first message dialog with its last button.
gboolean answer_dialog(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    // The caller owns the list but not the windows in it, so both ways out free only the list.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        // The program's own window is among the toplevels as well, so anything but a visible
        // message dialog is passed over.
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        GtkWidget* dialog = GTK_WIDGET(w->data);
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        std::string buttons;
        // Labels are collected by response number, not by their place on screen: response 0 is
        // Later and 1 is Restart, giving "[Later][Restart]".
        for (int response = 0; response < 4; ++response)
            if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
                buttons += std::string("[") + gtk_button_get_label(GTK_BUTTON(button)) + "]";
        {
            std::lock_guard lock(seen->mutex);
            seen->dialog = fmt::format("{} | {} | {}", gtk_window_get_title(GTK_WINDOW(dialog)), text ? text : "",
                                       buttons);
        }
        g_free(text);
        g_list_free(windows);
        // Sent after the lock is released, because responding runs the dialog's handlers at once
        // on this thread. Response 1 is the Restart button, which the page receives as `true`.
        gtk_dialog_response(GTK_DIALOG(dialog), 1);
        // Removes the timer, so just one dialog is answered; returning G_SOURCE_CONTINUE instead
        // makes it look again on the next tick.
        return G_SOURCE_REMOVE;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
}

// The returned function keeps a reference to `seen`, which therefore has to outlive the
// application.
framework::InvokeHandler handler(Seen& seen) {
    return [&seen](framework::Invocation call) {
        if (call.name == "echo") {
            call.reply.resolve(call.args);
            return true;
        }
        if (call.name == "emit_tick") {
            // The call is moved into the thread because this handler returns before the thread is
            // done; returning true promises the later reply. The event is emitted before the
            // reply, so the page's tick is sent before its invoke resolves.
            std::thread([call = std::move(call)] {
                call.app->emit("tick", Json{{"n", 1}});
                call.reply.resolve(nullptr);
            }).detach();
            return true;
        }
        // The probe's main page never calls this; only the foreign frames try to, so any count
        // above zero means that one got through.
        if (call.name == "own_command") {
            std::lock_guard lock(seen.mutex);
            ++seen.own_commands;
            call.reply.resolve(nullptr);
            return true;
        }
        if (call.name == "report") {
            {
                std::lock_guard lock(seen.mutex);
                seen.report = call.args;
                // The window is looked up while it is still open, since exit(0) below ends the
                // loop. Its id is stored before `finished` is set, so the watchdog sees both
                // together.
                platform::DesktopWindows desktop;
                for (auto w : desktop.top_level_windows())
                    if (desktop.title(w) == "Quintavo") seen.window = w;
                seen.finished = true;
            }
            seen.done.notify_all();
            call.reply.resolve(nullptr);
            call.app->exit(0);
            return true;
        }
        return false;
    };
}

// The probe does the checking inside the page and sends back one report; the test body mainly
// compares that report with what was seen from outside: the dialog, the X server and the remote
// site.
TEST(ProgramWindow, OpensThePageOfTheProgramWhoseBridgeWorksAndRefusesOtherOrigins) {
    // Set up before any GTK code connects: DISPLAY has to name the private server by the time the
    // backend is built. Without such a server the test is skipped, not failed.
    testing::PrivateDisplay display;
    if (!display.ok()) GTEST_SKIP() << "no private X server: " << display.error();
    ::setenv("DISPLAY", display.name().c_str(), 1);
    testing::TempHome home;
    RemoteSite remote;

    auto context = generate_context();
    // Added at the end of the list, so `window.quintavo` is complete when the probe runs. Dumping
    // the address as JSON yields a quoted string that is also a valid JavaScript literal.
    context.page_api_scripts.push_back(
        fmt::format("const REMOTE = {};\n{}", Json(remote.url("")).dump(), kProbe));
    Seen seen;
    framework::Builder builder;
    builder.plugin(framework::shell_plugin())
        .plugin(framework::dialog_plugin())
        .plugin(framework::updater_plugin())
        .invoke_handler(handler(seen));
    auto built = builder.build(std::move(context), std::make_unique<framework::WebKitBackend>());
    ASSERT_TRUE(built) << built.error();
    auto app = std::move(*built);

    // Size hints as the window manager sees them, read while the window is up.
    XSizeHints hints{};
    long supplied = 0;
    int width = 0, height = 0;
    // The timer fires only while app->run() turns the main loop, which is also when the page can
    // open its dialog.
    g_timeout_add(100, answer_dialog, &seen);
    // run() blocks this thread, so waiting for the report needs another. If none comes within 90
    // seconds the watchdog ends the loop with code 3, which the check on `code` turns into a
    // failure.
    std::thread watchdog([&] {
        std::unique_lock lock(seen.mutex);
        if (!seen.done.wait_for(lock, 90s, [&] { return seen.finished; })) app->handle()->exit(3);
        if (!seen.window) return;
        // A connection of its own, so this thread does not share the one GTK uses on the main
        // thread.
        Display* x = XOpenDisplay(display.name().c_str());
        if (!x) return;
        XGetWMNormalHints(x, seen.window, &hints, &supplied);
        XWindowAttributes attributes{};
        XGetWindowAttributes(x, seen.window, &attributes);
        width = attributes.width;
        height = attributes.height;
        XCloseDisplay(x);
    });
    const int code = app->run();
    // hints, width and height are written by the watchdog, so they may be read only after this
    // join.
    watchdog.join();

    ASSERT_EQ(code, 0) << "the page never reported";
    const Json& r = seen.report;
    // The probe catches its own exceptions and reports them as `crash`; stopping here shows the
    // stack instead of a row of missing fields.
    ASSERT_FALSE(r.contains("crash")) << r.dump();
    EXPECT_EQ(r["href"], "quintavo://localhost/index.html");
    EXPECT_EQ(r["title"], "Trading Platform");
    EXPECT_EQ(r["loading"], "Initializing Quintavo...");
    EXPECT_EQ(r["background"], "rgb(30, 30, 30)");  // the window's own background colour
    EXPECT_EQ(r["size"].dump(), "[1280,800]");
    // The same 19 names in the same order as with the recording bridge, this time from the real
    // one.
    EXPECT_EQ(r["keys"].dump(),
              R"(["invoke","listen","nextListenerId","label","app","core","dpi","event","image","menu","mocks","path","tray","webview","webviewWindow","window","dialog","shell","updater"])");
    EXPECT_EQ(r["version"], "0.1.33");
    EXPECT_EQ(r["echo"].dump(), R"({"b":1,"a":[true]})");
    // The probe awaits emit_tick before it emits its own event, so the tick must come first.
    EXPECT_EQ(r["events"].dump(), R"([{"n":1},{"from":"page"}])");
    EXPECT_EQ(r["close"], "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(r["answer"], true);
    EXPECT_EQ(seen.dialog, "Restart to Apply Update | Update is ready! Restart now? | [Later][Restart]");
    // Covers the remote frame's guess with a made-up token and the sandboxed frame's post without
    // one; both name own_command.
    EXPECT_EQ(seen.own_commands, 0);  // neither frame reached the program's commands
    // Read 1.5 seconds after the page tried to leave. That the script could still report also
    // shows that its document was not replaced.
    EXPECT_EQ(r["after"], "quintavo://localhost/index.html");
    EXPECT_GE(remote.requests(), 2);  // the frame, and the refused navigation

    ASSERT_NE(seen.window, 0u) << "no window titled Quintavo";
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    // The flags tell which fields of the hints are meaningful, so the minimum size counts only
    // with PMinSize set, and an absent PMaxSize means that no maximum was given.
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 800);
    EXPECT_EQ(hints.min_height, 600);
    EXPECT_FALSE(hints.flags & PMaxSize);  // no upper limit
}

}  // namespace
}  // namespace quintavo::app
