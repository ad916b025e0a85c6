// The web-request service against a loopback HTTP server.
#include "core/result.h"
#include "account/connect/webrequest/http_client.h"
#include "account/connect/webrequest/webrequest_service.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "core/async/timer.h"
#include "http_test_server.h"
#include "support/temp_home.h"

namespace quintavo::testing {
namespace {

using connect::WebRequestLimits;
using connect::WebRequestService;
using Headers = std::map<std::string, std::string>;

// Gives each test a server, client and four-worker runtime of its own. Members are destroyed in
// reverse order of declaration, so the runtime, declared last, goes before the service, client and
// server that its tasks may refer to.
class WebRequestServiceTest : public ::testing::Test {
protected:
    // The destructor body runs before any member is destroyed, so the runtime stops while the
    // server and the service are still whole.
    ~WebRequestServiceTest() override { runtime_.stop(); }

    // Drives the coroutine to its end before returning, which is why the service can be taken by
    // plain reference. Failures come back in the Result and are left for the test to judge.
    Result<std::string> request(const WebRequestService& service, std::string url, std::string method, Headers headers = {},
                   std::optional<std::string> body = std::nullopt) {
        return async::block_on(runtime_, service.make_request(std::move(url), std::move(method),
                                                              std::move(headers), std::move(body)));
    }
    // Same call through the fixture's own service, which has the default limits.
    Result<std::string> request(std::string url, std::string method, Headers headers = {},
                   std::optional<std::string> body = std::nullopt) {
        return request(service, std::move(url), std::move(method), std::move(headers), std::move(body));
    }

    TempHome home;
    HttpTestServer server;
    // Shared, so that tests can build further services with other limits on the same client.
    std::shared_ptr<connect::HttpClient> http = std::make_shared<connect::HttpClient>();
    WebRequestService service{http};
    async::Runtime runtime_{4};
};

TEST_F(WebRequestServiceTest, SendsTheMethodInAnyCaseWithTheBodyWhateverTheMethod) {
    server.route("/r", {200, "done"});
    // An absent body and an empty one are different inputs, hence the optional: the check on
    // Content-Length below tells them apart, while the received body is "" for both.
    const struct {
        const char* method;
        std::optional<std::string> body;
        const char* sent;
    } cases[] = {
        {"get", std::nullopt, "GET"},      {"Get", std::nullopt, "GET"},       {"GET", std::nullopt, "GET"},
        {"GET", "in a get", "GET"},        {"post", "a=1&b=2", "POST"},        {"POST", std::nullopt, "POST"},
        {"Put", R"({"x":1})", "PUT"},      {"put", std::nullopt, "PUT"},       {"delete", std::nullopt, "DELETE"},
        {"DELETE", "gone", "DELETE"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        auto answer = request(server.url("/r"), c.method, {}, c.body);
        ASSERT_TRUE(answer.has_value()) << c.method << ": " << answer.error();
        EXPECT_EQ(*answer, "done");
        // The server's record grows by one per case. Waiting for the new count before reading the
        // last entry keeps a case from being compared with its predecessor's request.
        ASSERT_TRUE(server.wait_for_requests(++seen));
        const auto got = server.requests().back();
        EXPECT_EQ(got.method, c.sent) << c.method;
        EXPECT_EQ(got.body, c.body.value_or("")) << c.method;
        // A POST without a body still announces its length, while GET, PUT and DELETE without one
        // carry no Content-Length. So {"POST", nullopt} expects the header and {"put", nullopt}
        // expects it to be missing.
        EXPECT_EQ(got.header("Content-Length").has_value(), c.body.has_value() || got.method == "POST") << c.method;
    }
}

TEST_F(WebRequestServiceTest, SendsTheGivenHeadersUnchangedAndNoneOfItsOwn) {
    server.route("/h", {200, "{}"});
    // Covers the values most easily lost on the way: an empty one must still arrive as a header,
    // and inner double spaces and tabs must not be folded.
    const Headers given = {{"X-Api-Key", "k-123"},
                           {"Content-Type", "application/json"},
                           {"accept", "application/json"},
                           {"X-Empty", ""},
                           {"X-Spaced", "a  b\tc"}};
    ASSERT_TRUE(request(server.url("/h?q=1"), "POST", given, "{}").has_value());
    ASSERT_TRUE(request(server.url("/h"), "POST", {}, "plain").has_value());
    ASSERT_TRUE(request(server.url("/h"), "GET").has_value());
    ASSERT_TRUE(server.wait_for_requests(3));
    // The requests ran one after another, so the index here is the order of the calls above.
    const auto requests = server.requests();

    EXPECT_EQ(requests[0].target, "/h?q=1");
    for (const auto& [name, value] : given) EXPECT_EQ(requests[0].header(name), value) << name;
    // Sorted because the order on the wire is not part of this check. The sort is by byte value,
    // which puts lower-case "accept" after all the capitalised names.
    auto names = requests[0].header_names();
    std::sort(names.begin(), names.end());
    // An exact list, so a default header added by the client, such as a User-Agent, would fail the
    // test.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "X-Api-Key", "X-Empty",
                                                "X-Spaced", "accept"}));

    // Without headers of the caller's, only what HTTP itself needs goes out.
    EXPECT_EQ(requests[1].header_names(), (std::vector<std::string>{"Host", "Content-Length"}));
    EXPECT_EQ(requests[1].body, "plain");
    EXPECT_EQ(requests[2].header_names(), (std::vector<std::string>{"Host"}));
}

// An HTTP error status is still an answer: 404 and 500 yield a value holding the body, not an
// error, so callers can read an API's own error text.
TEST_F(WebRequestServiceTest, AnswersTheBodyWhateverTheStatus) {
    server.route("/missing", {404, R"({"code":-1121,"msg":"Invalid symbol."})", "application/json"});
    server.route("/broken", {500, "internal trouble"});
    server.route("/empty", {204, ""});
    server.route("/chunked", {200, "in one chunk", "text/plain", "", true});
    // Eight bytes: "caf", a lone E9 that is not valid UTF-8, a space and a three-byte byte order
    // mark. Only the E9 is replaced; a mark that does not start the body stays.
    server.route("/latin", {200, std::string("caf\xE9 \xEF\xBB\xBF", 8)});
    // Here the mark comes first and is dropped, so a JSON parser would see "[1]" straight away.
    server.route("/bom", {200, "\xEF\xBB\xBF[1]"});
    const struct {
        const char* path;
        std::string body;
    } cases[] = {
        {"/missing", R"({"code":-1121,"msg":"Invalid symbol."})"},
        {"/broken", "internal trouble"},
        {"/empty", ""},
        {"/chunked", "in one chunk"},
        {"/latin", "caf\xEF\xBF\xBD \xEF\xBB\xBF"},  // a broken sequence becomes U+FFFD
        {"/bom", "[1]"},
    };
    for (const auto& c : cases) {
        auto answer = request(server.url(c.path), "GET");
        ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
        EXPECT_EQ(*answer, c.body) << c.path;
    }
}

TEST_F(WebRequestServiceTest, FollowsRedirectsOverHttpOnly) {
    server.route("/moved", {302, "", "text/plain", "/target"});
    server.route("/target", {200, "arrived"});
    // A redirect must not lead out of HTTP to a local file. The refusal fails the whole request
    // instead of answering with the empty body of the 302.
    server.route("/to-file", {302, "", "text/plain", "file:///etc/hostname"});
    EXPECT_EQ(request(server.url("/moved"), "GET"), Result<std::string>("arrived"));
    auto refused = request(server.url("/to-file"), "GET");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();
}

TEST_F(WebRequestServiceTest, RefusesWhatItCannotSendWithoutSendingAnything) {
    const struct {
        const char* name;
        // Held as std::string so that the NUL of the last case survives; that case also gives its
        // literal's length of 2, as the text would otherwise end at the NUL.
        std::string url;
        // The error quotes the method as the caller wrote it, neither upper-cased nor trimmed:
        // "patch" stays lower-case and " GET" leaves two spaces after the colon.
        std::string method;
        Headers headers;
        std::string error;  // the whole text, or its start when it ends in "..."
    } cases[] = {
        {"Patch", server.url("/"), "PATCH", {}, "Unsupported HTTP method: PATCH"},
        {"LowerPatch", server.url("/"), "patch", {}, "Unsupported HTTP method: patch"},
        {"Head", server.url("/"), "HEAD", {}, "Unsupported HTTP method: HEAD"},
        {"NoMethod", server.url("/"), "", {}, "Unsupported HTTP method: "},
        {"PaddedMethod", server.url("/"), " GET", {}, "Unsupported HTTP method:  GET"},
        {"HeaderLineBreak", server.url("/"), "GET", {{"X-A", "1\r\nX-Injected: 2"}},
         "HTTP request failed: invalid value for HTTP header X-A"},
        {"HeaderName", server.url("/"), "GET", {{"Bad Name", "1"}}, "HTTP request failed: invalid HTTP header name"},
        {"FileScheme", "file:///etc/hostname", "GET", {}, "HTTP request failed: ..."},
        {"NoAddress", "not a url", "GET", {}, "HTTP request failed: ..."},
        {"NulInAddress", server.url("/") + std::string("\0x", 2), "GET", {}, "HTTP request failed: ..."},
    };
    for (const auto& c : cases) {
        auto answer = request(c.url, c.method, c.headers);
        ASSERT_FALSE(answer.has_value()) << c.name;
        // The marker's three characters are cut off before comparing: "HTTP request failed: ..."
        // has 24 characters, of which the first 21 must match.
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(answer.error().starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": "
                                                                                          << answer.error();
            // Longer than 24 characters means at least four of detail after the 21-character
            // prefix, so a bare prefix does not pass.
            EXPECT_GT(answer.error().size(), c.error.size()) << c.name << ": the client's text follows";
        } else {
            EXPECT_EQ(answer.error(), c.error) << c.name;
        }
    }
    // Checked once for the whole table: the header with a line break, too, must be refused before
    // a single request reaches the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebRequestServiceTest, AClosedPortFailsAsSending) {
    std::string url;
    {
        // Borrows a port that was really in use and closes it at the end of the block. The address
        // is copied out first, as it is needed after the server is gone.
        HttpTestServer gone;
        url = gone.url("/");
    }
    auto answer = request(url, "GET");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("HTTP request failed: ")) << answer.error();
}

TEST_F(WebRequestServiceTest, AStalledServerEndsInTheTimeOut) {
    // Shares the fixture's client but sets its own limit, so the time-out belongs to the service
    // and not to the client.
    const WebRequestService quick(http, WebRequestLimits{std::chrono::milliseconds(300)});
    server.route("/silent", {200, "", "text/plain", "", false, ScriptedReply::Mode::StallBeforeHead});
    // This reply stalls after its head has gone out. The phase shows in the error: a stall before
    // the head is a failed request, one in the body a failed read.
    server.route("/half", {200, "the first part", "text/plain", "", false, ScriptedReply::Mode::StallInBody});
    const auto started = std::chrono::steady_clock::now();
    auto silent = request(quick, server.url("/silent"), "GET");
    auto half = request(quick, server.url("/half"), "GET");
    // Two time-outs of 300 ms in a row take about 0.6 s; ten seconds leaves room for a slow
    // machine and still catches a limit that is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(silent.has_value());
    EXPECT_TRUE(silent.error().starts_with("HTTP request failed: Operation timed out after ")) << silent.error();
    ASSERT_FALSE(half.has_value());
    EXPECT_TRUE(half.error().starts_with("Failed to read response body: Operation timed out after ")) << half.error();
}

TEST_F(WebRequestServiceTest, AReplyLargerThanTheBoundIsRefused) {
    const WebRequestService small(http, WebRequestLimits{std::chrono::seconds(10), 1024});
    // One byte over the bound of 1024, while "/fits" sends exactly 1024: the bound itself is still
    // allowed.
    const std::string big(1025, 'x');
    server.route("/sized", {200, big});
    // A chunked reply announces no total length, so the bound has to be applied to the bytes as
    // they arrive.
    server.route("/chunked", {200, big, "text/plain", "", true});
    server.route("/fits", {200, std::string(1024, 'y')});
    for (const char* path : {"/sized", "/chunked"}) {
        auto answer = request(small, server.url(path), "GET");
        ASSERT_FALSE(answer.has_value()) << path;
        EXPECT_EQ(answer.error(), "Failed to read response body: the response body exceeds 1024 bytes") << path;
    }
    EXPECT_EQ(request(small, server.url("/fits"), "GET"), Result<std::string>(std::string(1024, 'y')));
}

TEST_F(WebRequestServiceTest, AnAbortedTaskAbandonsItsRequest) {
    server.route("/silent", {200, "", "text/plain", "", false, ScriptedReply::Mode::StallBeforeHead});
    // Atomic because a worker of the runtime would set it while the test's thread reads it.
    std::atomic<bool> returned{false};
    // The lambda captures nothing and gets all it needs as parameters, which the coroutine keeps
    // in its frame; captures would die with the temporary lambda. The two references stay valid
    // because the test waits for the task before it returns.
    auto handle = runtime_.spawn([](const WebRequestService& s, std::string url,
                                    std::atomic<bool>& flag) -> async::Task<void> {
        (void)co_await s.make_request(std::move(url), "GET", {}, std::nullopt);
        // Reached whenever make_request returns, with an answer or an error, so a false flag shows
        // that the task never resumed past the call.
        flag = true;
    }(service, server.url("/silent"), returned));
    // Makes sure the abort meets a request already in flight and not a task that has yet to start.
    ASSERT_TRUE(server.wait_for_requests(1));
    handle.abort();
    handle.wait();
    EXPECT_FALSE(returned.load()) << "an aborted request unwinds its task";
    // The client stays usable.
    server.route("/after", {200, "still here"});
    EXPECT_EQ(request(server.url("/after"), "GET"), Result<std::string>("still here"));
}

TEST_F(WebRequestServiceTest, RequestsRunAtOnceWithoutBlockingTheRuntime) {
    // One worker only: a blocking client would serialise the requests and
    // hold up every other task until the stalled ones gave up.
    async::Runtime single(1);
    // The limit must stay above the 1400 ms allowed below. Run one by one, the second request
    // would only go out after 1500 ms and the fourth after 4500 ms, so four arrivals within 1400
    // ms prove that they overlap.
    const WebRequestService slow(http, WebRequestLimits{std::chrono::milliseconds(1500)});
    server.route("/silent", {200, "", "text/plain", "", false, ScriptedReply::Mode::StallBeforeHead});
    std::atomic<int> failed{0};
    std::vector<async::TaskHandle> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(single.spawn([](const WebRequestService& s, std::string url,
                                          std::atomic<int>& count) -> async::Task<void> {
            auto r = co_await s.make_request(std::move(url), "GET", {}, std::nullopt);
            // The server never answers, so each task ends in the time-out and adds one.
            if (!r) ++count;
        }(slow, server.url("/silent"), failed)));
    ASSERT_TRUE(server.wait_for_requests(4, std::chrono::milliseconds(1400)))
        << "all four reached the server while the first still waited";
    // The tasks hold references to the service and the counter, so both must outlive this loop.
    for (auto& h : handles) h.wait();
    EXPECT_EQ(failed.load(), 4);
    single.stop();
}

}  // namespace
}  // namespace quintavo::testing
