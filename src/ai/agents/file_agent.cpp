/*
 * Turns a plain-language file request into a reply and one action. The lower-cased request selects
 * an operation from the phrase table, then the patterns take the name and content from the request
 * as it was written. A create without content falls back to a generated skeleton, and a read
 * fetches the file off the coroutine's thread. A request that gives no operation or no name ends
 * at the help text.
 */
#include "ai/agents/file_agent.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "ai/agents/text.h"
#include "core/async/blocking.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "platform/file_io.h"

namespace quintavo::ai {
namespace {

namespace fs = std::filesystem;

// Unicode white space: RE2's \s is ASCII only.
constexpr std::string_view kUnicodeSpace = R"re([\t\n\v\f\r\x{85}\p{Z}])re";

using Patterns = std::array<RE2, 3>;

const Patterns& file_name_patterns() {
    // Compiled once, at the first call, and then shared: a compiled RE2 may be matched from
    // several threads at once.
    static const Patterns patterns{{
        RE2(R"re(([a-zA-Z0-9_\-./\\]+\.[a-zA-Z0-9]+))re"),
        RE2(R"re("([^"]+)")re"),
        RE2(R"re(`([^`]+)`)re"),
    }};
    return patterns;
}

const Patterns& content_patterns() {
    // The dot does not match a line feed in RE2 by default, so a fenced body must sit on one line:
    // a language line followed by "x = 1" and the closing fence on that same line gives "x = 1". A
    // body spread over more lines falls through to the next patterns. The quote pattern needs no
    // closing quote and may run over line ends.
    static const Patterns patterns{{
        RE2(R"re(```(?:[a-zA-Z]*\n)?(.*?)```)re"),
        RE2(R"re("([^"]*))re"),
        RE2("content:" + std::string(kUnicodeSpace) + "*(.+)"),
    }};
    return patterns;
}

// The order of the patterns decides, not the place of the match: in 'read file "my notes" or
// a.txt' the dotted a.txt wins over the earlier quoted text. An empty capture still counts as a
// match and ends the search.
std::optional<std::string> first_capture(const Patterns& patterns, std::string_view text) {
    for (const RE2& re : patterns) {
        std::string capture;
        if (RE2::PartialMatch(text, re, &capture)) return capture;
    }
    return std::nullopt;
}

std::string fenced(std::string_view heading, std::string_view label, std::string_view body) {
    std::string out(heading);
    out += "\n\n";
    // An empty label leaves out its line as well, so a read reply goes straight from the heading
    // to the fence.
    if (!label.empty()) {
        out += label;
        out += '\n';
    }
    out += "```\n";
    out += body;
    out += "\n```";
    return out;
}

// The file as UTF-8 text. The name is confined to the working folder, as a
// name from a chat request must not reach the rest of the disk.
std::optional<std::string> read_named_file(const std::string& name) {
    // The error_code overload reports a missing working folder as a failed read instead of
    // throwing.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    auto path = paths::confine(cwd, name);
    if (!path) return std::nullopt;
    auto bytes = platform::read_regular_file(*path);
    // The text goes into a chat reply, so a file that is not valid UTF-8 counts as unreadable.
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

const char* const kHelp =
    "📁 I can help you with file operations! Here's what I can do:\n"
    "\n"
    "📝 **Create files**: \"Create file strategy.pine with a moving average strategy\"\n"
    "📖 **Read files**: \"Read file config.json\"\n"
    "✏️ **Edit files**: \"Edit file strategy.mq4 with new parameters\"\n"
    "🗑️ **Delete files**: \"Delete file old_strategy.rs\"\n"
    "\n"
    "I can generate code in:\n"
    "- PineScript (.pine)\n"
    "- MQL4/MQL5 (.mq4, .mq5)\n"
    "- NinjaScript (.cs)\n"
    "- Rust (.rs)\n"
    "\n"
    "What file operation would you like me to perform?";

enum class Operation { Create, Read, Edit, Delete };

// The phrases must be lower-case, as they are searched for in the lower-cased request.
struct PhraseRow {
    std::array<std::string_view, 2> phrases;
    Operation operation;
};
// The first row that matches wins: "create file a.txt, then delete file b.txt" is a create, and
// its name is a.txt.
constexpr std::array<PhraseRow, 4> kPhraseRows{{
    {{"create file", "write file"}, Operation::Create},
    {{"read file", "show file"}, Operation::Read},
    {{"edit file", "modify file"}, Operation::Edit},
    {{"delete file", "remove file"}, Operation::Delete},
}};

}  // namespace

std::optional<std::string> extract_file_name_pattern(std::string_view request) {
    return first_capture(file_name_patterns(), request);
}

std::optional<std::string> extract_code_content(std::string_view request) {
    auto capture = first_capture(content_patterns(), request);
    if (!capture) return std::nullopt;
    // A match of white space alone gives an empty string, not nullopt, so callers must test for
    // both.
    return std::string(trim_unicode(*capture));
}

std::string generate_tdsl_template(std::string_view request) {
    const std::string x(request);
    const std::string lower = utf8::to_lower(request);
    // Any substring counts: "ema" is also found inside "schema".
    constexpr std::array<std::string_view, 5> kIndicatorWords{"indicator", "rsi", "sma", "ema", "macd"};
    if (contains_any(lower, kIndicatorWords)) {
        return "// Trading DSL Indicator: " + x + "\n"
               "indicator \"" + x + "\" {\n"
               "    parameters {\n"
               "        int period = 14;\n"
               "        double multiplier = 1.0;\n"
               "    }\n"
               "\n"
               "    display {\n"
               "        type: \"line\";\n"
               "        color: \"blue\";\n"
               "        separate_window: true;\n"
               "    }\n"
               "\n"
               "    calculate() {\n"
               "        return rsi(period) * multiplier;\n"
               "    }\n"
               "}\n";
    }
    return "// Trading DSL Strategy: " + x + "\n"
           "strategy \"" + x + "\" {\n"
           "    version: \"1.0\"\n"
           "    author: \"Trading DSL User\"\n"
           "\n"
           "    parameters {\n"
           "        int rsi_period = 14;\n"
           "        double oversold_level = 30.0;\n"
           "        double overbought_level = 70.0;\n"
           "        double position_size = 100.0;\n"
           "    }\n"
           "\n"
           "    initialize() {\n"
           "        double initial_balance = 10000.0;\n"
           "    }\n"
           "\n"
           "    process_tick() {\n"
           "        double rsi_val = rsi(rsi_period);\n"
           "\n"
           "        if (rsi_val < oversold_level) {\n"
           "            buy(position_size);\n"
           "        } else if (rsi_val > overbought_level) {\n"
           "            sell(position_size);\n"
           "        }\n"
           "    }\n"
           "}\n";
}

async::Task<Result<AIResponse>> FileAgent::process(AIMessage message) {
    // The reference stays valid across the co_await below because the message is a by-value
    // parameter kept in the coroutine frame.
    const std::string& request = message.content;
    log_line("📁 File Agent processing: " + request);
    // Used for the phrase test only; name and content come from the request itself, so their
    // letter case survives.
    const std::string lower = utf8::to_lower(request);
    for (const PhraseRow& row : kPhraseRows) {
        if (!contains_any(lower, row.phrases)) continue;
        auto name = extract_file_name_pattern(request);
        // The name does not depend on the row, so a request without one passes the remaining rows
        // too and gets the help text.
        if (!name) continue;
        switch (row.operation) {
            case Operation::Create: {
                std::string content = extract_code_content(request).value_or("");
                // Covers both no match and a blank one.
                if (content.empty()) content = generate_tdsl_template(request);
                // Must come before the action is built, which moves the content away.
                std::string reply = fenced("✅ Created file: " + *name, "Content:", content);
                co_return agent_response(std::move(reply), {AIAction{AIAction::CreateFile{*name, std::move(content)}}});
            }
            case Operation::Read: {
                // File access may block, so it runs through run_blocking. Capturing the name by
                // reference works because it stays in this frame until the await ends.
                auto text = co_await async::run_blocking([&name] { return read_named_file(*name); });
                std::string reply = text ? fenced("📖 File content of " + *name + ":", "", *text)
                                         : "❌ Could not read file: " + *name;
                // The action is sent even when the read failed; only the reply text tells the two
                // apart.
                co_return agent_response(std::move(reply), {AIAction{AIAction::ReadFile{*name}}});
            }
            case Operation::Edit: {
                // Unlike a create, an edit without content gets no skeleton: the block and the
                // action's content are both empty.
                std::string content = extract_code_content(request).value_or("");
                std::string reply = fenced("✏️ Edited file: " + *name, "New content:", content);
                co_return agent_response(std::move(reply), {AIAction{AIAction::EditFile{*name, std::move(content)}}});
            }
            case Operation::Delete:
                co_return agent_response("🗑️ Deleted file: " + *name, {AIAction{AIAction::DeleteFile{*name}}});
        }
    }
    co_return agent_response(kHelp, {});
}

std::vector<std::string> FileAgent::capabilities() const {
    return {"Create files",          "Read files",        "Edit files",
            "Delete files",          "Generate PineScript code", "Generate MQL code",
            "Generate NinjaScript code", "Generate Rust code"};
}

async::Task<bool> FileAgent::can_handle(const AIMessage& message) const {
    // Wider than the phrases process looks for: "create an alert" is accepted here and then
    // answered with the help text.
    constexpr std::array<std::string_view, 6> kWords{"file", "create", "read", "edit", "delete", "write"};
    co_return contains_any(utf8::to_lower(message.content), kWords);
}

}  // namespace quintavo::ai
