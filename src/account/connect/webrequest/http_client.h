#pragma once
// The program's HTTP client (libcurl). Each request is a transfer of its own
// on a fresh connection; one engine thread drives every transfer through
// curl's multi interface, so awaiting a request never blocks a worker of the
// asynchronous runtime. Only http and https are spoken, also after a
// redirect (at most 10 are followed). HTTPS trusts the system's authorities
// and those of the QUINTAVO_CA_FILE setting. Aborting the awaiting task
// abandons the transfer and unwinds the task. The outcome is posted to the
// awaiting task's executor, so its runtime must outlive the request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/async/task.h"

namespace quintavo::connect {

enum class HttpMethod { Get, Put, Post, Delete };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent as given, and nothing else beside Host and Content-Length: the
    // client's own Accept, Content-Type and Expect headers are left out.
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent whatever the method, when present.
    std::optional<std::string> body;
    // Bounds the whole exchange, connecting included.
    std::chrono::milliseconds timeout{60'000};
    std::size_t max_body_bytes = 64u << 20;
    // Called on the engine thread for each piece of the final response's
    // body as it arrives, with its announced Content-Length when it gave one.
    std::function<void(std::size_t bytes, std::optional<std::uint64_t> announced)> on_body_chunk;
    // Redirects are followed to https addresses only (a reply that must not
    // come over plain http).
    bool https_redirects_only = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;  // the bytes as received
};

struct HttpFailure {
    // Whether the failure came before the final response head or while its
    // body was being read.
    enum class Stage { Sending, ReadingBody };
    Stage stage = Stage::Sending;
    std::string message;
};

class HttpEngine;

// One client, one engine thread. Copies share the engine; it ends when the
// last copy and the last request in flight are gone.
class HttpClient {
public:
    HttpClient();

    [[nodiscard]] async::Task<tl::expected<HttpResponse, HttpFailure>> request(HttpRequest request) const;

private:
    std::shared_ptr<HttpEngine> engine_;
};

}  // namespace quintavo::connect
