#pragma once
// The OpenAI provider: one chat-completions request per prompt, with a
// system text built from the context and the message as the user turn. The
// key travels as a Bearer token and appears in no diagnostic or error text.
// A reply without text is an error: the model's refusal, or the reason it
// finished.

#include <optional>
#include <string>
#include <string_view>

#include "account/connect/webrequest/http_client.h"
#include "ai/providers/ai_provider.h"

namespace quintavo::ai {

class OpenAIProvider final : public AIProvider {
public:
    // Reads OPENAI_API_KEY (printing the demo-mode warning when it is not
    // set) and the QUINTAVO_OPENAI_BASE_URL setting (https only), once. `client` is the
    // program's HTTP client; each request is bounded to 30 s.
    explicit OpenAIProvider(connect::HttpClient client);

    [[nodiscard]] async::Task<Result<std::string>> generate_response(
        std::string message, std::optional<AIContext> context) const override;
    [[nodiscard]] async::Task<Result<ChunkStream>> stream_response(
        std::string message, std::optional<AIContext> context) const override;
    [[nodiscard]] async::Task<bool> is_available() const override;
    [[nodiscard]] std::string name() const override;  // "OpenAI GPT-4"
    [[nodiscard]] ProviderCapabilities capabilities() const override;

private:
    std::string model_;
    Result<std::string> base_url_;  // scheme and host, then "/v1"; an error when not https
    std::string api_key_;   // empty: demo mode
    connect::HttpClient client_;
};

// The system text: the assistant's specialities, the context lines that are
// present, then the closing sentence. The message is not part of it.
[[nodiscard]] std::string build_openai_system_prompt(const std::optional<AIContext>& context);

// The one canned reply without a key.
[[nodiscard]] std::string openai_demo_reply(std::string_view message);

}  // namespace quintavo::ai
