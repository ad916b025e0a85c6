/*
 * Opens the program's windows on GTK, fills each with a WebKit web view, and carries calls,
 * answers and events between the pages and the core. `create` sets up GTK, the URI scheme that
 * serves the assets and the windows; `run` then calls `started`, loads the pages and blocks in the
 * main loop until the last window closes or `exit` is called. A page's call arrives as JSON text
 * through `on_script_message` and `on_message` and goes to the core. Its answer returns as a
 * script evaluated in the same view. Window state belongs to the main thread, so answers, events,
 * dialogs and exits are queued there with `post_to_main`, while atomics hold what other threads
 * may read directly.
 */
#include "framework/webkit_backend.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>


#include <fmt/format.h>
#include <sys/random.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/asset_codec.h"

namespace quintavo::framework {
namespace {

// Must match the name the bridge script reads under `window.webkit.messageHandlers`; if the two
// differ, the page has no handler to post to.
constexpr const char* kMessageHandler = "quintavo";

// The framework's bridge, injected first into the main frame of every page
// of the program's origin (and of no other). It builds the one global object
// with `invoke` and `listen`; the page API scripts add their namespaces to
// it. Every message carries the view's token: a frame the bridge was not
// injected into cannot produce one, so the host can tell the program's own
// page in the main frame from anything else that reaches the handler. Ids
// are per page; the host drops answers meant for a page since replaced.
constexpr std::string_view kBridgeScript = R"js((function (token, label) {
  if (window.__QUINTAVO_IPC__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  const post = window.webkit.messageHandlers.quintavo;
  const hooks = Object.freeze({
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    event(name, payload) {
      const byId = listeners.get(name);
      if (!byId) return;
      for (const [id, callback] of Array.from(byId)) {
        try { callback({ event: name, id, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let message;
      try {
        message = JSON.stringify({ token, id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        post.postMessage(message);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  // Registers `callback` in this page; resolves to the function that removes
  // it. `id` picks the listener's id (the page API passes one it announced).
  function listen(event, callback, id) {
    const name = String(event);
    const key = id === undefined ? nextListener++ : id;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(key, callback);
    return Promise.resolve(() => {
      const byId = listeners.get(name);
      if (byId) byId.delete(key);
    });
  }
  function nextListenerId() { return nextListener++; }
  Object.defineProperty(window, '__QUINTAVO_IPC__', { value: hooks });
  const api = {};
  for (const [key, value] of Object.entries({ invoke, listen, nextListenerId, label }))
    Object.defineProperty(api, key, { value, enumerable: true });
  Object.defineProperty(window, 'quintavo', { value: api, enumerable: true });
}))js";

// A JSON text as a JavaScript literal. JSON is valid JavaScript except for
// older engines' treatment of U+2028/U+2029 inside strings; escape those.
std::string js_literal(const Json& value) {
    // Bytes that are not valid UTF-8 become the replacement character instead of making `dump`
    // throw. Other non-ASCII text stays as raw UTF-8, which is why the two separators can be found
    // by their bytes below.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+2028 is the three bytes E2 80 A8 and U+2029 is E2 80 A9. The length test keeps the
        // look-ahead inside the text when an E2 stands near its end.
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Two bytes are skipped here and the loop's own step skips the third, so the whole
            // sequence gives way to one six-character escape.
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Answers a scheme request with a body, a status and an optional Content-Security-Policy; an empty
// `csp` sends no such header. The body moves to the heap because WebKit may read the stream after
// this function has returned.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
            const std::string& mime_type, const std::string& csp) {
    // Taken before the move on the next line, which leaves `body` without its content.
    const gsize size = body.size();
    auto* owned = new std::string(std::move(body));
    // The bytes point into the heap string without copying it. The free function deletes that
    // string when the last reference to the bytes goes.
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // The response takes over `headers`, so they are not released here, unlike the three objects
    // below, whose local references are dropped.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// What `serve_asset` needs for each request. The scheme registration owns it and deletes it
// through its destroy callback, so it does not depend on the lifetime of the context it was copied
// from.
struct AssetSource {
    std::function<std::optional<Asset>(std::string_view)> assets;
    std::optional<std::string> policy;  // the context's Content-Security-Policy for pages
};

// A status outside the three listed gets an empty phrase; the number itself is still sent.
const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "";
    }
}

// True for the bare origin, or the origin followed by a path, query or fragment. Checking the next
// character matters: a plain prefix test would also accept a longer host name, such as the origin
// with ".example" added.
bool is_local(std::string_view uri) {
    if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
    return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/' || uri[kAppOrigin.size()] == '?' ||
           uri[kAppOrigin.size()] == '#';
}

// Turns a request into an asset lookup. An address off the origin or an unknown path gives 404,
// and an asset that cannot be decompressed gives 500 with the reason in the body.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& source = *static_cast<AssetSource*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_local(uri)) {  // the scheme serves the program's origin only
        finish(request, 404, "Not Found", "Not Found", "text/plain", {});
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    // Unescaping returns null for a malformed escape; the path is then looked up as it came. A
    // request for "/my%20page.html" ends up as "my page.html" once the leading slash is removed
    // below.
    if (gchar* unescaped = g_uri_unescape_string(path.c_str(), nullptr)) {
        path = unescaped;
        g_free(unescaped);
    }
    if (!path.empty() && path.front() == '/') path.erase(0, 1);

    // An origin without a path, or with just "/", asks for the empty name; what that stands for is
    // up to the `assets` function. With no function set, each lookup is a 404.
    std::optional<Asset> asset = source.assets ? source.assets(path) : std::nullopt;
    if (!asset) {
        finish(request, 404, "Not Found", "Not Found", "text/plain", {});
        return;
    }
    // Decompressed here because the response is sent without a Content-Encoding header, so the web
    // view expects plain bytes.
    if (asset->brotli) {
        auto plain = decode_brotli(asset->bytes);
        if (!plain) {
            finish(request, 500, "Internal Server Error", fmt::format("cannot decode {}: {}", path, plain.error()),
                   "text/plain", {});
            return;
        }
        asset->bytes = std::move(*plain);
    }
    // The asset's own policy wins. The context's policy fills in for HTML assets that have none,
    // and other types go out without one.
    std::string csp = asset->csp;
    if (csp.empty() && source.policy && asset->mime_type == "text/html") csp = *source.policy;
    finish(request, static_cast<guint>(asset->status), reason_phrase(asset->status), std::move(asset->bytes),
           asset->mime_type, csp);
}

// 128 random bits from the kernel, as hex.
std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // `getrandom` may return fewer bytes than asked for or be interrupted by a signal. Each pass
    // asks for the rest, so the token is never built from a partly filled buffer.
    while (got < sizeof bytes) {
        const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string out;
    // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the 16 bytes always give 32
    // characters.
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Runs `fn` on the main loop's thread, always queued (never inline), so the
// order of answers and events is the order they were handed over.
void post_to_main(std::function<void()> fn) {
    // All calls share one priority, and GLib runs sources of equal priority in the order they were
    // added. The function lives on the heap until the source is destroyed, so it is freed even if
    // the source never runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

// The state behind the backend, held by a shared pointer so that queued work can keep a weak
// reference and do nothing once the backend is gone.
struct WebKitBackend::Impl : std::enable_shared_from_this<Impl> {
    // One window with its web view and script channel. Its address is the data pointer of the
    // signal handlers, so it is neither copied nor moved; `views` stores pointers so that growth
    // leaves the records in place.
    struct View {
        Impl* impl = nullptr;
        std::uint64_t id = 0;
        std::string label;
        std::string url;
        // Not a counted reference: GTK owns the toplevel window until it is destroyed. The web
        // view and content manager below are counted and released in the destructor.
        GtkWidget* window = nullptr;
        WebKitWebView* web_view = nullptr;
        WebKitUserContentManager* content = nullptr;
        std::uint64_t page = 0;  // counts committed loads
        std::string token;       // known only to the bridge in this view's own pages

        View() = default;
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        ~View() {
            if (web_view) g_object_unref(web_view);
            if (content) g_object_unref(content);
        }
    };

    // Not owned. Messages from pages are dispatched through it, so the core must outlive the
    // windows.
    AppCore* core = nullptr;
    // Stays the default id until `create` has opened a display; the destructor reads that as
    // nothing to hand to another thread.
    std::thread::id main_thread;
    WebKitWebContext* web_context = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<std::unique_ptr<View>> views;  // main thread only
    std::uint64_t next_view = 1;
    // Mirrors the number of records in `views`, so that `deliver_event` can test for windows from
    // any thread without touching the vector.
    std::atomic<int> open_views{0};
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};
    // Id of the source that runs `started`, or 0 when none is waiting.
    guint start_source = 0;

    View* find(std::uint64_t id) {
        for (auto& v : views)
            if (v->id == id) return v.get();
        return nullptr;
    }

    // Fire and forget: no callback is given, so a script error or result is not reported back. The
    // length is passed explicitly. Main thread only, like other web view calls.
    static void evaluate(View& view, const std::string& script) {
        webkit_web_view_evaluate_javascript(view.web_view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // Checks one message from a page and hands it to the core. Text that is not a JSON object or
    // has no "id" is dropped, since an answer could not be matched to a call.
    void on_message(View& view, std::string_view text) {
        auto message = parse_json(text);
        if (!message || !message->is_object()) return;  // not from our page API: nobody to answer
        const Json* id = find_member(*message, "id");
        if (!id) return;
        const Json* cmd = find_member(*message, "cmd");
        const Json* args = find_member(*message, "args");
        const Json* token = find_member(*message, "token");
        const char* uri = webkit_web_view_get_uri(view.web_view);
        // Only the bridge in the main frame of our own page knows the token.
        const bool local = token && token->is_string() && *token == view.token && uri && is_local(uri);
        const std::string name = cmd && cmd->is_string() ? cmd->get<std::string>() : std::string();

        Reply reply;
        if (local) {
            std::weak_ptr<Impl> weak = weak_from_this();
            // Copied by value because the answer may come much later, when the view is closed or
            // shows another page. The view is looked up again by id instead of keeping a pointer
            // to it.
            const std::uint64_t view_id = view.id, page = view.page;
            reply = Reply(name, [weak, view_id, page, id = *id](bool ok, Json value) {
                // Built on whichever thread answers; just the evaluation is queued. The `&&` guard
                // makes the script do nothing in a document without the bridge.
                std::string script = fmt::format("window.__QUINTAVO_IPC__&&window.__QUINTAVO_IPC__.reply({},{},{})",
                                                 js_literal(id), ok ? "true" : "false", js_literal(value));
                post_to_main([weak, view_id, page, script = std::move(script)] {
                    auto impl = weak.lock();
                    if (!impl) return;
                    View* target = impl->find(view_id);
                    // Call ids restart at 1 in each page. If page 3 made call 1 and page 4 has
                    // since been committed, the late answer would otherwise settle page 4's own
                    // call 1.
                    if (target && target->page == page) evaluate(*target, script);
                });
            });
        } else {
            // Another frame's ids are not the main page's: its answer goes nowhere.
            reply = Reply(name, [](bool, Json) {});
        }
        // Tested after `reply` is set up, so that a local page gets its promise rejected rather
        // than left pending.
        if (!cmd || !cmd->is_string()) {
            reply.reject("invalid request: missing \"cmd\"");
            return;
        }
        // A foreign call is still dispatched, with `local` false, so the core can tell it apart;
        // its answer goes to the empty reply above. Missing "args" are passed as an empty object.
        CallOrigin origin{view.label, view.label, uri ? uri : "", local};
        core->dispatch(name, args ? *args : Json::object(), std::move(reply), std::move(origin));
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* view = static_cast<View*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The bridge posts strings of JSON; a page may post other values to the handler, and those
        // are ignored.
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        if (!text) return;
        std::string copy(text);
        g_free(text);
        view->impl->on_message(*view, copy);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Counted at commit, when the new document replaces the old one. A load that fails before
        // that leaves the current page's pending answers valid.
        if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<View*>(data)->page;
    }

    // The main frame stays on the program's origin: a document from anywhere
    // else is refused before it replaces the page, and no new window opens
    // on another origin. Frames inside the page may show other origins; they
    // get no bridge and their calls are refused.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Returning TRUE means the decision is made here, FALSE leaves it to WebKit. Responses for
        // subframes and subresources take the FALSE path at once; a main-frame response without an
        // address is ignored like a foreign one.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (uri && is_local(uri)) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Refused for every address, the program's own included, so pages cannot open further
        // windows.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // Runs when a window is destroyed by the user or the desktop. `shutdown` disconnects this
    // handler first, so the two never remove the same record.
    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* view = static_cast<View*>(data);
        Impl* impl = view->impl;
        // The content manager and web view may live on for a while if GTK or WebKit holds
        // references. Their handlers must go before the erase below frees the record they point
        // to.
        g_signal_handlers_disconnect_by_data(view->content, view);
        g_signal_handlers_disconnect_by_data(view->web_view, view);
        std::erase_if(impl->views, [view](const auto& v) { return v.get() == view; });
        // `fetch_sub` returns the count before the subtraction, so 1 means this was the last
        // window, and the main loop ends.
        if (impl->open_views.fetch_sub(1) == 1 && impl->loop && g_main_loop_is_running(impl->loop))
            g_main_loop_quit(impl->loop);
    }

    // Adds a script that runs at document start, in the top frame, on the program's own pages.
    // Scripts run in the order they are added, so the bridge must be added before the page API
    // scripts that build on it.
    void add_script(View& view, std::string_view source) {
        static const gchar* const kOwnPages[] = {"quintavo://localhost/*", nullptr};
        // `source` need not end in a null byte, which the C call requires.
        const std::string text(source);
        WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages,
                                                          nullptr);
        webkit_user_content_manager_add_script(view.content, script);
        webkit_user_script_unref(script);
    }

    // Builds one window from its settings and records it, but loads nothing: `run` does that after
    // `started`. Main thread only.
    void open_window(const WindowConfig& config, const AppContext& context) {
        auto view = std::make_unique<View>();
        view->impl = this;
        view->id = next_view++;
        view->label = config.label;
        view->url = fmt::format("{}/{}", kAppOrigin, config.url);
        view->token = random_token();

        view->content = webkit_user_content_manager_new();
        // Connected before the handler is registered, so that no message can arrive without a
        // receiver.
        g_signal_connect(view->content, fmt::format("script-message-received::{}", kMessageHandler).c_str(),
                         G_CALLBACK(on_script_message), view.get());
        webkit_user_content_manager_register_script_message_handler(view->content, kMessageHandler);
        // The script is a function expression in parentheses; adding "(token,label);" calls it.
        // Passing both values through `js_literal` quotes and escapes them, so a quote in a label
        // cannot break the script.
        add_script(*view, fmt::format("{}({},{});", kBridgeScript, js_literal(Json(view->token)),
                                      js_literal(Json(view->label))));
        if (context.with_global_page_api)
            for (const auto& script : context.page_api_scripts) add_script(*view, script);

        // The context and content manager can be set only while the view is being constructed,
        // hence `g_object_new` with properties.
        view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                      "user-content-manager", view->content, nullptr));
        g_object_ref_sink(view->web_view);  // kept until the view record goes
        g_signal_connect(view->web_view, "load-changed", G_CALLBACK(on_load_changed), view.get());
        g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
        WebKitSettings* settings = webkit_web_view_get_settings(view->web_view);
        if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
        webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
        webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);

        GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        view->window = GTK_WIDGET(window);
        gtk_window_set_title(window, config.title.c_str());
        gtk_window_set_default_size(window, static_cast<gint>(config.width), static_cast<gint>(config.height));
        GdkGeometry geometry{};
        int hints = 0;
        // One given side is enough to set the hint; the other side falls back to 0, which asks for
        // no minimum.
        if (config.min_width || config.min_height) {
            geometry.min_width = static_cast<gint>(config.min_width.value_or(0));
            geometry.min_height = static_cast<gint>(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        // A side without a limit gets 32767. With just a maximum width of 800, the window may grow
        // to 800 by 32767.
        if (config.max_width || config.max_height) {
            geometry.max_width = config.max_width ? static_cast<gint>(*config.max_width) : G_MAXINT16;
            geometry.max_height = config.max_height ? static_cast<gint>(*config.max_height) : G_MAXINT16;
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
        gtk_window_set_resizable(window, config.resizable);
        gtk_window_set_decorated(window, config.decorations);
        gtk_window_set_keep_above(window, config.always_on_top);
        gtk_window_set_keep_below(window, config.always_on_bottom);
        gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
        // An explicit position needs both coordinates. With only one of them it is ignored, and
        // the window is centred if `center` is set.
        if (config.x && config.y) gtk_window_move(window, static_cast<gint>(*config.x), static_cast<gint>(*config.y));
        else if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        if (config.maximized) gtk_window_maximize(window);
        if (config.fullscreen) gtk_window_fullscreen(window);

        if (config.background_color) {
            const Color& c = *config.background_color;
            // GDK wants channels from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
            const GdkRGBA background{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
            webkit_web_view_set_background_color(view->web_view, &background);
            gchar* color = gdk_rgba_to_string(&background);
            // The window gets the same colour as the web view, through a style rule. The
            // provider's local reference is dropped once the style context holds its own.
            const std::string css = fmt::format("window {{ background-color: {}; }}", color);
            g_free(color);
            GtkCssProvider* provider = gtk_css_provider_new();
            gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
            gtk_style_context_add_provider(gtk_widget_get_style_context(view->window), GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(provider);
        }
        // The pixel buffer must be exactly width times height times 4 bytes, since GDK reads it
        // with no length of its own: a 32 by 32 icon needs 4096 bytes, in rows of 128. An icon of
        // another size is left out.
        if (const auto& icon = context.default_window_icon;
            icon && icon->width > 0 && icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
            // The pixels are static data of the program: no copy, nothing to free.
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon->rgba.data()),
                                                         GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                         static_cast<int>(icon->height),
                                                         static_cast<int>(icon->width * 4), nullptr, nullptr);
            gtk_window_set_icon(window, pixbuf);
            g_object_unref(pixbuf);
        }

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->web_view));
        g_signal_connect(view->window, "destroy", G_CALLBACK(on_window_destroyed), view.get());
        // For a window that starts hidden, the web view is still marked visible, so that showing
        // the window later is enough to reveal the page.
        if (config.visible) gtk_widget_show_all(view->window);
        else gtk_widget_show(GTK_WIDGET(view->web_view));
        ++open_views;
        // Moving the pointer leaves the record at the same address, so the data pointers given to
        // the signals above stay valid.
        views.push_back(std::move(view));
    }

    // An unknown label falls back to the first window, so a dialog still gets a parent; null is
    // returned only when no window is left.
    View* find_label(std::string_view label) {
        for (auto& v : views)
            if (v->label == label) return v.get();
        return views.empty() ? nullptr : views.front().get();
    }

    // Main thread only.
    void show_dialog(Backend::MessageDialog dialog, Backend::DialogDone done) {
        View* owner = find_label(dialog.window);
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (dialog.kind == Backend::MessageDialog::Kind::Warning) type = GTK_MESSAGE_WARNING;
        if (dialog.kind == Backend::MessageDialog::Kind::Error) type = GTK_MESSAGE_ERROR;
        // The message is passed as an argument of "%s", so a percent sign in it stays plain text.
        GtkWidget* box = gtk_message_dialog_new(owner ? GTK_WINDOW(owner->window) : nullptr,
                                                static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                            GTK_DIALOG_DESTROY_WITH_PARENT),
                                                type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
        // A button's index is its response id, and the last button is the default. With "No" and
        // "Yes", the answers are 0 and 1, and Enter gives 1.
        for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
            gtk_dialog_add_button(GTK_DIALOG(box), dialog.buttons[i].c_str(), static_cast<gint>(i));
        if (!dialog.buttons.empty())
            gtk_dialog_set_default_response(GTK_DIALOG(box), static_cast<gint>(dialog.buttons.size() - 1));
        auto* pending = new Backend::DialogDone(std::move(done));
        g_signal_connect_data(
            box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                auto* answer = static_cast<Backend::DialogDone*>(data);
                if (*answer) {
                    // The callback is taken out and cleared before it is called. Destroying the
                    // box below runs the cleanup function, which would otherwise answer a second
                    // time with -1.
                    auto call = std::move(*answer);
                    *answer = nullptr;
                    // GTK's own responses are negative, such as the one for closing the box, and
                    // are all reported as -1.
                    call(response >= 0 ? response : -1);
                }
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            pending, [](gpointer data, GClosure*) {
                // Destroyed with its window before any answer (the program ends).
                auto* answer = static_cast<Backend::DialogDone*>(data);
                if (*answer) (*answer)(-1);
                delete answer;
            },
            G_CONNECT_DEFAULT);
        gtk_widget_show_all(box);
    }

    // Main thread only.
    void shutdown() {
        while (!views.empty()) {
            View* view = views.back().get();
            // Disconnected before the window is destroyed: `on_window_destroyed` would erase the
            // record that this loop still uses and then removes itself.
            g_signal_handlers_disconnect_by_data(view->window, view);
            g_signal_handlers_disconnect_by_data(view->content, view);
            g_signal_handlers_disconnect_by_data(view->web_view, view);
            gtk_widget_destroy(view->window);
            views.pop_back();
        }
        // The disconnected handler no longer counts down, so the count is reset here; from now on
        // `deliver_event` returns false.
        open_views = 0;
        if (web_context) g_object_unref(web_context);
        web_context = nullptr;
        if (loop) g_main_loop_unref(loop);
        loop = nullptr;
    }
};

WebKitBackend::WebKitBackend() : impl_(std::make_shared<Impl>()) {}

WebKitBackend::~WebKitBackend() {
    // A default thread id means `create` never got as far as opening a display, so any thread may
    // clean up. The queued path further down holds a strong reference, which keeps the state alive
    // until the main loop reaches it.
    if (impl_->main_thread == std::thread::id() || impl_->main_thread == std::this_thread::get_id()) {
        impl_->shutdown();
        return;
    }
    // The last owner may let go on a worker thread; GTK objects die on the main one.
    post_to_main([impl = impl_] { impl->shutdown(); });
}

// Must run on the thread that will later call `run`, which becomes the main thread. If no display
// opens, it returns before the state is touched: `loop` stays null, `run` returns at once and
// dialogs are refused.
tl::expected<void, std::string> WebKitBackend::create(AppCore& core, const AppContext& context) {
    // The desktop's window search works on X11 windows; under Wayland the
    // window goes through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return tl::make_unexpected(display && *display
                                       ? fmt::format("cannot open the display {} for the window", display)
                                       : std::string("cannot open a display for the window: DISPLAY is not set"));
    }
    impl_->core = &core;
    impl_->main_thread = std::this_thread::get_id();
    impl_->loop = g_main_loop_new(nullptr, FALSE);

    impl_->web_context = webkit_web_context_new();
    // Registered before any window exists, because the windows' views are created on this context
    // and load their pages through the scheme.
    webkit_web_context_register_uri_scheme(
        impl_->web_context, std::string(kAppScheme).c_str(), serve_asset,
        new AssetSource{context.assets, context.content_security_policy},
        [](gpointer p) { delete static_cast<AssetSource*>(p); });
    // Makes the scheme count as secure in WebKit's mixed-content checks.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(impl_->web_context),
                                                          std::string(kAppScheme).c_str());

    // This GTK setting applies to the whole process, so the first window's theme decides for all
    // of them.
    if (!context.windows.empty())
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     context.windows.front().theme == Theme::Dark, nullptr);
    for (const auto& window : context.windows) impl_->open_window(window, context);
    return {};
}

int WebKitBackend::run(const std::function<void()>& started) {
    // Returns without blocking if `create` failed or an exit was already requested, with the code
    // given to `exit` or 0.
    if (!impl_->loop || impl_->exit_requested) return impl_->exit_code.load();
    // Pages start loading only after `started`, so no command comes before it.
    struct Start {
        Impl* impl;
        std::function<void()> started;
    };
    // High priority puts this ahead of work already queued by `post_to_main`, which runs at
    // default priority.
    impl_->start_source = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            auto* start = static_cast<Start*>(p);
            Impl* impl = start->impl;
            // Cleared first, because the source removes itself on return; the cleanup after the
            // loop must not remove an id that is already gone.
            impl->start_source = 0;
            if (start->started) start->started();
            // `started` may itself have called `exit`; the pages are then not loaded, and the quit
            // it queued ends the loop.
            if (!impl->exit_requested)
                for (auto& view : impl->views) webkit_web_view_load_uri(view->web_view, view->url.c_str());
            return G_SOURCE_REMOVE;
        },
        new Start{impl_.get(), started}, [](gpointer p) { delete static_cast<Start*>(p); });
    g_main_loop_run(impl_->loop);
    // `started` refers to the caller's frame: it must not outlive this call.
    if (impl_->start_source) g_source_remove(impl_->start_source);
    impl_->start_source = 0;
    return impl_->exit_code.load();
}

// Sends an event to each window. True means it was queued for at least one open window, not that a
// page listened. The payload is turned into script text before returning, so the caller need not
// keep it.
bool WebKitBackend::deliver_event(std::string_view event, const Json& payload) {
    if (impl_->open_views.load() == 0) return false;
    std::string script = fmt::format("window.__QUINTAVO_IPC__&&window.__QUINTAVO_IPC__.event({},{})",
                                     js_literal(Json(std::string(event))), js_literal(payload));
    post_to_main([weak = std::weak_ptr<Impl>(impl_), script = std::move(script)] {
        if (auto impl = weak.lock())
            for (auto& view : impl->views) Impl::evaluate(*view, script);
    });
    return true;
}

// Like `deliver_event`, but for windows whose label matches exactly. The match is made later on
// the main thread, so an unknown label still returns true and the event is dropped.
bool WebKitBackend::deliver_event_to(std::string_view label, std::string_view event, const Json& payload) {
    if (impl_->open_views.load() == 0) return false;
    std::string script = fmt::format("window.__QUINTAVO_IPC__&&window.__QUINTAVO_IPC__.event({},{})",
                                     js_literal(Json(std::string(event))), js_literal(payload));
    post_to_main([weak = std::weak_ptr<Impl>(impl_), label = std::string(label), script = std::move(script)] {
        if (auto impl = weak.lock())
            for (auto& view : impl->views)
                if (view->label == label) Impl::evaluate(*view, script);
    });
    return true;
}

// Without a main loop, `done` is called at once on the calling thread with an error. Otherwise it
// is called later on the main thread, with an error if the backend has gone by then.
void WebKitBackend::show_message_dialog(MessageDialog dialog, DialogDone done) {
    if (!impl_->loop) {
        done(tl::make_unexpected(std::string("A dialog needs the program's window")));
        return;
    }
    post_to_main([weak = std::weak_ptr<Impl>(impl_), dialog = std::move(dialog), done = std::move(done)]() mutable {
        if (auto impl = weak.lock()) impl->show_dialog(std::move(dialog), std::move(done));
        else done(tl::make_unexpected(std::string("A dialog needs the program's window")));
    });
}

void WebKitBackend::exit(int code) {
    // The code is stored before the flag, so whoever sees the flag set also reads the right code.
    // If `run` has not been called yet, it returns this code immediately.
    impl_->exit_code.store(code);
    impl_->exit_requested.store(true);
    // Queued rather than direct: a quit before the loop runs would be lost.
    post_to_main([weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock(); impl && impl->loop && g_main_loop_is_running(impl->loop))
            g_main_loop_quit(impl->loop);
    });
}

}  // namespace quintavo::framework
