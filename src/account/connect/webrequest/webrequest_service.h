#pragma once
// WebRequestService: HTTP requests on the front end's behalf. It keeps no
// state between requests; each request has a client and a connection of its
// own, so any number may run at once. Every request is bounded in time and
// in the size of its reply (WebRequestLimits).

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "core/async/task.h"

namespace quintavo::connect {

class HttpClient;

struct WebRequestLimits {
    std::chrono::milliseconds timeout{60'000};
    std::size_t max_body_bytes = 64u << 20;
};

class WebRequestService {
public:
    // `http` carries every request; it is shared with the rest of the program.
    explicit WebRequestService(std::shared_ptr<const HttpClient> http, WebRequestLimits limits = {})
        : http_(std::move(http)), limits_(limits) {}

    // Sends `method` (GET, PUT, POST or DELETE in any case) to `url` with
    // exactly `headers` and, when present, `body`, and answers the response
    // body as UTF-8 text whatever the status. Errors:
    //   "Unsupported HTTP method: " + method as given
    //   "HTTP request failed: " + the client's text (nothing usable arrived)
    //   "Failed to read response body: " + the client's text
    [[nodiscard]] async::Task<tl::expected<std::string, std::string>> make_request(
        std::string url, std::string method, std::map<std::string, std::string> headers,
        std::optional<std::string> body) const;

    [[nodiscard]] const WebRequestLimits& limits() const { return limits_; }

private:
    std::shared_ptr<const HttpClient> http_;
    WebRequestLimits limits_;
};

}  // namespace quintavo::connect
