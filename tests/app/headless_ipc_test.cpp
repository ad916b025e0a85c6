#include <thread>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/headless_backend.h"
#include "support/eventually.h"
#include "support/ipc_client.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::framework {
namespace {

using quintavo::testing::IpcClient;

// A headless application on a socket, its loop on a thread of its own.
struct SocketApp {
    explicit SocketApp(const std::filesystem::path& socket) {
        Builder builder;
        builder.invoke_handler([this](Invocation call) {
            if (call.name == "echo") {
                call.reply.resolve(call.args);
                return true;
            }
            if (call.name == "announce") {
                // Answer from another thread, after the event.
                std::thread([call = std::move(call)] {
                    call.app->emit("chart_data_updated", Json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}});
                    call.reply.resolve(true);
                }).detach();
                return true;
            }
            if (call.name == "fail") {
                call.reply.reject("Failed to do it: because");
                return true;
            }
            return false;
        });
        auto built = builder.build(AppContext{}, std::make_unique<HeadlessBackend>(HeadlessBackend::Options{socket}));
        EXPECT_TRUE(built) << built.error();
        app = std::move(*built);
        loop = std::thread([this] { exit_code = app->run(); });
    }
    ~SocketApp() {
        app->handle()->exit(0);
        loop.join();
    }
    std::unique_ptr<App> app;
    std::thread loop;
    int exit_code = -1;
};

TEST(HeadlessSocket, AnInvocationGetsExactlyItsOneReplyWithKeyOrderKept) {
    testing::TempHome home;
    const auto socket = home.root() / "q.sock";
    SocketApp server(socket);
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client);

    const Json args = parse_json(R"({"z":1,"a":[true,null],"m":{"y":"é","b":2}})").value();
    auto reply = client->invoke("echo", args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), R"({"id":1,"result":{"z":1,"a":[true,null],"m":{"y":"é","b":2}}})");

    reply = client->invoke("fail");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), R"({"id":2,"error":"Failed to do it: because"})");

    reply = client->invoke("no_such_command");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), R"({"id":3,"error":"command no_such_command not found"})");

    // Nothing else arrives for those calls.
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(100)));
}

TEST(HeadlessSocket, EventsReachEveryClient) {
    testing::TempHome home;
    const auto socket = home.root() / "q.sock";
    SocketApp server(socket);
    auto caller = IpcClient::connect(socket);
    auto watcher = IpcClient::connect(socket);
    ASSERT_TRUE(caller && watcher);
    // Make sure the watcher is registered before the event goes out.
    ASSERT_TRUE(watcher->invoke("echo", Json::object()));

    auto reply = caller->invoke("announce");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"], true);
    const std::string expected = R"({"event":"chart_data_updated","payload":{"zeta":1,"alpha":{"b":2,"a":1}}})";
    ASSERT_EQ(caller->events().size(), 1u);
    EXPECT_EQ(caller->events()[0].dump(), expected);
    auto seen = watcher->receive();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->dump(), expected);
}

TEST(HeadlessSocket, MalformedLinesAreAnsweredAndTheConnectionStays) {
    testing::TempHome home;
    const auto socket = home.root() / "q.sock";
    SocketApp server(socket);
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client);
    client->send(Json::array({1, 2}));
    auto answer = client->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], nullptr);
    EXPECT_EQ((*answer)["error"], "invalid request: not a JSON object");
    client->send(Json{{"id", "x"}, {"args", Json::object()}});
    answer = client->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"id":"x","error":"invalid request: missing \"cmd\""})");
    EXPECT_TRUE(client->invoke("echo", Json{{"still", "here"}}));
}

// A line that does not parse is answered under its id whenever the id can be
// read, so the page's call completes with the error instead of never.
TEST(HeadlessSocket, ALineThatDoesNotParseIsAnsweredUnderItsIdWhenItCanBeRead) {
    testing::TempHome home;
    const auto socket = home.root() / "q.sock";
    SocketApp server(socket);
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client);
    const struct {
        const char* line;
        Json id;
        const char* error_part;
    } cases[] = {
        {R"({"id":1,"cmd":"order","args":{"params":{"symbol":"EURUSD","quantity":1e400}}})", 1,
         "number overflow parsing '1e400'"},
        {R"({"cmd":"order","args":{"params":{"quantity":-1e999}},"id":"call-7"})", "call-7", "number overflow"},
        {R"({"id": 12 , "cmd":"echo","args":{"text":"cut)", 12, "invalid request: "},
        // The last member of the name wins, as a parsed object reads.
        {R"({"id":1,"id":2,"args":[1e400]})", 2, "number overflow"},
        {R"({"args":[1e400],"id":3})", 3, "number overflow"},
        // No id to read: null, as before.
        {R"([1e400])", nullptr, "number overflow"},
        {R"({"id":{"nested":1},"x":1e400})", nullptr, "number overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(client->send_raw(std::string(c.line) + "\n"));
        auto answer = client->receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["id"], c.id) << answer->dump();
        EXPECT_NE(answer->value("error", std::string()).find(c.error_part), std::string::npos) << answer->dump();
    }
    EXPECT_TRUE(client->invoke("echo", Json{{"still", "here"}}));
}

// A client that reads nothing while events pour out is closed with one line
// once it is that far behind; the program serves the next client.
TEST(HeadlessSocket, AClientThatFallsTooFarBehindIsClosed) {
    testing::TempHome home;
    const auto socket = home.root() / "q.sock";
    SocketApp server(socket);
    auto idle = IpcClient::connect(socket);
    ASSERT_TRUE(idle);
    ASSERT_TRUE(idle->invoke("echo", Json{{"first", true}}));
    quintavo::testing::LogCapture log;
    const Json payload = std::string(1 << 20, 'e');
    for (int i = 0; i < 80; ++i) server.app->handle()->emit("flood", payload);
    // Nothing is read until the program has given up on the client.
    EXPECT_TRUE(quintavo::testing::eventually([&] {
        return log.contains("⚠️ IPC client closed: it fell more than 67108864 bytes behind in reading");
    }));
    EXPECT_TRUE(idle->closed_by_peer());
    auto next = IpcClient::connect(socket);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->invoke("echo", Json{{"still", "here"}}));
}

}  // namespace
}  // namespace quintavo::framework
