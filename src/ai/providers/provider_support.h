#pragma once
// What the two providers share: the POST with the failure table both
// follow, and the paced streaming of a finished reply.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/connect/webrequest/http_client.h"
#include "ai/providers/ai_provider.h"
#include "core/json.h"

namespace quintavo::ai {

inline constexpr std::chrono::milliseconds kProviderRequestTimeout{30'000};

// POSTs `body` and answers the reply body of a 2xx status parsed as JSON.
// Errors: the client's text when sending or reading fails,
// `api_error_prefix` + the body (as text) for any other status, and a
// decoding error when the body is not JSON. No error text holds the URL.
[[nodiscard]] async::Task<Result<Json>> post_json(const connect::HttpClient& client, std::string url,
                                                  std::vector<std::pair<std::string, std::string>> headers,
                                                  std::string body, std::string_view api_error_prefix);

// The decoding error for a reply that is JSON but not the expected record.
[[nodiscard]] std::string decoding_error(std::string_view cause);

// Starts a detached task on the caller's executor that sends `reply` in
// chunks of `chunk_chars` characters, pausing `pause` after each send, and
// answers the receiving end at once.
[[nodiscard]] async::Task<ChunkStream> stream_chunks(std::string reply, std::size_t chunk_chars,
                                                     std::chrono::milliseconds pause);

// `reply` cut into pieces of `chars` Unicode scalar values; the last holds
// the rest, an empty text gives none.
[[nodiscard]] std::vector<std::string> split_chars(std::string_view reply, std::size_t chars);

// The value of an environment variable, empty when unset or not UTF-8.
[[nodiscard]] std::optional<std::string> read_env_text(const char* name);

// `name`'s value when set and not empty, else `fallback`.
[[nodiscard]] std::string setting_or(const char* name, std::string_view fallback);

// The address in setting `name` when set and not empty, else `fallback`.
// A key goes with every request to it, so only an https address is taken:
// any other is refused with one line, and the refusal is then the error of
// every request, which sends nothing.
[[nodiscard]] Result<std::string> https_setting_or(const char* name, std::string_view fallback);

// "a, b, c".
[[nodiscard]] std::string join_names(const std::vector<std::string>& names);

}  // namespace quintavo::ai
