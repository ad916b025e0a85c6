// The page API scripts, run in a bare JavaScript context over a stand-in for
// the bridge that records each call instead of sending it.
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include "app/config/asset_table.h"

namespace quintavo::config {
namespace {

// Records invoke(cmd, args) as JSON texts, synchronously.
constexpr const char* kRecordingBridge = R"js(
  var calls = [];
  window.quintavo = {};
  Object.defineProperty(window.quintavo, 'invoke', { enumerable: true, value: function (cmd, args) {
    calls.push(JSON.stringify([cmd, args]));
    return Promise.resolve(null);
  }});
  Object.defineProperty(window.quintavo, 'listen', { enumerable: true, value: function () {
    return Promise.resolve(function () {});
  }});
  Object.defineProperty(window.quintavo, 'nextListenerId', { enumerable: true, value: function () { return 1; } });
  Object.defineProperty(window.quintavo, 'label', { enumerable: true, value: 'main' });
)js";

// Each test gets its own fixture object and so a fresh JavaScript context: globals such as
// `calls`, or an installed bridge, never carry over from one test to the next.
class PageScripts : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = jsc_context_new();
        // A bare context has no `window`. Making it an alias of the global object lets a property
        // set as `window.quintavo` also be read as plain `quintavo`, as the call table further
        // down does.
        run("var window = globalThis;");
    }
    void TearDown() override { g_object_unref(context_); }

    // The value of `code` as text; an exception fails the test.
    std::string run(std::string_view code) {
        // The length is passed explicitly because a string_view need not end in a null character.
        JSCValue* value = jsc_context_evaluate(context_, code.data(), static_cast<gssize>(code.size()));
        // The exception stays on the context until it is cleared; without the clearing, every
        // later run() would report it again. The failure is non-fatal, so the caller still gets a
        // text back.
        if (JSCException* e = jsc_context_get_exception(context_)) {
            ADD_FAILURE() << jsc_exception_get_message(e);
            jsc_context_clear_exception(context_);
        }
        // Both the text and the value belong to the caller here, hence the g_free and the unref
        // after the copy into `out`.
        gchar* text = jsc_value_to_string(value);
        std::string out = text ? text : "";
        g_free(text);
        g_object_unref(value);
        return out;
    }

    // Runs the scripts in the order given, by index: 0 is the core, 1 to 3 are the dialog, shell
    // and updater plug-ins. The tests use the order to show what a script does when its
    // predecessor is absent.
    void run_scripts(std::initializer_list<std::size_t> which) {
        const auto scripts = page_api_scripts();
        for (auto i : which) run(scripts[i]);
    }

    JSCContext* context_ = nullptr;
};

// run() reports exceptions as failures, so this also shows that the scripts leave quietly, not by
// throwing, when `window.quintavo` is undefined.
TEST_F(PageScripts, APlugInScriptWithoutTheGlobalObjectDoesNothing) {
    // Fatal, because the indices below would reach past the end of a shorter list.
    ASSERT_EQ(page_api_scripts().size(), 4u);
    run_scripts({1, 2, 3});
    EXPECT_EQ(run("typeof window.quintavo"), "undefined");
    run_scripts({0});  // nor the core without the bridge
    EXPECT_EQ(run("typeof window.quintavo"), "undefined");
}

TEST_F(PageScripts, TheCoreAddsTwelveNamespacesAndThePlugInsOneReadOnlyPropertyEach) {
    run(kRecordingBridge);
    run_scripts({0, 1, 2, 3});
    // Object.keys lists names in the order they were created, so this pins the order as well as
    // the set: 4 from the bridge, 12 from the core, 3 from the plug-ins, 19 in all. The bridge's
    // own four show up because they are defined as enumerable.
    EXPECT_EQ(run("Object.keys(window.quintavo).join(',')"),
              "invoke,listen,nextListenerId,label,app,core,dpi,event,image,menu,mocks,path,tray,webview,"
              "webviewWindow,window,dialog,shell,updater");
    EXPECT_EQ(run("['dialog','shell','updater','window'].map(k => "
                  "Object.getOwnPropertyDescriptor(window.quintavo, k).writable).join(',')"),
              "false,false,false,false");
    // Script 1 finds its property already there. A redefinition that threw would fail inside
    // run(), and an extra property would raise the count above 19.
    run_scripts({1});  // a second injection changes nothing
    EXPECT_EQ(run("Object.keys(window.quintavo).length"), "19");
}

TEST_F(PageScripts, PageFunctionsCallTheirFrameworkCommands) {
    run(kRecordingBridge);
    run_scripts({0, 1, 2, 3});
    // `call` is evaluated in the page; `sent` is the exact JSON text the bridge must have recorded
    // for it.
    struct Case {
        const char* call;
        const char* sent;
    };
    // The texts are compared whole, so argument order counts. A missing option must leave no key:
    // message('Done') sends only `message`. Some calls reshape their input: confirm's plain string
    // becomes `title`, okLabel becomes `yesButtonLabel`, and emitTo's 'main' becomes a target of
    // kind AnyLabel.
    const Case cases[] = {
        {"quintavo.dialog.ask('Update is ready! Restart now?', { title: 'Restart to Apply Update', kind: 'info', "
         "okLabel: 'Restart', cancelLabel: 'Later' })",
         R"(["plugin:dialog|ask",{"message":"Update is ready! Restart now?","title":"Restart to Apply Update","kind":"info","yesButtonLabel":"Restart","noButtonLabel":"Later"}])"},
        {"quintavo.dialog.confirm('Sure?', 'Title')", R"(["plugin:dialog|confirm",{"message":"Sure?","title":"Title"}])"},
        {"quintavo.dialog.message('Done')", R"(["plugin:dialog|message",{"message":"Done"}])"},
        {"quintavo.shell.open('https://example.com/')", R"(["plugin:shell|open",{"path":"https://example.com/"}])"},
        {"quintavo.shell.Command.create('ls', ['-l']).execute()",
         R"(["plugin:shell|execute",{"program":"ls","args":["-l"],"options":{}}])"},
        {"quintavo.updater.check()", R"(["plugin:updater|check",{}])"},
        {"new quintavo.updater.Update({ rid: 3 }).close()", R"(["plugin:resources|close",{"rid":3}])"},
        {"quintavo.app.getVersion()", R"(["plugin:app|version",{}])"},
        {"quintavo.window.getCurrentWindow().title()", R"(["plugin:window|title",{"label":"main"}])"},
        {"quintavo.window.getCurrentWindow().setTitle('x')", R"(["plugin:window|set_title",{"label":"main","value":"x"}])"},
        {"quintavo.webview.getCurrentWebview().size()", R"(["plugin:webview|webview_size",{"label":"main"}])"},
        {"quintavo.event.emit('chart:ready', { a: 1 })", R"(["plugin:event|emit",{"event":"chart:ready","payload":{"a":1}}])"},
        {"quintavo.event.emitTo('main', 'e', 2)",
         R"(["plugin:event|emit_to",{"target":{"kind":"AnyLabel","label":"main"},"event":"e","payload":2}])"},
        {"quintavo.path.join('a', 'b')", R"(["plugin:path|join",{"paths":["a","b"]}])"},
        {"quintavo.menu.setAsWindowsMenuForNsapp({ rid: 1 })", R"(["plugin:menu|set_as_windows_menu_for_nsapp",{"rid":1}])"},
        {"quintavo.core.invoke('get_panel_sizes')", R"(["get_panel_sizes",{}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Emptied before each case, so the joined text below holds this call alone; a function
        // that invoked twice would yield two lines and not match.
        run("calls.length = 0;");
        run(c.call);
        EXPECT_EQ(run("calls.join('\\n')"), c.sent);
    }
    // A test's mock answers instead of the host.
    run("quintavo.mocks.mockIPC((cmd) => cmd); calls.length = 0; quintavo.app.getName();");
    EXPECT_EQ(run("calls.length"), "0");
}

// A bridge whose host answers the listen call only when the test says so,
// and through which the test delivers events itself.
constexpr const char* kSlowHostBridge = R"js(
  var calls = [], handlers = {}, answerListen = null;
  window.quintavo = {};
  Object.defineProperty(window.quintavo, 'invoke', { enumerable: true, value: function (cmd, args) {
    calls.push(cmd);
    if (cmd === 'plugin:event|listen') return new Promise(function (resolve) { answerListen = resolve; });
    return Promise.resolve(null);
  }});
  Object.defineProperty(window.quintavo, 'listen', { enumerable: true, value: function (event, handler, id) {
    handlers[id] = handler;
    return Promise.resolve(function () { delete handlers[id]; });
  }});
  Object.defineProperty(window.quintavo, 'nextListenerId', { enumerable: true, value: function () { return 1; } });
  Object.defineProperty(window.quintavo, 'label', { enumerable: true, value: 'main' });
  function deliver(payload) { for (var id in handlers) handlers[id]({ event: 'e', payload: payload }); }
)js";

// The bridge hands out listener id 1, so the handler sits in `handlers[1]` while the host's answer
// is still pending. The first event must reach it, and the second must not, even though nothing
// has been unregistered at the host yet.
TEST_F(PageScripts, OnceDeliversAnEventThatArrivesBeforeTheHostAnswers) {
    run(kSlowHostBridge);
    run_scripts({0});
    run("var got = []; quintavo.event.once('e', function (e) { got.push(e.payload); });");
    // Fatal, since `answerListen` stays null until the listen command is invoked and calling null
    // below would throw.
    ASSERT_EQ(run("typeof answerListen"), "function");  // the listen call is under way
    run("deliver(1); deliver(2);");
    EXPECT_EQ(run("got.join(',')"), "1");
    // Resolving the promise lets the pending removal go on; its continuations have to run before
    // the next script reads `handlers` and `calls`.
    run("answerListen(null);");
    // Removed here and at the host once the listen call is answered.
    EXPECT_EQ(run("Object.keys(handlers).length"), "0");
    EXPECT_EQ(run("calls.join(',')"), "plugin:event|listen,plugin:event|unlisten");
    // With `handlers` empty the loop in deliver() has nobody to call, so `got` keeps its single
    // entry.
    run("deliver(3);");
    EXPECT_EQ(run("got.join(',')"), "1");
}

}  // namespace
}  // namespace quintavo::config
