#include "account/connect/webrequest/webrequest_service.h"

#include <array>
#include <utility>

#include "account/connect/webrequest/http_client.h"
#include "core/utf8.h"

namespace quintavo::connect {
namespace {

std::optional<HttpMethod> parse_method(std::string_view method) {
    std::string upper(method);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    constexpr std::array<std::pair<std::string_view, HttpMethod>, 4> kMethods{{
        {"GET", HttpMethod::Get},
        {"PUT", HttpMethod::Put},
        {"POST", HttpMethod::Post},
        {"DELETE", HttpMethod::Delete},
    }};
    for (const auto& [name, value] : kMethods)
        if (upper == name) return value;
    return std::nullopt;
}

// UTF-8 with every broken sequence replaced, a leading byte-order mark left out.
std::string as_text(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return utf8::lossy(bytes);
}

}  // namespace

async::Task<tl::expected<std::string, std::string>> WebRequestService::make_request(
    std::string url, std::string method, std::map<std::string, std::string> headers,
    std::optional<std::string> body) const {
    const auto verb = parse_method(method);
    if (!verb) co_return tl::make_unexpected("Unsupported HTTP method: " + method);

    HttpRequest request;
    request.method = *verb;
    request.url = std::move(url);
    request.headers.assign(std::make_move_iterator(headers.begin()), std::make_move_iterator(headers.end()));
    request.body = std::move(body);
    request.timeout = limits_.timeout;
    request.max_body_bytes = limits_.max_body_bytes;

    auto response = co_await http_->request(std::move(request));
    if (!response) {
        const bool reading = response.error().stage == HttpFailure::Stage::ReadingBody;
        co_return tl::make_unexpected((reading ? "Failed to read response body: " : "HTTP request failed: ") +
                                      response.error().message);
    }
    co_return as_text(response->body);
}

}  // namespace quintavo::connect
