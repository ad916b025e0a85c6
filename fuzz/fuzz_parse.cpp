// Parsing of arbitrary sources: no crash, no hang, no stack exhaustion. The
// first run also feeds the deepest sources a user can write in one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dsl/lexer.h"
#include "dsl/parser.h"

namespace {

const quintavo::dsl::KeywordTable& keywords() {
    static const quintavo::dsl::KeywordTable table = quintavo::dsl::build_keyword_table();
    return table;
}

void parse(std::string_view source) {
    auto tokens = quintavo::dsl::tokenize(keywords(), source);
    if (!tokens) return;
    auto program = quintavo::dsl::parse_program(std::move(*tokens));
    if (!program) {
        if (program.error().empty()) __builtin_trap();  // a failure always names an error
        for (const auto& error : program.error()) (void)quintavo::dsl::to_string(error);
    }
}

void parse_deep_sources_once() {
    static const bool done = [] {
        parse(std::string(100000, '(') + "1" + std::string(100000, ')') + ";");
        parse(std::string(100000, '{'));
        std::string chain = "x = 1";
        for (int i = 0; i < 100000; ++i) chain += "+1";
        parse(chain);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    parse_deep_sources_once();
    parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
