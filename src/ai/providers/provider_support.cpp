#include "ai/providers/provider_support.h"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"

namespace quintavo::ai {

async::Task<Result<Json>> post_json(const connect::HttpClient& client, std::string url,
                                    std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                    std::string_view api_error_prefix) {
    connect::HttpRequest request;
    request.method = connect::HttpMethod::Post;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = kProviderRequestTimeout;
    auto response = co_await client.request(std::move(request));
    // The client's texts name neither the address nor a header's value.
    if (!response) {
        const bool reading = response.error().stage == connect::HttpFailure::Stage::ReadingBody;
        co_return tl::make_unexpected(
            fmt::format("{}: {}", reading ? "error reading response body" : "error sending request",
                        response.error().message));
    }
    if (response->status < 200 || response->status > 299)
        co_return tl::make_unexpected(std::string(api_error_prefix) + utf8::lossy(response->body));
    auto parsed = parse_json(response->body);
    if (!parsed) co_return tl::make_unexpected(decoding_error(parsed.error()));
    co_return std::move(*parsed);
}

std::string decoding_error(std::string_view cause) { return fmt::format("error decoding response body: {}", cause); }

std::optional<std::string> read_env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

std::string setting_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

Result<std::string> https_setting_or(const char* name, std::string_view fallback) {
    std::string value = setting_or(name, fallback);
    const auto url = boost::urls::parse_absolute_uri(value);
    if (url && url->scheme_id() == boost::urls::scheme::https && !url->encoded_host().empty()) return value;
    // The value itself may hold a user name and password.
    logf("⚠️ {} is not an https address: the assistant sends nothing to it", name);
    return tl::make_unexpected(fmt::format("{} is not an https address", name));
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[i];
    }
    return out;
}

}  // namespace quintavo::ai
