#pragma once
// A loopback HTTP/1.1 server for the web-request tests: it records every
// request it parses (method, target, header lines in order, body) and
// answers each path with a scripted reply, which may also stall before its
// head or in the middle of its body, or wait for the test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quintavo::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

struct ScriptedReply {
    enum class Mode { Complete, StallBeforeHead, StallInBody };
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::string location;  // sent as Location when not empty
    bool chunked = false;  // no Content-Length, the body in one chunk
    Mode mode = Mode::Complete;
    // Run on a thread of its own once the request is read; the reply waits
    // until it returns (a test changes things while a client waits).
    std::function<void()> before_reply;
};

// A certificate and key in PEM files: the server then speaks HTTPS.
struct TlsFiles {
    std::string certificate;
    std::string key;
};

class HttpTestServer {
public:
    explicit HttpTestServer(std::optional<TlsFiles> tls = std::nullopt);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Unknown paths answer 404 with the text "no route".
    void route(std::string path, ScriptedReply reply);

    std::uint16_t port() const;
    // http://127.0.0.1:PORT/path, or https://127.0.0.1:PORT/path.
    std::string url(std::string_view path) const;

    std::vector<RecordedRequest> requests() const;
    // Waits until `count` requests have been parsed.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quintavo::testing
