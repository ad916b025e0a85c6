// The web-request commands through the dispatcher, against a loopback HTTP
// server.
#include "account/connect/webrequest/commands.h"

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/webrequest/webrequest_service.h"
#include "account/connect/session/session.h"
#include "command/make_session.h"
#include "command/state.h"
#include "http_test_server.h"
#include "support/command_app.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::testing {
namespace {

using connect::WebRequestService;
using Outcome = CommandApp::Outcome;

class WebRequestCommandsTest : public ::testing::Test {
protected:
    WebRequestCommandsTest() {
        command::AppServices services;
        services.connection_status = std::make_shared<Locked<bool>>(true);
        services.http = http;
        command::make_session(services);
        state = commands_.build(std::make_shared<command::AppState>(std::move(services)));
    }

    Outcome call(const std::string& name, Json args = Json::object()) { return commands_.call(name, std::move(args)); }
    Outcome fetch(const std::string& url, const std::string& method = "GET") {
        return call("rust_webrequest_make_request",
                    {{"url", url}, {"method", method}, {"headers", Json::object()}});
    }
    void set_connected(bool connected) { state->services->connection_status->set(connected); }
    std::shared_ptr<WebRequestService> registered() { return state->services->session->webrequest(); }

    TempHome home;
    HttpTestServer server;
    std::shared_ptr<connect::HttpClient> http = std::make_shared<connect::HttpClient>();
    std::shared_ptr<command::AppState> state;

private:
    CommandApp commands_{connect::register_webrequest_commands};
};

const Json kHistorical = {{"symbol", "BTCUSDT"}, {"interval", "1h"}};

TEST_F(WebRequestCommandsTest, InitialisingCreatesTheServiceOnceAndKeepsIt) {
    EXPECT_EQ(registered(), nullptr);
    const auto first = call("initialize_rust_webrequest");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.value, true);
    const auto service = registered();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(call("initialize_rust_webrequest").value, true);
    EXPECT_EQ(registered(), service);
}

TEST_F(WebRequestCommandsTest, WithoutTheServiceEveryCommandButInitialiseRefuses) {
    const std::pair<const char*, Json> calls[] = {
        {"rust_webrequest_exchange_info", Json::object()},
        {"rust_webrequest_bulk_symbol_info", {{"symbols", {"A", "B"}}}},
        {"rust_webrequest_historical_data", kHistorical},
        {"rust_webrequest_process_pending", Json::object()},
        {"rust_webrequest_make_request", {{"url", server.url("/")}, {"method", "GET"}, {"headers", Json::object()}}},
    };
    for (const auto& [name, args] : calls) {
        const auto outcome = call(name, args);
        EXPECT_FALSE(outcome.ok) << name;
        EXPECT_EQ(outcome.value, "WebRequest service not initialized") << name;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebRequestCommandsTest, NotConnectedComesBeforeEverythingElseButOnlyForRequests) {
    set_connected(false);
    for (const char* method : {"GET", "PATCH"}) {
        const auto refused = fetch(server.url("/"), method);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "Cannot make HTTP request: Not connected to provider") << "no service, " << method;
    }
    ASSERT_TRUE(call("initialize_rust_webrequest").ok);
    EXPECT_EQ(fetch(server.url("/"), "PATCH").value, "Cannot make HTTP request: Not connected to provider");
    EXPECT_TRUE(server.requests().empty());

    for (const char* name : {"rust_webrequest_exchange_info", "rust_webrequest_process_pending"})
        EXPECT_EQ(call(name).value, true) << name;
    EXPECT_EQ(call("rust_webrequest_bulk_symbol_info", {{"symbols", Json::array()}}).value, true);
    EXPECT_EQ(call("rust_webrequest_historical_data", kHistorical).value, true);
}

TEST_F(WebRequestCommandsTest, AnswersTheBodyAsJsonWhenItIsOneValueElseAsText) {
    ASSERT_TRUE(call("initialize_rust_webrequest").ok);
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const struct {
        const char* path;
        ScriptedReply reply;
        Json answer;
    } cases[] = {
        {"/404-json", {404, R"({"code":-1121,"msg":"Invalid symbol."})", "application/json"},
         Json{{"code", -1121}, {"msg", "Invalid symbol."}}},
        {"/words", {200, "plain words here"}, "plain words here"},
        {"/empty", {200, ""}, ""},
        {"/spaced-array", {200, "  \t[1, \"two\", null]\n"}, Json{1, "two", nullptr}},
        {"/array-then-more", {200, "[1,2] and more"}, "[1,2] and more"},
        {"/number", {500, "42"}, 42},
        {"/quoted", {200, R"("a string")"}, "a string"},
        {"/two-values", {200, "{} {}"}, "{} {}"},
        {"/deep", {200, deep}, deep},
        // Decoded as text first: a broken sequence becomes U+FFFD.
        {"/broken-utf8", {200, "{\"k\":\"\xC3\"}"}, Json{{"k", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) server.route(c.path, c.reply);
    for (const auto& c : cases) {
        const auto outcome = fetch(server.url(c.path));
        EXPECT_TRUE(outcome.ok) << c.path << ": " << outcome.value.dump();
        EXPECT_EQ(outcome.value, c.answer) << c.path;
    }
}

TEST_F(WebRequestCommandsTest, SendsMethodHeadersAndBodyAsGiven) {
    ASSERT_TRUE(call("initialize_rust_webrequest").ok);
    server.route("/order", {201, R"({"ok":true})", "application/json"});
    const auto outcome = call("rust_webrequest_make_request", {{"url", server.url("/order")},
                                                                {"method", "post"},
                                                                {"headers", {{"X-MBX-APIKEY", "key"}}},
                                                                {"body", "symbol=BTCUSDT&side=BUY"}});
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.value, Json({{"ok", true}}));
    EXPECT_TRUE(fetch(server.url("/order")).ok);
    EXPECT_TRUE(call("rust_webrequest_make_request", {{"url", server.url("/order")},
                                                      {"method", "DELETE"},
                                                      {"headers", Json::object()},
                                                      {"body", nullptr}})
                    .ok);
    ASSERT_TRUE(server.wait_for_requests(3));
    const auto r = server.requests();
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].header("X-MBX-APIKEY"), "key");
    EXPECT_EQ(r[0].body, "symbol=BTCUSDT&side=BUY");
    EXPECT_EQ(r[1].method, "GET");
    EXPECT_EQ(r[2].method, "DELETE");
    EXPECT_EQ(r[2].body, "");
    EXPECT_FALSE(r[2].header("Content-Length").has_value()) << "a null body sends none";
}

TEST_F(WebRequestCommandsTest, FailuresCarryBothLayersOfTheirText) {
    ASSERT_TRUE(call("initialize_rust_webrequest").ok);
    const auto patch = fetch(server.url("/"), "PATCH");
    EXPECT_FALSE(patch.ok);
    EXPECT_EQ(patch.value, "HTTP request failed: Unsupported HTTP method: PATCH");
    EXPECT_EQ(fetch(server.url("/"), "patch").value, "HTTP request failed: Unsupported HTTP method: patch");

    std::string closed;
    {
        HttpTestServer gone;
        closed = gone.url("/");
    }
    const auto refused = fetch(closed);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("HTTP request failed: HTTP request failed: "))
        << refused.value;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebRequestCommandsTest, AStalledServerAnswersTheTimeOut) {
    state->services->session->install(
        std::make_shared<WebRequestService>(http, connect::WebRequestLimits{std::chrono::milliseconds(300)}));
    server.route("/silent", {200, "", "text/plain", "", false, ScriptedReply::Mode::StallBeforeHead});
    server.route("/half", {200, "[1,", "application/json", "", false, ScriptedReply::Mode::StallInBody});
    const auto silent = fetch(server.url("/silent"));
    EXPECT_FALSE(silent.ok);
    EXPECT_TRUE(silent.value.get<std::string>().starts_with(
        "HTTP request failed: HTTP request failed: Operation timed out after "))
        << silent.value;
    const auto half = fetch(server.url("/half"));
    EXPECT_FALSE(half.ok);
    EXPECT_TRUE(half.value.get<std::string>().starts_with(
        "HTTP request failed: Failed to read response body: Operation timed out after "))
        << half.value;
}

TEST_F(WebRequestCommandsTest, AcknowledgingCommandsWriteTheirLinesAndAnswerTrue) {
    ASSERT_TRUE(call("initialize_rust_webrequest").ok);
    const struct {
        const char* name;
        Json args;
        std::vector<std::string> lines;
    } cases[] = {
        {"rust_webrequest_exchange_info", Json::object(), {"🦀 Successfully fetched exchange info"}},
        {"rust_webrequest_bulk_symbol_info",
         {{"symbols", {"BTCUSDT", "ETHUSDT", "EURUSD"}}},
         {"🦀 Stored 3 symbols for symbol info request", "🦀 Immediately processed symbol info request"}},
        {"rust_webrequest_bulk_symbol_info",
         {{"symbols", Json::array()}},
         {"🦀 Stored 0 symbols for symbol info request", "🦀 Immediately processed symbol info request"}},
        {"rust_webrequest_historical_data",
         {{"symbol", "BTCUSDT"}, {"interval", "1h"}, {"startTime", nullptr}, {"endTime", nullptr}},
         {"🦀 Stored historical data request for BTCUSDT 1h", "🦀 Immediately processed historical data request"}},
        {"rust_webrequest_historical_data",
         {{"symbol", "EURUSD"}, {"interval", "1M"}, {"startTime", -5}, {"endTime", 1700000000000}, {"limit", 500}},
         {"🦀 Stored historical data request for EURUSD 1M", "🦀 Immediately processed historical data request"}},
        {"rust_webrequest_process_pending", Json::object(), {"🦀 Successfully processed pending requests"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const auto outcome = call(c.name, c.args);
        EXPECT_TRUE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.value, true) << c.name;
        EXPECT_EQ(log.lines(), c.lines) << c.name;
    }
    EXPECT_TRUE(server.requests().empty()) << "nothing goes over the network";
}

TEST_F(WebRequestCommandsTest, ArgumentsThatCannotBeDecodedFailBeforeTheBody) {
    ASSERT_TRUE(call("initialize_rust_webrequest").ok);
    set_connected(false);
    const std::string url = server.url("/");
    const struct {
        const char* name;
        Json args;
        std::string error;
    } cases[] = {
        {"rust_webrequest_make_request", {{"url", url}, {"method", "GET"}},
         "invalid args `headers` for command `rust_webrequest_make_request`: command rust_webrequest_make_request "
         "missing required key headers"},
        {"rust_webrequest_make_request", {{"url", url}, {"method", "GET"}, {"headers", {{"X-N", 1}}}},
         "invalid args `headers` for command `rust_webrequest_make_request`: invalid type: integer `1`, expected a "
         "string"},
        {"rust_webrequest_make_request", {{"url", url}, {"method", "GET"}, {"headers", Json::array()}},
         "invalid args `headers` for command `rust_webrequest_make_request`: invalid type: sequence, expected a map"},
        {"rust_webrequest_make_request", {{"method", "GET"}, {"headers", Json::object()}},
         "invalid args `url` for command `rust_webrequest_make_request`: command rust_webrequest_make_request "
         "missing required key url"},
        {"rust_webrequest_make_request", {{"url", url}, {"method", "GET"}, {"headers", Json::object()}, {"body", 5}},
         "invalid args `body` for command `rust_webrequest_make_request`: invalid type: integer `5`, expected a "
         "string"},
        {"rust_webrequest_bulk_symbol_info", Json::object(),
         "invalid args `symbols` for command `rust_webrequest_bulk_symbol_info`: command "
         "rust_webrequest_bulk_symbol_info missing required key symbols"},
        {"rust_webrequest_historical_data", {{"symbol", "X"}, {"interval", "1m"}, {"limit", 3000000000}},
         "invalid args `limit` for command `rust_webrequest_historical_data`: invalid value: integer `3000000000`, "
         "expected i32"},
        {"rust_webrequest_historical_data", {{"symbol", "X"}, {"interval", "1m"}, {"startTime", 1.5}},
         "invalid args `startTime` for command `rust_webrequest_historical_data`: invalid type: floating point "
         "`1.5`, expected i64"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const auto outcome = call(c.name, c.args);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.value, c.error) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
}

}  // namespace
}  // namespace quintavo::testing
