// Rust generation for every program the checker accepts: no crash, no
// assertion, no hang, generation succeeds (the checker refuses what the
// generator cannot write), and no user text (names, strings, comments) can
// change the structure of what is written: every string literal and comment
// ends and the brackets balance.
//
// The slow tier, run by hand: QUINTAVO_FUZZ_RUSTC_EVERY=N also builds every
// Nth generated program with the search path's rustc for wasm32, and a build
// the compiler refuses prints the program and traps (give libFuzzer a
// -timeout of a minute or so). Whenever the generator changes, run it with
// N = 1 over the grown corpus once (-runs=0 with build-fuzz/corpus/fuzz_generate
// and the seeds): the checker lets through programs the generated code must
// still build. Without the variable the compiler is never
// run; CI builds the fixed seed corpus (fuzz/corpus/fuzz_generate) this way
// through the generator's unit tests.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dsl/rustengine/compiler.h"
#include "dsl/rustengine/rust_generator.h"
#include "dsl/rustengine/toolchain.h"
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

std::size_t rustc_every() {
    static const std::size_t every = [] {
        const char* text = std::getenv("QUINTAVO_FUZZ_RUSTC_EVERY");
        return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{0};
    }();
    return every;
}

void build_sample(std::string_view tdsl, const std::string& rust) {
    static std::size_t generated = 0;
    const std::size_t every = rustc_every();
    if (every == 0 || generated++ % every != 0) return;
    static const quintavo::rustengine::RustCompiler compiler = [] {
        auto toolchain = quintavo::rustengine::detect_toolchain(quintavo::rustengine::ToolchainSearch::from_process());
        if (!toolchain) {
            std::fprintf(stderr, "No Rust compiler for the slow tier: %s\n", toolchain.error().c_str());
            std::abort();
        }
        return quintavo::rustengine::RustCompiler{*toolchain, {}, {}};
    }();
    auto module = quintavo::rustengine::compile_to_wasm(compiler, rust);
    if (!module) {
        std::fprintf(stderr, "rustc refused the program\n--- TDSL\n%.*s\n--- %s\n", static_cast<int>(tdsl.size()),
                     tdsl.data(), module.error().c_str());
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view tdsl(reinterpret_cast<const char*>(data), size);
    auto program = quintavo::dsl::analyze_tdsl(keywords(), tdsl);
    // A source of no items has nothing to generate, and says so.
    if (!program || program->items.empty()) return 0;
    auto source = quintavo::rustengine::generate_rust_source(std::move(*program));
    if (!source) {
        std::fprintf(stderr, "generation failed: %s\n", source.error().c_str());
        __builtin_trap();
    }
    verify_structure(*source);
    build_sample(tdsl, *source);
    return 0;
}
