/*
 * Finds top-level X windows and reads or changes their state over the one Xlib connection that
 * Impl holds. Listing, restoring and activating first ask whether a live window manager is
 * present: with one they use its client lists or send it requests, without one they walk the
 * window tree or act on the window directly. A window can vanish between two calls, so property
 * reads and tree queries run inside an ErrorTrap, and a trapped error becomes an empty result or
 * false. The traps share process-wide globals, and each one syncs with the server when it starts
 * and ends.
 */
#include "platform/desktop_windows.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "core/utf8.h"

namespace quintavo::platform {
namespace {

// Xlib reports a vanished window through a process-wide error handler whose
// default ends the process. Errors of our connection are recorded while a
// trap is active; other connections' errors (a toolkit in the same process)
// go to the handler that was there before.
Display* g_trapped_display = nullptr;
// The first error code since the current trap began, or one carried out of an inner trap; 0 means
// none.
int g_trapped_error = 0;
XErrorHandler g_previous_handler = nullptr;
int g_trap_depth = 0;

int trap_errors(Display* display, XErrorEvent* event) {
    if (display == g_trapped_display) {
        if (!g_trapped_error) g_trapped_error = event->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// Traps nest: only the outermost installs and removes the handler, and an
// error seen inside an inner trap also counts for the outer one.
class ErrorTrap {
public:
    // The sync comes before the handler is installed, so errors of earlier requests are not blamed
    // on this trap. The outer code is then set aside and the global cleared, which lets failed()
    // speak only for what follows. Only the outermost trap sets the display, so nested traps must
    // use the same one.
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        if (g_trap_depth++ == 0) {
            g_trapped_display = display_;
            g_trapped_error = 0;
            g_previous_handler = XSetErrorHandler(trap_errors);
        }
        outer_error_ = g_trapped_error;
        g_trapped_error = 0;
    }
    // The sync collects late errors while the handler is still installed. The codes are then
    // merged: outer 3 and inner 0 leave 3, while outer 0 and inner 8 leave 8, which the outer
    // failed() then reports.
    ~ErrorTrap() {
        XSync(display_, False);
        g_trapped_error = g_trapped_error ? g_trapped_error : outer_error_;
        if (--g_trap_depth == 0) {
            XSetErrorHandler(g_previous_handler);
            g_trapped_display = nullptr;
        }
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server's answer to everything sent so far.
    [[nodiscard]] bool failed() {
        XSync(display_, False);
        return g_trapped_error != 0;
    }

private:
    Display* display_;
    int outer_error_ = 0;
};

// Owns one property value in the memory Xlib allocated, released with XFree. Xlib hands out format
// 32 items as C longs, 8 bytes each on 64-bit Linux, so the readers use unsigned long and not a
// 32-bit type. A reader that meets another format gives an empty result.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    std::unique_ptr<unsigned char, int (*)(void*)> data{nullptr, XFree};

    [[nodiscard]] std::vector<unsigned long> longs() const {
        if (format != 32 || !data) return {};
        const auto* values = reinterpret_cast<const unsigned long*>(data.get());
        return {values, values + count};
    }
    [[nodiscard]] std::optional<unsigned long> first_long() const {
        if (format != 32 || !data || count == 0) return std::nullopt;
        return *reinterpret_cast<const unsigned long*>(data.get());
    }
    [[nodiscard]] std::string bytes() const {
        if (format != 8 || !data) return {};
        return {reinterpret_cast<const char*>(data.get()), count};
    }
};

// A Latin-1 byte has the same value as its Unicode code point, so each byte is appended as one:
// 0xE9 is é.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) utf8::append(out, c);
    return out;
}

constexpr long kNormalState = 1;
constexpr long kIconicState = 3;
constexpr long kSourcePager = 2;  // _NET_ACTIVE_WINDOW from a pager: honoured by managers' focus-stealing rules

}  // namespace

struct DesktopWindows::Impl {
    Display* display = nullptr;
    Window root = None;
    Atom wm_state = None, net_wm_name = None, utf8_string = None, net_client_list = None,
         net_client_list_stacking = None, net_supporting_wm_check = None, net_wm_state = None,
         net_wm_state_hidden = None, net_active_window = None;

    // Gives nothing when the window is gone or lacks the property. A property that exists with a
    // type other than the one asked for still gives a value, with its real type and a count of 0,
    // so callers must also cope with empty contents.
    std::optional<Property> property(Window window, Atom name, Atom type = AnyPropertyType) {
        Property p;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        ErrorTrap trap(display);
        // The length counts 32-bit units, so 1L << 20 allows 4 MiB. What lies beyond that is not
        // fetched.
        const int status = XGetWindowProperty(display, window, name, 0, 1L << 20, False, type, &p.type, &p.format,
                                              &p.count, &remaining, &data);
        p.data.reset(data);
        if (trap.failed() || status != Success || p.type == None) return std::nullopt;
        return p;
    }

    // The window manager announces itself through a check window that points
    // at itself; a stale property left by a manager that died does not.
    bool window_manager_present() {
        auto check = property(root, net_supporting_wm_check, XA_WINDOW);
        const auto w = check ? check->first_long() : std::nullopt;
        if (!w) return false;
        // If the root names window 0x400001, that window must hold 0x400001 in the same property.
        // A dead window gives no value here, which counts as no manager.
        auto self = property(*w, net_supporting_wm_check, XA_WINDOW);
        return self && self->first_long() == w;
    }

    bool has_wm_state(Window window) { return property(window, wm_state, wm_state).has_value(); }

    // The client inside a frame: the first window below `frame` that carries
    // WM_STATE, or none.
    std::optional<Window> client_below(Window frame, int depth = 0) {
        // Depths 0 to 4 are searched, so a client is found at most five levels below the frame.
        if (depth > 4) return std::nullopt;
        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        {
            ErrorTrap trap(display);
            if (!XQueryTree(display, frame, &root_return, &parent, &children, &count) || trap.failed()) {
                if (children) XFree(children);
                return std::nullopt;
            }
        }
        std::vector<Window> below(children, children + count);
        if (children) XFree(children);
        // All direct children are tested before any descent, so a client right inside the frame
        // wins over one nested deeper in an earlier sibling.
        for (Window child : below)
            if (has_wm_state(child)) return child;
        for (Window child : below)
            if (auto found = client_below(child, depth + 1)) return found;
        return std::nullopt;
    }

    // Serves the case without a usable client list. A window with WM_STATE counts itself, a frame
    // is replaced by the client inside it, and anything else counts only while it is viewable.
    std::vector<Handle> root_children_top_first() {
        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        {
            ErrorTrap trap(display);
            if (!XQueryTree(display, root, &root_return, &parent, &children, &count) || trap.failed()) {
                if (children) XFree(children);
                return {};
            }
        }
        std::vector<Window> stack(children, children + count);  // bottom first
        if (children) XFree(children);

        std::vector<Handle> result;
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            XWindowAttributes attributes{};
            {
                ErrorTrap trap(display);
                // A window that vanished since the tree was read is skipped, and the rest of the
                // list survives.
                if (!XGetWindowAttributes(display, *it, &attributes) || trap.failed()) continue;
            }
            if (attributes.override_redirect) continue;
            if (has_wm_state(*it)) {
                // Map state is not asked for here: an iconic client is unmapped but must still be
                // found, so that it can be restored.
                result.push_back(*it);
            } else if (auto client = client_below(*it)) {
                result.push_back(*client);
            } else if (attributes.map_state == IsViewable) {
                result.push_back(*it);
            }
        }
        return result;
    }

    // Climbs until the parent is the root, which yields the manager's frame when the client sits
    // inside one. A failed query returns the last window reached, so a vanished window comes back
    // unchanged and the caller's own request on it fails.
    Window top_level_ancestor(Window window) {
        for (int depth = 0; depth < 8; ++depth) {
            Window root_return = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            ErrorTrap trap(display);
            const bool ok = XQueryTree(display, window, &root_return, &parent, &children, &count) && !trap.failed();
            if (children) XFree(children);
            if (!ok || parent == None || parent == root) return window;
            window = parent;
        }
        return window;
    }

    // Climbs from the focus window towards the root, because toolkits may focus a child of their
    // top-level window. It compares the focus and at most seven ancestors. None and PointerRoot
    // are special focus values, not windows, and never match.
    bool is_same_or_inside(Window focus, Window window) {
        for (int depth = 0; depth < 8 && focus != None && focus != PointerRoot; ++depth) {
            if (focus == window) return true;
            Window root_return = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            ErrorTrap trap(display);
            const bool ok = XQueryTree(display, focus, &root_return, &parent, &children, &count) && !trap.failed();
            if (children) XFree(children);
            if (!ok || parent == root) return false;
            focus = parent;
        }
        return false;
    }

    bool focus_is_on(Window window) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return is_same_or_inside(focus, window);
    }

    bool window_manager_reports_active(Window window) {
        auto active = property(root, net_active_window, XA_WINDOW);
        return active && active->first_long() == window;
    }

    // The target goes in the event's window field, while the event itself is sent to the root with
    // the substructure masks, which is how a window manager receives it. The request is only
    // queued: the caller has to flush or sync. Unset data fields stay zero.
    void send_to_root(Window window, Atom message, long d0, long d1 = 0, long d2 = 0) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.display = display;
        event.xclient.window = window;
        event.xclient.message_type = message;
        event.xclient.format = 32;
        event.xclient.data.l[0] = d0;
        event.xclient.data.l[1] = d1;
        event.xclient.data.l[2] = d2;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
};

DesktopWindows::DesktopWindows(std::optional<std::string> display_name) : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(display_name ? display_name->c_str() : nullptr);
    if (!impl_->display) return;
    Display* d = impl_->display;
    impl_->root = DefaultRootWindow(d);
    // False makes the server create a name it does not know yet, so the atoms are valid even if a
    // window manager starts later.
    impl_->wm_state = XInternAtom(d, "WM_STATE", False);
    impl_->net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    impl_->utf8_string = XInternAtom(d, "UTF8_STRING", False);
    impl_->net_client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    impl_->net_client_list_stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    impl_->net_supporting_wm_check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    impl_->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
    impl_->net_wm_state_hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    impl_->net_active_window = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
}

DesktopWindows::~DesktopWindows() {
    if (impl_->display) XCloseDisplay(impl_->display);
}

bool DesktopWindows::connected() const { return impl_->display != nullptr; }

std::vector<DesktopWindows::Handle> DesktopWindows::top_level_windows() {
    if (!impl_->display) return {};
    if (impl_->window_manager_present()) {
        // The stacking list runs bottom to top; the plain list is in mapping order.
        if (auto stacking = impl_->property(impl_->root, impl_->net_client_list_stacking, XA_WINDOW)) {
            auto windows = stacking->longs();
            // Reversed so that a list A, B, C comes out as C, B, A, topmost first.
            return {windows.rbegin(), windows.rend()};
        }
        if (auto clients = impl_->property(impl_->root, impl_->net_client_list, XA_WINDOW)) {
            auto windows = clients->longs();
            return {windows.begin(), windows.end()};
        }
    }
    // Reached without a manager, or when it publishes neither list. A list that exists but is
    // empty has already been returned as empty.
    return impl_->root_children_top_first();
}

std::string DesktopWindows::title(Handle window) {
    if (!impl_->display) return {};
    if (auto name = impl_->property(window, impl_->net_wm_name, impl_->utf8_string)) {
        // An empty or wrongly typed _NET_WM_NAME falls through to WM_NAME.
        if (auto text = name->bytes(); !text.empty()) return text;
    }
    // Any type is accepted, because the type tells which encoding the bytes are in.
    auto name = impl_->property(window, XA_WM_NAME);
    if (!name) return {};
    const std::string raw = name->bytes();
    if (name->type == impl_->utf8_string) return raw;
    if (name->type == XA_STRING) return latin1_to_utf8(raw);
    // Compound text and other encodings: Xlib's converter, else the bytes as they are.
    XTextProperty text{};
    if (!XGetWMName(impl_->display, window, &text)) return raw;
    char** list = nullptr;
    int count = 0;
    std::string result = raw;
    // A positive result counts characters that could not be converted and still comes with a
    // usable list; only negative values are errors. Just the first string of the list is used.
    if (Xutf8TextPropertyToTextList(impl_->display, &text, &list, &count) >= Success && list && count > 0)
        result = list[0];
    if (list) XFreeStringList(list);
    if (text.value) XFree(text.value);
    return result;
}

bool DesktopWindows::is_minimised(Handle window) {
    if (!impl_->display) return false;
    if (auto state = impl_->property(window, impl_->wm_state, impl_->wm_state)) {
        if (state->first_long() == static_cast<unsigned long>(kIconicState)) return true;
    }
    // The hidden atom may stand anywhere among several states, so the whole list is searched. A
    // window that is gone has neither property and counts as not minimised.
    if (auto state = impl_->property(window, impl_->net_wm_state, XA_ATOM)) {
        auto atoms = state->longs();
        if (std::find(atoms.begin(), atoms.end(), impl_->net_wm_state_hidden) != atoms.end()) return true;
    }
    return false;
}

bool DesktopWindows::restore(Handle window) {
    if (!impl_->display) return false;
    const bool managed = impl_->window_manager_present();
    const bool has_state = impl_->has_wm_state(window);
    // Both questions are asked before this trap starts. An inner trap passes its error outwards,
    // so a stale check window would otherwise make the restore of a healthy window look failed.
    ErrorTrap trap(impl_->display);
    if (managed) impl_->send_to_root(window, impl_->net_active_window, kSourcePager, CurrentTime);
    // Mapping an iconic client asks a manager to de-iconify it (ICCCM 4.1.4).
    XMapRaised(impl_->display, window);
    if (!managed && has_state) {
        // Nobody else keeps WM_STATE here: record the normal state the way a
        // manager would, so the window and later searches see it restored.
        const long state[2] = {kNormalState, static_cast<long>(None)};
        // Format 32 data must be passed as C longs, whatever their width. The second item is the
        // icon window, here none.
        XChangeProperty(impl_->display, window, impl_->wm_state, impl_->wm_state, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(state), 2);
    }
    // The sync inside failed() means that the server has processed the requests, not that a
    // manager has finished acting on them.
    return !trap.failed();
}

bool DesktopWindows::raise(Handle window) {
    if (!impl_->display) return false;
    // Stacking order applies among siblings, so the ancestor directly below the root has to be
    // raised; raising a client inside its frame would leave the frame where it is.
    const Window top = impl_->top_level_ancestor(window);
    ErrorTrap trap(impl_->display);
    XRaiseWindow(impl_->display, top);
    return !trap.failed();
}

bool DesktopWindows::activate(Handle window) {
    if (!impl_->display) return false;
    if (impl_->window_manager_present()) {
        impl_->send_to_root(window, impl_->net_active_window, kSourcePager, CurrentTime);
        XFlush(impl_->display);
        // The manager answers asynchronously; give it a short, bounded moment.
        for (int i = 0; i < 5; ++i) {
            // Either sign is enough. Five checks with a 10 ms pause after each limit the pauses to
            // about 50 ms before giving up.
            if (impl_->window_manager_reports_active(window) || impl_->focus_is_on(window)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    {
        ErrorTrap trap(impl_->display);
        XSetInputFocus(impl_->display, window, RevertToParent, CurrentTime);
        if (trap.failed()) return false;  // not viewable, or gone
    }
    // An accepted request is not taken as proof, since another client may have moved the focus in
    // between.
    return impl_->focus_is_on(window);
}

}  // namespace quintavo::platform
