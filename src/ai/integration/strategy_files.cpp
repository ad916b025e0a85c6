#include "ai/integration/strategy_files.h"

#include <array>
#include <ctime>
#include <filesystem>
#include <optional>

#include "ai/agents/text.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "ide/workspace_file_system.h"

namespace quintavo::ai {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view category_of(std::string_view name) {
    if (contains(name, "indicator")) return "indicator";
    if (contains(name, "bot") || contains(name, "ea")) return "bot";
    return "strategy";
}

std::string_view folder_of(std::string_view category) {
    if (category == "indicator") return "indicators";
    if (category == "bot") return "bots";
    return "strategies";
}

std::string_view strip_marks(std::string_view word) {
    auto mark = [](char c) { return c == '"' || c == '\'' || c == ',' || c == '.'; };
    while (!word.empty() && mark(word.front())) word.remove_prefix(1);
    while (!word.empty() && mark(word.back())) word.remove_suffix(1);
    return word;
}

struct Named {
    std::string file_name;
    std::string category;
};

// One line of the file-name scan; a later line replaces an earlier one.
void scan_line(std::string_view line, Named& named) {
    if (contains(line, "my_strategy.pine")) {
        named = {"my_strategy.pine", "strategy"};
        return;
    }
    if (!contains(line, ".pine") || !(contains(line, "file") || contains(line, "create") || contains(line, "save")))
        return;
    if (const auto open = line.find('"'); open != std::string_view::npos) {
        const auto close = line.find('"', open + 1);
        if (close == std::string_view::npos) return;
        const std::string_view quoted = line.substr(open + 1, close - open - 1);
        if (quoted.empty() || !quoted.ends_with(".pine")) return;
        named = {std::string(quoted), std::string(category_of(quoted))};
        return;
    }
    for (std::string_view word : split_unicode_words(line)) {
        if (!word.ends_with(".pine")) continue;
        const std::string_view stripped = strip_marks(word);
        named.file_name = std::string(stripped);
        if (stripped.ends_with(".pine")) {
            named.category = std::string(category_of(stripped));
            return;
        }
    }
}

std::string first_fenced_block(const std::vector<std::string_view>& lines) {
    std::string code;
    bool open = false;
    for (std::string_view line : lines) {
        if (trim_unicode(line).starts_with("```")) {
            if (open) break;
            open = true;
        } else if (open) {
            if (!code.empty()) code.push_back('\n');
            code += line;
        }
    }
    return code;
}

std::string unfenced_code(const std::vector<std::string_view>& lines) {
    std::string code;
    bool started = false;
    for (std::string_view line : lines) {
        const std::string_view t = trim_unicode(line);
        if (t.starts_with("strategy") || t.starts_with("indicator")) {
            started = true;
        } else if (!started) {
            continue;
        } else if (t.empty() && code.size() > 100) {
            break;
        }
        code += line;
        code.push_back('\n');
    }
    return code;
}

// A plain relative name: not absolute or rooted, no drive letter, no "..".
bool plain_relative(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

fs::path workspace_root() {
    if (auto ws = ide::WorkspaceFileSystem::create()) return ws->root();
    return fs::path("Documents") / "Quintavo" / "trading";
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &utc);
    return std::string(text, length);
}

}  // namespace

std::string suggest_file_name(std::string_view category, std::string_view extension, std::string_view text) {
    struct Word {
        std::string_view word;
        std::array<std::string_view, 2> hits;
    };
    static constexpr std::array<Word, 10> kWords{{
        {"sma", {"sma", "simple moving average"}},
        {"ema", {"ema", "exponential moving average"}},
        {"rsi", {"rsi", "rsi"}},
        {"macd", {"macd", "macd"}},
        {"bollinger", {"bollinger", "bollinger"}},
        {"stochastic", {"stochastic", "stochastic"}},
        {"atr", {"atr", "atr"}},
        {"unique", {"unique", "unique"}},
        {"scalping", {"scalping", "scalping"}},
        {"trend", {"trend", "trend"}},
    }};
    std::string base(category);
    bool any = false;
    for (const Word& w : kWords) {
        if (!contains_any(text, w.hits)) continue;
        base += "_";
        base += w.word;
        any = true;
    }
    if (!any) base += "_" + utc_stamp();
    return base + "." + std::string(extension);
}

async::Task<std::vector<AIAction>> extract_filename_and_content(std::string reply) {
    const std::vector<std::string_view> lines = split_lines(reply);
    Named named;
    for (std::string_view line : lines) scan_line(line, named);
    if (named.file_name.empty()) {
        const std::string lower = utf8::to_lower(reply);
        named.category = contains(lower, "indicator") ? "indicator" : "strategy";
        named.file_name = suggest_file_name(named.category, "tdsl", lower);
    }
    std::string code = first_fenced_block(lines);
    if (code.empty()) code = unfenced_code(lines);
    if (named.file_name.empty() || code.empty()) {
        log_line("⚠️ Failed to extract filename or content");
        log_line("⚠️ Filename: '" + named.file_name + "'");
        log_line("⚠️ Content length: " + std::to_string(code.size()));
        co_return std::vector<AIAction>{};
    }
    if (!plain_relative(named.file_name)) co_return std::vector<AIAction>{};
    const fs::path folder = workspace_root() / folder_of(named.category);
    auto confined = paths::confine(folder, named.file_name);
    if (!confined) co_return std::vector<AIAction>{};
    std::vector<AIAction> actions;
    actions.push_back(AIAction{AIAction::CreateFile{paths::path_to_string(*confined), std::move(code)}});
    co_return actions;
}

}  // namespace quintavo::ai
