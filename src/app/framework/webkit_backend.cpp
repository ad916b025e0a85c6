#include "app/framework/webkit_backend.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/framework/app.h"

namespace quintavo::framework {
namespace {

constexpr const char* kMessageHandler = "quintavo";

// The page API, injected before the page's own scripts. Ids are per page;
// the host drops answers meant for a page that has since been replaced.
constexpr const char* kBridgeScript = R"js((function () {
  if (window.__QUINTAVO_IPC__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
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
        message = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        window.webkit.messageHandlers.quintavo.postMessage(message);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function listen(event, callback) {
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, callback);
    return Promise.resolve(() => {
      const byId = listeners.get(name);
      if (byId) byId.delete(id);
    });
  }
  Object.defineProperty(window, '__QUINTAVO_IPC__', { value: hooks });
  Object.defineProperty(window, 'quintavo', { value: Object.freeze({ invoke, listen }), enumerable: true });
})();
)js";

// A JSON text as a JavaScript literal. JSON is valid JavaScript except for
// older engines' treatment of U+2028/U+2029 inside strings; escape those.
std::string js_literal(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

tl::expected<std::string, std::string> decode_brotli(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!decoder) return tl::make_unexpected(std::string("out of memory"));
    std::string out;
    auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    std::size_t available_in = compressed.size();
    uint8_t buffer[64 * 1024];
    for (;;) {
        uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                          &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return tl::make_unexpected(std::string("truncated"));
        return tl::make_unexpected(
            std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
}

void finish(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
            const std::string& mime_type, const std::string& csp) {
    const gsize size = body.size();
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

using AssetLookup = std::function<std::optional<Asset>(std::string_view)>;

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<AssetLookup*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (gchar* unescaped = g_uri_unescape_string(path.c_str(), nullptr)) {
        path = unescaped;
        g_free(unescaped);
    }
    while (!path.empty() && path.front() == '/') path.erase(0, 1);

    std::optional<Asset> asset = assets ? assets(path) : std::nullopt;
    if (!asset) {
        finish(request, 404, "Not Found", "Not Found", "text/plain", {});
        return;
    }
    if (asset->brotli) {
        auto plain = decode_brotli(asset->bytes);
        if (!plain) {
            finish(request, 500, "Internal Server Error", fmt::format("cannot decode {}: {}", path, plain.error()),
                   "text/plain", {});
            return;
        }
        asset->bytes = std::move(*plain);
    }
    finish(request, 200, "OK", std::move(asset->bytes), asset->mime_type, asset->csp);
}

// Runs `fn` on the main loop's thread, always queued (never inline), so the
// order of answers and events is the order they were handed over.
void post_to_main(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool is_local(std::string_view uri) {
    if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
    return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/';
}

}  // namespace

struct WebKitBackend::Impl : std::enable_shared_from_this<Impl> {
    struct View {
        Impl* impl = nullptr;
        std::uint64_t id = 0;
        std::string label;
        std::string url;
        GtkWidget* window = nullptr;
        WebKitWebView* web_view = nullptr;
        WebKitUserContentManager* content = nullptr;
        std::uint64_t page = 0;  // counts committed loads

        View() = default;
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        ~View() {
            if (web_view) g_object_unref(web_view);
            if (content) g_object_unref(content);
        }
    };

    AppCore* core = nullptr;
    std::thread::id main_thread;
    WebKitWebContext* web_context = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<std::unique_ptr<View>> views;  // main thread only
    std::uint64_t next_view = 1;
    std::atomic<int> open_views{0};
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};
    guint start_source = 0;

    View* find(std::uint64_t id) {
        for (auto& v : views)
            if (v->id == id) return v.get();
        return nullptr;
    }

    static void evaluate(View& view, const std::string& script) {
        webkit_web_view_evaluate_javascript(view.web_view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    void on_message(View& view, std::string_view text) {
        auto message = parse_json(text);
        if (!message || !message->is_object()) return;  // not from our page API: nobody to answer
        const Json* id = find_member(*message, "id");
        if (!id) return;
        const Json* cmd = find_member(*message, "cmd");
        const Json* args = find_member(*message, "args");

        std::weak_ptr<Impl> weak = weak_from_this();
        const std::uint64_t view_id = view.id, page = view.page;
        const std::string name = cmd && cmd->is_string() ? cmd->get<std::string>() : std::string();
        Reply reply(name, [weak, view_id, page, id = *id](bool ok, Json value) {
            std::string script = fmt::format("window.__QUINTAVO_IPC__&&window.__QUINTAVO_IPC__.reply({},{},{})",
                                             js_literal(id), ok ? "true" : "false", js_literal(value));
            post_to_main([weak, view_id, page, script = std::move(script)] {
                auto impl = weak.lock();
                if (!impl) return;
                View* target = impl->find(view_id);
                if (target && target->page == page) evaluate(*target, script);
            });
        });
        if (!cmd || !cmd->is_string()) {
            reply.reject("invalid request: missing \"cmd\"");
            return;
        }

        const char* uri = webkit_web_view_get_uri(view.web_view);
        CallOrigin origin{view.label, view.label, uri ? uri : "", uri && is_local(uri)};
        core->dispatch(name, args ? *args : Json::object(), std::move(reply), std::move(origin));
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* view = static_cast<View*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        if (!text) return;
        std::string copy(text);
        g_free(text);
        view->impl->on_message(*view, copy);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<View*>(data)->page;
    }

    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* view = static_cast<View*>(data);
        Impl* impl = view->impl;
        g_signal_handlers_disconnect_by_data(view->content, view);
        g_signal_handlers_disconnect_by_data(view->web_view, view);
        std::erase_if(impl->views, [view](const auto& v) { return v.get() == view; });
        if (impl->open_views.fetch_sub(1) == 1 && impl->loop && g_main_loop_is_running(impl->loop))
            g_main_loop_quit(impl->loop);
    }

    void open_window(const WindowConfig& config, const AppContext& context) {
        auto view = std::make_unique<View>();
        view->impl = this;
        view->id = next_view++;
        view->label = config.label;
        view->url = fmt::format("{}/{}", kAppOrigin, config.url);

        view->content = webkit_user_content_manager_new();
        g_signal_connect(view->content, fmt::format("script-message-received::{}", kMessageHandler).c_str(),
                         G_CALLBACK(on_script_message), view.get());
        webkit_user_content_manager_register_script_message_handler(view->content, kMessageHandler);
        WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(view->content, script);
        webkit_user_script_unref(script);

        view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                      "user-content-manager", view->content, nullptr));
        g_object_ref_sink(view->web_view);  // kept until the view record goes
        g_signal_connect(view->web_view, "load-changed", G_CALLBACK(on_load_changed), view.get());

        GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        view->window = GTK_WIDGET(window);
        gtk_window_set_title(window, config.title.c_str());
        gtk_window_set_default_size(window, config.width, config.height);
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(window, config.resizable);
        if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

        GdkRGBA background;
        if (!config.background.empty() && gdk_rgba_parse(&background, config.background.c_str())) {
            webkit_web_view_set_background_color(view->web_view, &background);
            gchar* color = gdk_rgba_to_string(&background);
            const std::string css = fmt::format("window {{ background-color: {}; }}", color);
            g_free(color);
            GtkCssProvider* provider = gtk_css_provider_new();
            gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
            gtk_style_context_add_provider(gtk_widget_get_style_context(view->window), GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(provider);
        }
        if (!context.icon_png.empty()) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(context.icon_png.data()),
                                                    context.icon_png.size(), nullptr) &&
                            gdk_pixbuf_loader_close(loader, nullptr);
            if (GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) gtk_window_set_icon(window, icon);
            g_object_unref(loader);
        }

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->web_view));
        g_signal_connect(view->window, "destroy", G_CALLBACK(on_window_destroyed), view.get());
        gtk_widget_show_all(view->window);
        ++open_views;
        views.push_back(std::move(view));
    }

    // Main thread only.
    void shutdown() {
        while (!views.empty()) {
            View* view = views.back().get();
            g_signal_handlers_disconnect_by_data(view->window, view);
            g_signal_handlers_disconnect_by_data(view->content, view);
            g_signal_handlers_disconnect_by_data(view->web_view, view);
            gtk_widget_destroy(view->window);
            views.pop_back();
        }
        open_views = 0;
        if (web_context) g_object_unref(web_context);
        web_context = nullptr;
        if (loop) g_main_loop_unref(loop);
        loop = nullptr;
    }
};

WebKitBackend::WebKitBackend() : impl_(std::make_shared<Impl>()) {}

WebKitBackend::~WebKitBackend() {
    if (impl_->main_thread == std::thread::id() || impl_->main_thread == std::this_thread::get_id()) {
        impl_->shutdown();
        return;
    }
    // The last owner may let go on a worker thread; GTK objects die on the main one.
    post_to_main([impl = impl_] { impl->shutdown(); });
}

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
    webkit_web_context_register_uri_scheme(
        impl_->web_context, std::string(kAppScheme).c_str(), serve_asset, new AssetLookup(context.assets),
        [](gpointer p) { delete static_cast<AssetLookup*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(impl_->web_context),
                                                          std::string(kAppScheme).c_str());

    if (!context.windows.empty())
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     context.windows.front().theme == "dark", nullptr);
    for (const auto& window : context.windows) impl_->open_window(window, context);
    return {};
}

int WebKitBackend::run(const std::function<void()>& started) {
    if (!impl_->loop || impl_->exit_requested) return impl_->exit_code.load();
    // Pages start loading only after `started`, so no command comes before it.
    struct Start {
        Impl* impl;
        std::function<void()> started;
    };
    impl_->start_source = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            auto* start = static_cast<Start*>(p);
            Impl* impl = start->impl;
            impl->start_source = 0;
            if (start->started) start->started();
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

void WebKitBackend::exit(int code) {
    impl_->exit_code.store(code);
    impl_->exit_requested.store(true);
    // Queued rather than direct: a quit before the loop runs would be lost.
    post_to_main([weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock(); impl && impl->loop && g_main_loop_is_running(impl->loop))
            g_main_loop_quit(impl->loop);
    });
}

}  // namespace quintavo::framework
