#pragma once
// Parses a source for table tests: the printed program, or every error's text
// form, one per entry; and single statements checked against their tree.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dsl/parser.h"
#include "lex_support.h"
#include "tree_print.h"

namespace quintavo::dsl::testing {

struct Parsed {
    std::string tree;  // empty on failure
    std::vector<std::string> errors;
};

inline Parsed parse(std::string_view source) {
    auto tokens = tokenize(keywords(), source);
    if (!tokens) return {"", {"lex error: " + to_string(tokens.error())}};
    auto program = parse_program(std::move(*tokens));
    if (!program) {
        Parsed parsed;
        for (const auto& error : program.error()) parsed.errors.push_back(to_string(error));
        return parsed;
    }
    return {print(*program), {}};
}

// The body of the wrapper function that a single top-level statement becomes.
inline std::string statement_tree(std::string_view source) {
    const auto parsed = parse(source);
    if (!parsed.errors.empty()) return "error: " + parsed.errors.front();
    const std::string prefix = "(function temp_function Void [] {";
    if (parsed.tree.rfind(prefix, 0) != 0 || parsed.tree.find('\n') != std::string::npos) return "not one statement: " + parsed.tree;
    return parsed.tree.substr(prefix.size(), parsed.tree.size() - prefix.size() - 2);
}

struct StatementCase {
    std::string_view source;
    std::string expected;
};

inline void expect_statements(const std::vector<StatementCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(statement_tree(c.source), c.expected) << "source: " << c.source;
}

inline std::string at(std::uint64_t line, std::uint64_t column, std::uint64_t offset) {
    return to_string(TokenPosition{line, column, offset});
}

}  // namespace quintavo::dsl::testing
