#include "ai/providers/gemini_provider.h"

#include <optional>

#include <fmt/format.h>

#include "ai/providers/provider_support.h"
#include "core/log.h"

namespace quintavo::ai {
namespace {

constexpr std::string_view kGeminiHost = "https://generativelanguage.googleapis.com";
constexpr std::string_view kKeyPrefix = "AIza";
// Shorter keys cannot be real ones: they get the demo reply, not a request.
constexpr std::size_t kMinimumKeyBytes = 10;

// A model that thinks marks its thought parts; they are not the answer.
struct GeminiResponsePart {
    std::string text;
    std::optional<bool> thought;
};
struct GeminiResponseContent {
    std::optional<std::vector<GeminiResponsePart>> parts;
};
// A candidate that stopped for a reason other than its natural end names it
// in finishReason, with finishMessage as detail; a blocked one may carry no
// content at all.
struct GeminiCandidate {
    std::optional<GeminiResponseContent> content;
    std::optional<std::string> finish_reason;
    std::optional<std::string> finish_message;
};
// Present when the prompt itself was blocked, and then no candidate comes.
struct GeminiPromptFeedback {
    std::optional<std::string> block_reason;
};
struct GeminiResponse {
    std::optional<std::vector<GeminiCandidate>> candidates;
    std::optional<GeminiPromptFeedback> prompt_feedback;
};

}  // namespace
}  // namespace quintavo::ai

namespace quintavo::json {
template <>
struct RecordTraits<ai::GeminiResponsePart> {
    static constexpr std::string_view name = "GeminiResponsePart";
    static constexpr auto fields = std::make_tuple(field("text", &ai::GeminiResponsePart::text),
                                                   field("thought", &ai::GeminiResponsePart::thought));
};
template <>
struct RecordTraits<ai::GeminiResponseContent> {
    static constexpr std::string_view name = "GeminiResponseContent";
    static constexpr auto fields = std::make_tuple(field("parts", &ai::GeminiResponseContent::parts));
};
template <>
struct RecordTraits<ai::GeminiCandidate> {
    static constexpr std::string_view name = "GeminiCandidate";
    static constexpr auto fields = std::make_tuple(field("content", &ai::GeminiCandidate::content),
                                                   field("finishReason", &ai::GeminiCandidate::finish_reason),
                                                   field("finishMessage", &ai::GeminiCandidate::finish_message));
};
template <>
struct RecordTraits<ai::GeminiPromptFeedback> {
    static constexpr std::string_view name = "GeminiPromptFeedback";
    static constexpr auto fields = std::make_tuple(field("blockReason", &ai::GeminiPromptFeedback::block_reason));
};
template <>
struct RecordTraits<ai::GeminiResponse> {
    static constexpr std::string_view name = "GeminiResponse";
    static constexpr auto fields = std::make_tuple(field("candidates", &ai::GeminiResponse::candidates),
                                                   field("promptFeedback", &ai::GeminiResponse::prompt_feedback));
};
}  // namespace quintavo::json

namespace quintavo::ai {
namespace {

std::string request_body(const std::string& prompt) {
    Json part = Json::object();
    part["text"] = prompt;
    Json content = Json::object();
    content["parts"] = Json::array({part});
    Json config = Json::object();
    // The 32-bit floats 0.7 and 0.8 written in their shortest form.
    config["temperature"] = 0.7;
    config["top_p"] = 0.8;
    config["top_k"] = 40;
    config["max_output_tokens"] = 2048;
    Json body = Json::object();
    body["contents"] = Json::array({content});
    body["generation_config"] = std::move(config);
    return body.dump();
}

// The tests look for ASCII words only, and no character outside ASCII
// lower-cases to an ASCII letter of them, so ASCII folding decides alike.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// The finish reasons that flag what was generated: its text is not an answer.
bool is_block(std::string_view reason) {
    static constexpr std::string_view kBlocks[] = {"SAFETY", "RECITATION",  "LANGUAGE",      "BLOCKLIST",
                                                   "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY", "IMAGE_PROHIBITED_CONTENT"};
    for (std::string_view block : kBlocks)
        if (reason == block) return true;
    return false;
}

// The natural end, and the unset value, are no early stop.
bool is_natural_end(std::string_view reason) { return reason == "STOP" || reason == "FINISH_REASON_UNSPECIFIED"; }

std::string with_detail(std::string text, const std::optional<std::string>& detail) {
    if (detail && !detail->empty()) text += " (" + *detail + ")";
    return text;
}

// The answer of a decoded reply: the first candidate's text parts joined
// in order (an answer may come in several), its thoughts left out, unless the prompt or the answer was blocked (an error naming
// the reason) or the answer stopped early (said in a line before it).
Result<std::string> answer_of(GeminiResponse response) {
    const bool none = !response.candidates || response.candidates->empty();
    if (none && response.prompt_feedback && response.prompt_feedback->block_reason)
        return tl::make_unexpected("Gemini blocked the prompt: " + *response.prompt_feedback->block_reason);
    if (!response.candidates) return tl::make_unexpected(decoding_error(json::missing_field("candidates")));
    if (none) return tl::make_unexpected(std::string("No response from Gemini API"));
    GeminiCandidate& first = response.candidates->front();
    std::optional<std::string> text;
    if (first.content && first.content->parts) {
        for (GeminiResponsePart& part : *first.content->parts) {
            if (part.thought.value_or(false)) continue;
            if (!text) text.emplace();
            *text += part.text;
        }
    }
    const std::string reason = first.finish_reason.value_or("STOP");
    if (is_natural_end(reason)) {
        if (!text) return tl::make_unexpected(std::string("No response from Gemini API"));
        return std::move(*text);
    }
    if (is_block(reason))
        return tl::make_unexpected(with_detail("Gemini blocked the answer: " + reason, first.finish_message));
    if (!text) return tl::make_unexpected(with_detail("Gemini gave no answer: " + reason, first.finish_message));
    return with_detail(std::string(kCutShortLine) + reason, first.finish_message) + "\n\n" + *text;
}

}  // namespace

GeminiProvider::GeminiProvider(connect::HttpClient client)
    : model_("gemini-2.0-flash-exp"),
      base_url_(https_setting_or("QUINTAVO_GEMINI_BASE_URL", kGeminiHost).map([](std::string base) {
          return base + "/v1beta/models";
      })),
      client_(std::move(client)) {
    if (auto key = read_env_text("GEMINI_API_KEY")) {
        api_key_ = std::move(*key);
        if (!api_key_.starts_with(kKeyPrefix))
            logf("⚠️  GEMINI_API_KEY format might be incorrect: Gemini API keys should start with '{}'.", kKeyPrefix);
    } else {
        log_line("⚠️  GEMINI_API_KEY not found in environment. Using demo mode.");
    }
}

async::Task<Result<std::string>> GeminiProvider::generate_response(std::string message,
                                                                   std::optional<AIContext> context) const {
    if (api_key_.size() < kMinimumKeyBytes) co_return gemini_demo_reply(message, context);
    if (!base_url_) co_return tl::make_unexpected(base_url_.error());
    const std::string url = *base_url_ + "/" + model_ + ":generateContent";
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                {"x-goog-api-key", api_key_}};
    std::string request = request_body(build_gemini_prompt(message, context));
    auto body = co_await post_json(client_, url, std::move(headers), std::move(request), "Gemini API error: ");
    if (!body) co_return tl::make_unexpected(std::move(body.error()));
    auto response = json::read<GeminiResponse>(*body);
    if (!response) co_return tl::make_unexpected(decoding_error(response.error()));
    co_return answer_of(std::move(*response));
}

async::Task<Result<ChunkStream>> GeminiProvider::stream_response(std::string message,
                                                                 std::optional<AIContext> context) const {
    auto reply = co_await generate_response(std::move(message), std::move(context));
    if (!reply) co_return tl::make_unexpected(std::move(reply.error()));
    co_return co_await stream_chunks(std::move(*reply), 10, std::chrono::milliseconds(50));
}

async::Task<bool> GeminiProvider::is_available() const { co_return true; }

std::string GeminiProvider::name() const { return "Google Gemini"; }

ProviderCapabilities GeminiProvider::capabilities() const { return {2048, true, true, true, true}; }

std::string build_gemini_prompt(std::string_view message, const std::optional<AIContext>& context) {
    std::string prompt =
        "You are an expert trading AI assistant integrated into a professional trading platform. You can help with:\n"
        "- Creating and editing trading strategies (PineScript, MQL, NinjaScript, Rust)\n"
        "- Analyzing charts and market patterns\n"
        "- File operations (read/write/edit files like Cursor IDE)\n"
        "- Backtesting strategies\n"
        "- Live trading assistance\n"
        "- Risk management\n"
        "\n";
    if (context) {
        if (context->current_symbol) prompt += "Current symbol: " + *context->current_symbol + "\n";
        if (context->chart_timeframe) prompt += "Current timeframe: " + *context->chart_timeframe + "\n";
        if (context->trading_mode) prompt += "Trading mode: " + *context->trading_mode + "\n";
        if (!context->open_files.empty()) prompt += "Open files: " + join_names(context->open_files) + "\n";
        prompt += "\n";
    }
    prompt += "User request: ";
    prompt += message;
    return prompt;
}

std::string gemini_demo_reply(std::string_view message, const std::optional<AIContext>& context) {
    const std::string lower = ascii_lower(message);
    if (contains(lower, "create file") || contains(lower, "write file")) {
        return fmt::format(
            "I can help you create files! Here's what I would do:\n"
            "\n"
            "1. Analyze your request: '{}'\n"
            "2. Determine the file type and content needed\n"
            "3. Create the file with appropriate content\n"
            "4. Ensure proper formatting and syntax\n"
            "\n"
            "To enable full functionality, please set your GEMINI_API_KEY environment variable.",
            message);
    }
    if (contains(lower, "chart") || contains(lower, "analyze")) {
        const std::string symbol = context && context->current_symbol ? *context->current_symbol : "BTCUSDT";
        return fmt::format(
            "I can analyze charts for {}! Here's what I would look for:\n"
            "\n"
            "📊 Technical Analysis:\n"
            "- Support and resistance levels\n"
            "- Trend patterns (ascending/descending triangles, flags, etc.)\n"
            "- Volume analysis\n"
            "- RSI, MACD, and other indicators\n"
            "\n"
            "📈 Current Market Context:\n"
            "- Market sentiment\n"
            "- Recent price action\n"
            "- Key levels to watch\n"
            "\n"
            "To get real-time analysis, please set your GEMINI_API_KEY environment variable.",
            symbol);
    }
    if (contains(lower, "strategy") || contains(lower, "indicator")) {
        return fmt::format(
            "I can generate trading strategies! Here's what I would create:\n"
            "\n"
            "🤖 Strategy for: '{}'\n"
            "\n"
            "📝 Available Languages:\n"
            "- PineScript (TradingView)\n"
            "- MQL4/MQL5 (MetaTrader)\n"
            "- NinjaScript (NinjaTrader)\n"
            "- Rust (Ultra-fast execution)\n"
            "\n"
            "⚡ Features I would include:\n"
            "- Entry and exit conditions\n"
            "- Risk management\n"
            "- Position sizing\n"
            "- Stop loss and take profit\n"
            "- Backtesting compatibility\n"
            "\n"
            "To generate actual code, please set your GEMINI_API_KEY environment variable.",
            message);
    }
    return fmt::format(
        "Hello! I'm your AI trading assistant. I understand you said: '{}'\n"
        "\n"
        "🤖 I'm ready to help with:\n"
        "📝 File operations (create, edit, read files)\n"
        "📊 Chart analysis and pattern recognition\n"
        "🔧 Strategy generation (PineScript, MQL, NinjaScript, Rust)\n"
        "⚡ Backtesting and optimization\n"
        "🎯 Live trading assistance\n"
        "\n"
        "💡 Currently running in demo mode. To unlock full AI capabilities, please set your GEMINI_API_KEY "
        "environment variable.\n"
        "\n"
        "What would you like me to help you with?",
        message);
}

}  // namespace quintavo::ai
