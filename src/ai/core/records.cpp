/*
 * Creates the assistant's ids, timestamps, default context and user messages, and writes
 * timestamps and actions in their JSON form. An action is written by visiting its variant: the
 * overload for the held type names its fields, and one helper wraps them under the variant's name.
 */
#include "ai/core/records.h"

#include <fmt/format.h>

#include "core/sodium.h"

namespace quintavo::ai {

Timestamp now_timestamp() {
    // The clock's own tick differs between platforms, so the cast fixes the type to nanoseconds;
    // it adds no precision.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_timestamp(Timestamp instant) {
    using namespace std::chrono;
    // Rounds down even before 1970, which keeps the time of day from going negative: one second
    // before the epoch becomes 1969-12-31 and 23:59:59.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> time{instant - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  time.hours().count(), time.minutes().count(), time.seconds().count());
    const auto nanos = time.subseconds().count();
    // Picks the shortest of three widths that loses nothing: 250,000,000 ns gives ".250", 250,000
    // gives ".000250" and 1,500 gives ".000001500". Zero passes this first test and adds no
    // fraction.
    if (nanos % 1'000'000 == 0) {
        if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", nanos);
    }
    out += 'Z';
    return out;
}

std::string new_message_id() { return random_uuid(); }

AIContext default_ai_context() {
    AIContext context;
    context.trading_mode = "paper";
    return context;
}

Result<AIContext> deserialize_ai_context(const Json& value) { return json::read<AIContext>(value); }

AIMessage make_user_message(std::string content, std::optional<AIContext> context) {
    // The initialisers follow the declaration order of AIMessage; id, content and role are all
    // strings, so a swap would still compile.
    return AIMessage{new_message_id(), std::move(content), "user", now_timestamp(), std::move(context)};
}

}  // namespace quintavo::ai

namespace quintavo::json {
namespace {

using ai::AIAction;

// std::visit needs an overload for each alternative, so a type added to AIAction::Value without
// one here does not compile.
struct ActionWriter {
    Json operator()(const AIAction::CreateFile& a) const {
        return tagged("CreateFile", {{"path", a.path}, {"content", a.content}});
    }
    Json operator()(const AIAction::EditFile& a) const {
        return tagged("EditFile", {{"path", a.path}, {"content", a.content}});
    }
    Json operator()(const AIAction::ReadFile& a) const { return tagged("ReadFile", {{"path", a.path}}); }
    Json operator()(const AIAction::DeleteFile& a) const { return tagged("DeleteFile", {{"path", a.path}}); }
    Json operator()(const AIAction::AnalyzeChart& a) const {
        return tagged("AnalyzeChart", {{"symbol", a.symbol}, {"timeframe", a.timeframe}});
    }
    Json operator()(const AIAction::RunBacktest& a) const {
        return tagged("RunBacktest", {{"strategy_path", a.strategy_path}, {"parameters", json::write(a.parameters)}});
    }
    Json operator()(const AIAction::PlaceOrder& a) const {
        return tagged("PlaceOrder", {{"symbol", a.symbol},
                                     {"side", a.side},
                                     {"quantity", json::write(a.quantity)},
                                     {"order_type", a.order_type}});
    }
    Json operator()(const AIAction::ShowMessage& a) const { return tagged("ShowMessage", {{"message", a.message}}); }
    Json operator()(const AIAction::UpdateUI& a) const {
        return tagged("UpdateUI", {{"component", a.component}, {"data", a.data}});
    }
    Json operator()(const AIAction::StreamResponse& a) const { return tagged("StreamResponse", {{"chunk", a.chunk}}); }

    // Builds the outer object with one key: "ReadFile" with the path "a.txt" becomes
    // {"ReadFile":{"path":"a.txt"}}. The variant text is what the reader tells actions apart by,
    // so renaming it changes the format.
    static Json tagged(const char* variant, std::initializer_list<std::pair<const char*, Json>> fields) {
        Json inner = Json::object();
        for (const auto& [key, value] : fields) inner[key] = value;
        Json out = Json::object();
        out[variant] = std::move(inner);
        return out;
    }
};

}  // namespace

Json Codec<AIAction>::write(const AIAction& action) { return std::visit(ActionWriter{}, action.value); }

}  // namespace quintavo::json
