#pragma once
// analyze_tdsl: the one entry of the language front end. Lexer, parser,
// built-in symbol table, type checker and indicator checks, in that order;
// the first stage that fails ends the analysis with its error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "dsl/position.h"
#include "dsl/semantic/typed_ast.h"
#include "dsl/tokens.h"

namespace quintavo::dsl {

// The failed stage and the text form of its error. analyze_tdsl produces the
// first three kinds only.
struct TdslPipelineError {
    enum class Kind : std::uint8_t {
        LexerError,
        ParserError,
        SemanticError,
        CompilerError,
        CodeGenError,
        RuntimeError
    };
    Kind kind = Kind::SemanticError;
    std::string message;
    std::optional<TokenPosition> position{};  // where a semantic error stands, when it knows
    friend bool operator==(const TdslPipelineError&, const TdslPipelineError&) = default;
};

// SemanticError("UndefinedFunction { name: \"foo\", position: None }"): the
// kind's name and the message as a quoted, escaped text.
std::string to_string(const TdslPipelineError& error);
std::string_view to_string(TdslPipelineError::Kind kind);

// The checked program of `source`, or the first failing stage's error (a
// parser error lists every syntax error found, in order, as "[e1, e2]").
// Keeps nothing between calls and changes no shared state: analyses of
// different sources may run at the same time over one keyword table. The
// stages print their progress lines through the log.
[[nodiscard]] tl::expected<TypedProgram, TdslPipelineError> analyze_tdsl(const KeywordTable& keywords,
                                                                         std::string_view source);

}  // namespace quintavo::dsl
