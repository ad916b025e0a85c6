#pragma once
// The Gemini provider: one generateContent request per prompt. The key
// travels in the "x-goog-api-key" header, never in the address, and appears
// in no diagnostic or error text. A reply is read as the API reports how it
// ended: a blocked prompt or answer is an error naming the reason, an answer
// cut short (its token limit, or another early stop) is opened by a line
// that says so.

#include <optional>
#include <string>
#include <string_view>

#include "account/connect/webrequest/http_client.h"
#include "ai/providers/ai_provider.h"

namespace quintavo::ai {

class GeminiProvider final : public AIProvider {
public:
    // Reads GEMINI_API_KEY (printing the demo-mode or key-format warning)
    // and the QUINTAVO_GEMINI_BASE_URL setting (https only), once. `client` is the
    // program's HTTP client; each request is bounded to 30 s.
    explicit GeminiProvider(connect::HttpClient client);

    [[nodiscard]] async::Task<Result<std::string>> generate_response(
        std::string message, std::optional<AIContext> context) const override;
    [[nodiscard]] async::Task<Result<ChunkStream>> stream_response(
        std::string message, std::optional<AIContext> context) const override;
    [[nodiscard]] async::Task<bool> is_available() const override;
    [[nodiscard]] std::string name() const override;  // "Google Gemini"
    [[nodiscard]] ProviderCapabilities capabilities() const override;

private:
    std::string model_;
    Result<std::string> base_url_;  // scheme and host, then "/v1beta/models"; an error when not https
    std::string api_key_;   // empty: demo mode
    connect::HttpClient client_;
};

// The prompt sent for `message`: the assistant's introduction, the context
// lines that are present, then "User request: " and the message.
[[nodiscard]] std::string build_gemini_prompt(std::string_view message, const std::optional<AIContext>& context);

// The canned reply without a usable key, chosen by keywords in the message.
[[nodiscard]] std::string gemini_demo_reply(std::string_view message, const std::optional<AIContext>& context);

}  // namespace quintavo::ai
