// A running instance for the window-search tests: opens one GTK window per
// title argument (the last on top, with the focus), optionally minimises the
// first, and reports on standard output what its windows go through:
//   window <xid> <title>     once per window
//   ready                    all windows shown (and the first minimised)
//   focus <title>            the window received the input focus
//   iconified <title> / restored <title>
// Ends when standard input closes.
//
//   quintavo_window_peer [--minimise] TITLE...

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

struct Peer {
    std::vector<GtkWidget*> windows;
    bool minimise = false;
    int mapped = 0;
    bool ready = false;
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* title_of(GtkWidget* window) { return gtk_window_get_title(GTK_WINDOW(window)); }

// What a window manager does on iconify (ICCCM 4.1.4): unmap the client and
// record IconicState. With a manager running, ask it instead.
void minimise(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    GdkScreen* screen = gdk_window_get_screen(gdk_window);
    if (gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"))) {
        gtk_window_iconify(GTK_WINDOW(window));
        return;
    }
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    const Window xid = GDK_WINDOW_XID(gdk_window);
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    const long state[2] = {3 /* IconicState */, 0};
    XChangeProperty(display, xid, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XUnmapWindow(display, xid);
    XSync(display, False);
}

gboolean on_state(GtkWidget* window, GdkEventWindowState* event, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
        const bool iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        say(std::string(iconified ? "iconified " : "restored ") + title_of(window));
        if (iconified && peer->minimise && window == peer->windows.front() && !peer->ready) {
            peer->ready = true;
            say("ready");
        }
    }
    return FALSE;
}

gboolean on_focus(GtkWidget* window, GdkEvent*, gpointer) {
    say(std::string("focus ") + title_of(window));
    return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    if (peer->ready || ++peer->mapped != static_cast<int>(peer->windows.size())) return FALSE;
    for (GtkWidget* w : peer->windows)
        say("window " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(w))) + " " + title_of(w));
    gtk_window_present(GTK_WINDOW(peer->windows.back()));
    if (peer->minimise) {
        minimise(peer->windows.front());  // "ready" once the toolkit has seen it iconified
    } else {
        peer->ready = true;
        say("ready");
    }
    (void)window;
    return FALSE;
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer) {
    char buffer[256];
    if (read(0, buffer, sizeof buffer) <= 0) gtk_main_quit();
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("cannot open the display\n", stderr);
        return 2;
    }
    Peer peer;
    std::vector<std::string> titles;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--minimise") == 0) peer.minimise = true;
        else titles.emplace_back(argv[i]);
    }
    if (titles.empty()) return 2;

    for (const auto& title : titles) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
        g_signal_connect(window, "map-event", G_CALLBACK(on_map), &peer);
        g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), &peer);
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), &peer);
        peer.windows.push_back(window);
    }
    for (GtkWidget* window : peer.windows) gtk_widget_show_all(window);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
    gtk_main();
    return 0;
}
