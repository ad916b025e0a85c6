#include "ai/providers/openai_provider.h"

#include <optional>

#include <fmt/format.h>

#include "ai/providers/provider_support.h"
#include "core/log.h"

namespace quintavo::ai {
namespace {

constexpr std::string_view kOpenAiHost = "https://api.openai.com";

// `content` is null when the model refused (then `refusal` says why) or
// gave no text (finish_reason says why); the key itself is always sent.
struct OpenAIResponseMessage {
    Json content;
    std::optional<std::string> refusal;
};
struct OpenAIChoice {
    OpenAIResponseMessage message;
    std::optional<std::string> finish_reason;
};
struct OpenAIResponse {
    std::vector<OpenAIChoice> choices;
};

}  // namespace
}  // namespace quintavo::ai

namespace quintavo::json {
template <>
struct RecordTraits<ai::OpenAIResponseMessage> {
    static constexpr std::string_view name = "OpenAIResponseMessage";
    static constexpr auto fields = std::make_tuple(field("content", &ai::OpenAIResponseMessage::content),
                                                   field("refusal", &ai::OpenAIResponseMessage::refusal));
};
template <>
struct RecordTraits<ai::OpenAIChoice> {
    static constexpr std::string_view name = "OpenAIChoice";
    static constexpr auto fields = std::make_tuple(field("message", &ai::OpenAIChoice::message),
                                                   field("finish_reason", &ai::OpenAIChoice::finish_reason));
};
template <>
struct RecordTraits<ai::OpenAIResponse> {
    static constexpr std::string_view name = "OpenAIResponse";
    static constexpr auto fields = std::make_tuple(field("choices", &ai::OpenAIResponse::choices));
};
}  // namespace quintavo::json

namespace quintavo::ai {
namespace {

Json chat_message(const char* role, std::string_view content) {
    Json out = Json::object();
    out["role"] = role;
    out["content"] = content;
    return out;
}

std::string request_body(const std::string& model, const std::string& system, std::string_view message) {
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = Json::array({chat_message("system", system), chat_message("user", message)});
    // The 32-bit float 0.7 written in its shortest form.
    body["temperature"] = 0.7;
    body["max_tokens"] = 2048;
    body["stream"] = false;
    return body.dump();
}

// The first choice's text, after the cut-short line when the token limit
// stopped it; a refusal, or no text, is an error naming why.
Result<std::string> answer_of(OpenAIChoice choice) {
    OpenAIResponseMessage& message = choice.message;
    if (message.refusal) return tl::make_unexpected("OpenAI refused: " + *message.refusal);
    if (message.content.is_string()) {
        // "length": the token limit stopped it, so the text is incomplete.
        if (choice.finish_reason == "length")
            return std::string(kCutShortLine) + "length\n\n" + message.content.get<std::string>();
        return message.content.get<std::string>();
    }
    if (!message.content.is_null()) return tl::make_unexpected(decoding_error(json::invalid_type(message.content, "a string")));
    return tl::make_unexpected("OpenAI gave no answer: " + choice.finish_reason.value_or("no finish_reason"));
}

}  // namespace

OpenAIProvider::OpenAIProvider(connect::HttpClient client)
    : model_("gpt-4"),
      base_url_(https_setting_or("QUINTAVO_OPENAI_BASE_URL", kOpenAiHost).map([](std::string base) {
          return base + "/v1";
      })),
      client_(std::move(client)) {
    if (auto key = read_env_text("OPENAI_API_KEY")) api_key_ = std::move(*key);
    else log_line("⚠️  OPENAI_API_KEY not found in environment. Using demo mode.");
}

async::Task<Result<std::string>> OpenAIProvider::generate_response(std::string message,
                                                                   std::optional<AIContext> context) const {
    if (api_key_.empty()) co_return openai_demo_reply(message);
    if (!base_url_) co_return tl::make_unexpected(base_url_.error());
    const std::string url = *base_url_ + "/chat/completions";
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + api_key_},
                                                                {"Content-Type", "application/json"}};
    std::string request = request_body(model_, build_openai_system_prompt(context), message);
    auto body = co_await post_json(client_, url, std::move(headers), std::move(request), "OpenAI API error: ");
    if (!body) co_return tl::make_unexpected(std::move(body.error()));
    auto response = json::read<OpenAIResponse>(*body);
    if (!response) co_return tl::make_unexpected(decoding_error(response.error()));
    if (response->choices.empty()) co_return tl::make_unexpected(std::string("No response from OpenAI API"));
    co_return answer_of(std::move(response->choices.front()));
}

async::Task<Result<ChunkStream>> OpenAIProvider::stream_response(std::string message,
                                                                 std::optional<AIContext> context) const {
    auto reply = co_await generate_response(std::move(message), std::move(context));
    if (!reply) co_return tl::make_unexpected(std::move(reply.error()));
    co_return co_await stream_chunks(std::move(*reply), 8, std::chrono::milliseconds(40));
}

async::Task<bool> OpenAIProvider::is_available() const { co_return true; }

std::string OpenAIProvider::name() const { return "OpenAI GPT-4"; }

ProviderCapabilities OpenAIProvider::capabilities() const { return {2048, true, true, false, true}; }

std::string build_openai_system_prompt(const std::optional<AIContext>& context) {
    std::string prompt =
        "You are an expert trading AI assistant integrated into a professional trading platform. You specialize in:\n"
        "- Creating trading strategies in PineScript, MQL, NinjaScript, and Rust\n"
        "- Technical analysis and chart pattern recognition\n"
        "- File operations and code editing like Cursor IDE\n"
        "- Backtesting and strategy optimization\n"
        "- Risk management and position sizing\n"
        "- Live trading assistance and market analysis\n"
        "\n";
    if (context) {
        prompt += "Current trading context:\n";
        if (context->current_symbol) prompt += "- Symbol: " + *context->current_symbol + "\n";
        if (context->chart_timeframe) prompt += "- Timeframe: " + *context->chart_timeframe + "\n";
        if (context->trading_mode) prompt += "- Mode: " + *context->trading_mode + "\n";
        if (!context->open_files.empty()) prompt += "- Open files: " + join_names(context->open_files) + "\n";
    }
    prompt += "\nProvide practical, actionable responses with code examples when appropriate.";
    return prompt;
}

std::string openai_demo_reply(std::string_view message) {
    return fmt::format(
        "OpenAI GPT-4 (Demo Mode)\n"
        "\n"
        "I understand your request: '{}'\n"
        "\n"
        "As a trading AI assistant, I would help you with:\n"
        "🤖 Strategy development and optimization\n"
        "📊 Advanced technical analysis\n"
        "💻 Code generation in multiple languages\n"
        "⚡ High-performance backtesting\n"
        "🎯 Risk management strategies\n"
        "\n"
        "To enable full OpenAI capabilities, please set your OPENAI_API_KEY environment variable.\n"
        "\n"
        "Currently using Gemini as the primary provider.",
        message);
}

}  // namespace quintavo::ai
