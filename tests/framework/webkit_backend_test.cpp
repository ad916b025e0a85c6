// The windowed backend end to end: a real web view loads a page from the
// embedded assets and talks to the host through the page API.

#include "framework/webkit_backend.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "framework/app.h"
#include "platform/desktop_windows.h"
#include "support/temp_home.h"

namespace quintavo::framework {
namespace {

using namespace std::chrono_literals;

std::string brotli(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// The inline script must be refused by the page's Content-Security-Policy;
// app.js, from the page's own origin, runs.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Bridge</title>
<script>window.quintavo.invoke('inline_ran', {});</script>
<script src="app.js"></script>
</head><body></body></html>)html";

constexpr const char* kScript = R"js((async () => {
  const events = [];
  const unlisten = await window.quintavo.listen('tick', (e) => events.push(e));
  const value = await window.quintavo.invoke('echo', { z: 1, a: [true, null], m: { y: 'é\u2028', b: 2 } });
  // Text cut in the middle of an emoji: JSON.stringify writes a lone surrogate escape.
  const cut = await window.quintavo.invoke('echo', { t: 'ab\ud83d' });
  let error = null;
  try { await window.quintavo.invoke('fail'); } catch (e) { error = e; }
  let missing = null;
  try { await window.quintavo.invoke('no_such_command', {}); } catch (e) { missing = e; }
  await window.quintavo.invoke('emit', {});
  unlisten();
  await window.quintavo.invoke('emit', {});
  const status = (await fetch('/missing.txt')).status;
  await window.quintavo.invoke('report', { value, cut, error, missing, events, status });
})().catch((e) => window.quintavo.invoke('report', { crash: String((e && e.stack) || e) }));
)js";

AppContext bridge_context() {
    AppContext context;
    WindowConfig window;
    window.title = "Bridge test";  // no search term in it: other tests search this display
    window.width = 400;
    window.height = 300;
    window.min_width = 200;
    window.min_height = 150;
    context.windows.push_back(window);
    context.assets = [page = brotli(kPage)](std::string_view path) -> std::optional<Asset> {
        if (path == "index.html") return Asset{"text/html", page, true, "default-src 'self'; script-src 'self'"};
        if (path == "app.js") return Asset{"text/javascript", kScript, false, ""};
        return std::nullopt;
    };
    return context;
}

struct Observed {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool inline_ran = false;
    Json report;
    CallOrigin origin;
    std::vector<std::string> desktop_titles;  // while the page was up
};

InvokeHandler bridge_handler(Observed& seen) {
    return [&seen](Invocation call) {
        if (call.name == "echo") {
            std::thread([call = std::move(call)] { call.reply.resolve(call.args); }).detach();
            return true;
        }
        if (call.name == "fail") {
            call.reply.reject("Failed to do it: because");
            return true;
        }
        if (call.name == "emit") {
            std::thread([call = std::move(call)] {
                call.app->emit("tick", Json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", "</script>\u2029"}}}});
                call.reply.resolve(nullptr);
            }).detach();
            return true;
        }
        if (call.name == "inline_ran") {
            std::lock_guard lock(seen.mutex);
            seen.inline_ran = true;
            call.reply.resolve(nullptr);
            return true;
        }
        if (call.name == "report") {
            {
                std::lock_guard lock(seen.mutex);
                seen.report = call.args;
                seen.origin = call.origin;
                platform::DesktopWindows desktop;
                for (auto window : desktop.top_level_windows()) seen.desktop_titles.push_back(desktop.title(window));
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

TEST(WebKitBackend, APageCallsCommandsAndReceivesRepliesErrorsAndEvents) {
    testing::TempHome home;
    Observed seen;
    Builder builder;
    builder.invoke_handler(bridge_handler(seen));
    auto built = builder.build(bridge_context(), std::make_unique<WebKitBackend>());
    if (!built) GTEST_SKIP() << "no display for the window: " << built.error();
    auto app = std::move(*built);

    std::thread watchdog([&] {
        std::unique_lock lock(seen.mutex);
        if (!seen.done.wait_for(lock, 60s, [&] { return seen.finished; })) app->handle()->exit(3);
    });
    const int code = app->run();
    watchdog.join();

    ASSERT_EQ(code, 0) << "the page never reported";
    ASSERT_FALSE(seen.report.contains("crash")) << seen.report.dump();
    EXPECT_EQ(seen.report.at("value").dump(), "{\"z\":1,\"a\":[true,null],\"m\":{\"y\":\"é\u2028\",\"b\":2}}");
    EXPECT_EQ(seen.report.at("cut").dump(), "{\"t\":\"ab\uFFFD\"}");
    EXPECT_EQ(seen.report.at("error"), "Failed to do it: because");
    EXPECT_EQ(seen.report.at("missing"), "command no_such_command not found");
    // One event: the second came after the listener was removed.
    EXPECT_EQ(seen.report.at("events").dump(),
              "[{\"event\":\"tick\",\"id\":1,\"payload\":{\"zeta\":1,\"alpha\":{\"b\":2,\"a\":\"</script>\u2029\"}}}]");
    EXPECT_EQ(seen.report.at("status"), 404);
    EXPECT_FALSE(seen.inline_ran);
    EXPECT_EQ(seen.origin.window, "main");
    EXPECT_EQ(seen.origin.webview, "main");
    EXPECT_EQ(seen.origin.url, "quintavo://localhost/index.html");
    EXPECT_TRUE(seen.origin.local);
    EXPECT_NE(std::find(seen.desktop_titles.begin(), seen.desktop_titles.end(), "Bridge test"),
              seen.desktop_titles.end())
        << ::testing::PrintToString(seen.desktop_titles);
}

TEST(WebKitBackend, WithoutADisplayTheBuildFailsWithAClearText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: GTK is initialised once per process
    EXPECT_EXIT(
        {
            setenv("DISPLAY", ":999999", 1);
            unsetenv("WAYLAND_DISPLAY");
            auto built = Builder().build(AppContext{}, std::make_unique<WebKitBackend>());
            std::fprintf(stderr, "%s\n", built ? "built" : built.error().c_str());
            std::exit(built ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "cannot open the display :999999 for the window");
}

}  // namespace
}  // namespace quintavo::framework
