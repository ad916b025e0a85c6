// Rust generation for every program the checker accepts: no crash, no
// assertion, no hang, a failure always names its reason, and no user text
// (names, strings, comments) can change the structure of what is written:
// every string literal and comment ends and the brackets balance. The
// compiler is never run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dsl/rustengine/rust_generator.h"
#include "dsl/semantic/analysis.h"

namespace {

const quintavo::dsl::KeywordTable& keywords() {
    static const quintavo::dsl::KeywordTable table = quintavo::dsl::build_keyword_table();
    return table;
}

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Line and block comments, string literals with their escapes, brackets.
void verify_structure(std::string_view code) {
    std::string open;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        const std::string_view rest = code.substr(i);
        if (rest.starts_with("//")) {
            i = code.find('\n', i);
            require(i != std::string_view::npos);
        } else if (rest.starts_with("/*")) {
            int depth = 0;
            for (; i < code.size(); ++i) {
                if (code.substr(i).starts_with("/*")) ++depth, ++i;
                else if (code.substr(i).starts_with("*/") && --depth == 0) break;
                else if (code.substr(i).starts_with("*/")) ++i;
            }
            require(i < code.size());
            ++i;
        } else if (c == '"') {
            for (++i; i < code.size() && code[i] != '"'; ++i) {
                if (code[i] == '\\') ++i;
            }
            require(i < code.size());
        } else if (c == '(' || c == '[' || c == '{') {
            open.push_back(c);
        } else if (c == ')' || c == ']' || c == '}') {
            const char expected = c == ')' ? '(' : c == ']' ? '[' : '{';
            require(!open.empty() && open.back() == expected);
            open.pop_back();
        }
    }
    require(open.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto program = quintavo::dsl::analyze_tdsl(keywords(), std::string_view(reinterpret_cast<const char*>(data), size));
    if (!program) return 0;
    auto source = quintavo::rustengine::generate_rust_source(std::move(*program));
    if (!source) {
        require(!source.error().empty());
        return 0;
    }
    verify_structure(*source);
    return 0;
}
