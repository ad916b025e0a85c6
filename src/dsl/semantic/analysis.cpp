/*
 * Takes source text through the lexer, the parser, the type checker and the indicator checks, and
 * turns the first failure into one pipeline error. Tokens and the syntax tree are moved from stage
 * to stage, while the symbol table is built anew for each call. Semantic errors carry their
 * position along; lexer and parser errors are given as text alone.
 */
#include "dsl/semantic/analysis.h"

#include <array>

#include "dsl/lexer.h"
#include "dsl/parser.h"
#include "dsl/semantic/indicator_checks.h"
#include "dsl/semantic/symbol_table.h"
#include "dsl/semantic/type_checker.h"
#include "dsl/text_form.h"

namespace quintavo::dsl {
namespace {

// The order must follow the enumerators of Kind, because to_string uses the kind's number as the
// index; a kind added to the enum needs its name here too.
constexpr std::array<std::string_view, 6> kKindNames = {"LexerError",    "ParserError",  "SemanticError",
                                                        "CompilerError", "CodeGenError", "RuntimeError"};

tl::unexpected<TdslPipelineError> stage_error(TdslPipelineError::Kind kind, std::string message) {
    return tl::make_unexpected(TdslPipelineError{kind, std::move(message)});
}

tl::unexpected<TdslPipelineError> semantic_error(const TdslSemanticError& error) {
    return tl::make_unexpected(
        TdslPipelineError{TdslPipelineError::Kind::SemanticError, to_string(error), position_of(error)});
}

// Two errors give "[e1, e2]"; an empty list gives "[]".
std::string error_list(const std::vector<TdslParseError>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) out += ", ";
        out += to_string(errors[i]);
    }
    return out + "]";
}

}  // namespace

std::string_view to_string(TdslPipelineError::Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string to_string(const TdslPipelineError& error) {
    std::string out(to_string(error.kind));
    out += '(';
    out += quote_text(error.message);
    out += ')';
    return out;
}

tl::expected<TypedProgram, TdslPipelineError> analyze_tdsl(const KeywordTable& keywords, std::string_view source) {
    using Kind = TdslPipelineError::Kind;
    auto tokens = tokenize(keywords, source);
    if (!tokens) return stage_error(Kind::LexerError, to_string(tokens.error()));

    auto program = parse_program(std::move(*tokens));
    if (!program) return stage_error(Kind::ParserError, error_list(program.error()));

    SymbolTable table = register_builtin_variables();
    auto checked = check_program(std::move(*program), table);
    if (!checked) return semantic_error(checked.error());

    // Runs on the typed tree, so it needs the type checker to have succeeded.
    if (auto rules = check_indicator(*checked); !rules) return semantic_error(rules.error());
    return std::move(*checked);
}

}  // namespace quintavo::dsl
