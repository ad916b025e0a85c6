#pragma once
// The assistant's records: the chart and editor context the page reports, one
// conversation entry, the answer of one chat turn and the steps an answer can
// ask for. Plain values: copies own every text and list. Only `AIContext` is
// ever read from JSON; all four write their fields in declaration order.

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json_codec.h"
#include "core/result.h"

namespace quintavo::ai {

// A UTC instant with nanosecond precision. JSON: RFC 3339 in UTC with a
// fraction of 3, 6 or 9 digits only when it is not zero
// ("2025-01-31T12:00:05.250Z", "2025-01-31T12:00:05Z").
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] Timestamp now_timestamp();
[[nodiscard]] std::string format_timestamp(Timestamp instant);

// A random UUID of version 4, lower-case hyphenated (36 characters).
[[nodiscard]] std::string new_message_id();

struct AIContext {
    std::optional<std::string> current_symbol;
    std::optional<std::string> chart_timeframe;
    std::vector<std::string> open_files;  // the first is the current file
    std::optional<std::string> trading_mode;
    std::optional<std::string> chart_data;
    std::optional<std::string> market_data;
    std::optional<std::string> portfolio;

    bool operator==(const AIContext&) const = default;
};

// The context before the page sends one: no open files, trading mode "paper".
[[nodiscard]] AIContext default_ai_context();

// Reads a context from an object (unknown keys ignored, a repeated one
// refused, `open_files` required) or from an array of exactly its seven
// values in field order; errors are the JSON codec's texts.
[[nodiscard]] Result<AIContext> deserialize_ai_context(const Json& value);

struct AIMessage {
    std::string id;
    std::string content;
    std::string role;  // "user" or "assistant"
    Timestamp timestamp;
    std::optional<AIContext> context;
};

// A message from the page: a fresh id, role "user", the current time.
[[nodiscard]] AIMessage make_user_message(std::string content, std::optional<AIContext> context);

// One step an answer asks for. JSON: externally tagged, an object whose one
// key is the variant's name, e.g. {"AnalyzeChart":{"symbol":"BTCUSDT","timeframe":"1h"}}.
struct AIAction {
    struct CreateFile {
        std::string path;
        std::string content;
    };
    struct EditFile {
        std::string path;
        std::string content;
    };
    struct ReadFile {
        std::string path;
    };
    struct DeleteFile {
        std::string path;
    };
    struct AnalyzeChart {
        std::string symbol;
        std::string timeframe;
    };
    struct RunBacktest {
        std::string strategy_path;
        std::unordered_map<std::string, std::string> parameters;  // written in the map's own order
    };
    struct PlaceOrder {
        std::string symbol;
        std::string side;
        double quantity = 0;
        std::string order_type;
    };
    struct ShowMessage {
        std::string message;
    };
    struct UpdateUI {
        std::string component;
        std::string data;
    };
    struct StreamResponse {
        std::string chunk;
    };

    // The index is the variant's position in this list.
    using Value = std::variant<CreateFile, EditFile, ReadFile, DeleteFile, AnalyzeChart, RunBacktest, PlaceOrder,
                               ShowMessage, UpdateUI, StreamResponse>;
    Value value;
};

struct AIResponse {
    std::string id;
    std::string content;
    std::vector<AIAction> actions;
    Timestamp timestamp;
    bool streaming = false;
};

}  // namespace quintavo::ai

namespace quintavo::json {

template <>
struct Codec<ai::Timestamp> {
    static Json write(ai::Timestamp instant) { return ai::format_timestamp(instant); }
};

template <>
struct RecordTraits<ai::AIContext> {
    static constexpr std::string_view name = "AIContext";
    static constexpr auto fields = std::make_tuple(
        field("current_symbol", &ai::AIContext::current_symbol),
        field("chart_timeframe", &ai::AIContext::chart_timeframe), field("open_files", &ai::AIContext::open_files),
        field("trading_mode", &ai::AIContext::trading_mode), field("chart_data", &ai::AIContext::chart_data),
        field("market_data", &ai::AIContext::market_data), field("portfolio", &ai::AIContext::portfolio));
};

// Written only.
template <>
struct RecordTraits<ai::AIMessage> {
    static constexpr std::string_view name = "AIMessage";
    static constexpr auto fields = std::make_tuple(
        field("id", &ai::AIMessage::id), field("content", &ai::AIMessage::content),
        field("role", &ai::AIMessage::role), field("timestamp", &ai::AIMessage::timestamp),
        field("context", &ai::AIMessage::context));
};

template <>
struct Codec<ai::AIAction> {
    static Json write(const ai::AIAction& action);
};

// Written only.
template <>
struct RecordTraits<ai::AIResponse> {
    static constexpr std::string_view name = "AIResponse";
    static constexpr auto fields = std::make_tuple(
        field("id", &ai::AIResponse::id), field("content", &ai::AIResponse::content),
        field("actions", &ai::AIResponse::actions), field("timestamp", &ai::AIResponse::timestamp),
        field("streaming", &ai::AIResponse::streaming));
};

}  // namespace quintavo::json
