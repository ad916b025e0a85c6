#include "ai/integration/strategy_files.h"

#include <array>
#include <ctime>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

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

// A fenced block of code and the name the prose before it gave (since the
// block before it ended): a name introduces the block that follows it, so
// each block is saved under its own name.
struct Block {
    Named named;
    std::string code;
};

// After the last block, a line names it only when it asks for it to be
// saved and nothing named it before: a file mentioned in the prose after
// the code ("better than the old file momentum.pine") names nothing.
bool asks_to_save(std::string_view line) {
    std::string lower(line);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return contains(lower, "save") || contains(lower, "create");
}

void name_from_trailing(Block& block, const std::vector<std::string_view>& trailing) {
    if (!block.named.file_name.empty()) return;
    for (std::string_view line : trailing)
        if (asks_to_save(line)) scan_line(line, block.named);
}

std::vector<Block> fenced_blocks(const std::vector<std::string_view>& lines) {
    std::vector<Block> blocks;
    Named prose;
    std::vector<std::string_view> after_last;
    std::optional<Block> open;
    for (std::string_view line : lines) {
        if (trim_unicode(line).starts_with("```")) {
            if (open) {
                blocks.push_back(std::move(*open));
                open.reset();
            } else {
                open = Block{std::move(prose), {}};
                prose = {};
                after_last.clear();
            }
        } else if (open) {
            if (!open->code.empty()) open->code.push_back('\n');
            open->code += line;
        } else {
            scan_line(line, prose);
            after_last.push_back(line);
        }
    }
    // A block never closed runs to the end of the reply.
    if (open) blocks.push_back(std::move(*open));
    else if (!blocks.empty()) name_from_trailing(blocks.back(), after_last);
    return blocks;
}

// Code without fences: from the first line that starts with "strategy" or
// "indicator"; the lines before it may name it, and those after it as after
// a block.
Block unfenced_code(const std::vector<std::string_view>& lines) {
    Block block;
    bool started = false;
    std::size_t k = 0;
    for (; k < lines.size(); ++k) {
        const std::string_view line = lines[k];
        const std::string_view t = trim_unicode(line);
        if (t.starts_with("strategy") || t.starts_with("indicator")) {
            started = true;
        } else if (!started) {
            scan_line(line, block.named);
            continue;
        } else if (t.empty() && block.code.size() > 100) {
            break;
        }
        block.code += line;
        block.code.push_back('\n');
    }
    if (!started) return {};
    name_from_trailing(block, {lines.begin() + static_cast<std::ptrdiff_t>(k), lines.end()});
    return block;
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

namespace {

std::string suggested_name(const std::string& reply, Named& named) {
    const std::string lower = utf8::to_lower(reply);
    named.category = contains(lower, "indicator") ? "indicator" : "strategy";
    return suggest_file_name(named.category, "tdsl", lower);
}

// The CreateFile of one block, or the line saying why it was not saved.
AIAction file_action(const Block& block) {
    const std::string& name = block.named.file_name;
    const std::string_view folder_name = folder_of(block.named.category);
    std::optional<fs::path> confined;
    if (plain_relative(name)) {
        if (auto inside = paths::confine(workspace_root() / folder_name, name)) confined = std::move(*inside);
    }
    if (!confined) {
        return AIAction{AIAction::ShowMessage{
            fmt::format("❌ Not saved: the file name \"{}\" does not name a file inside the {} folder", name,
                        folder_name)}};
    }
    return AIAction{AIAction::CreateFile{paths::path_to_string(*confined), block.code}};
}

}  // namespace

async::Task<std::vector<AIAction>> extract_filename_and_content(std::string reply) {
    const std::vector<std::string_view> lines = split_lines(reply);
    std::vector<Block> blocks = fenced_blocks(lines);
    std::erase_if(blocks, [](const Block& b) { return b.code.empty(); });
    if (blocks.empty()) {
        Block unfenced = unfenced_code(lines);
        if (!unfenced.code.empty()) blocks.push_back(std::move(unfenced));
    }
    // The first block is the reply's code, named or not; a later one is
    // saved only under a name of its own (an unnamed one is an example).
    if (!blocks.empty() && blocks.front().named.file_name.empty())
        blocks.front().named.file_name = suggested_name(reply, blocks.front().named);
    std::erase_if(blocks, [](const Block& b) { return b.named.file_name.empty(); });
    if (blocks.empty()) {
        // The name the reply gives, for the log: its last naming line.
        Named named;
        for (std::string_view line : lines) scan_line(line, named);
        if (named.file_name.empty()) named.file_name = suggested_name(reply, named);
        log_line("⚠️ Failed to extract filename or content");
        log_line("⚠️ Filename: '" + named.file_name + "'");
        log_line("⚠️ Content length: 0");
        co_return std::vector<AIAction>{};
    }
    std::vector<AIAction> actions;
    for (const Block& block : blocks) actions.push_back(file_action(block));
    co_return actions;
}

}  // namespace quintavo::ai
