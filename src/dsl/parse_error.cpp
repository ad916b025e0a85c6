/*
 * Turns a parse error into one line of text. The public function visits the variant, and the
 * overload for the stored alternative prints its fields in a fixed order, leaving tokens and
 * positions to their own to_string and free text to quote_text.
 */
#include "dsl/parse_error.h"

#include <fmt/format.h>

#include "dsl/text_form.h"

namespace quintavo::dsl {
namespace {

// Serves the alternatives that hold just a message and a position. Doubled braces in the format
// string print as single ones, so the variant "Generic" starts as: Generic { message:
std::string with_message(std::string_view variant, const std::string& message, const TokenPosition& position) {
    return fmt::format("{} {{ message: {}, position: {} }}", variant, quote_text(message), to_string(position));
}

// std::visit needs an overload for every alternative, all returning the same type. A new
// alternative in TdslParseError therefore does not compile until it gets one here.
struct Writer {
    using E = TdslParseError;
    std::string operator()(const E::UnexpectedToken& e) const {
        return fmt::format("UnexpectedToken {{ expected: {}, found: {}, position: {} }}", to_string(e.expected),
                           to_string(e.found), to_string(e.position));
    }
    std::string operator()(const E::UnexpectedEOF& e) const {
        return fmt::format("UnexpectedEOF {{ expected: {}, position: {} }}", to_string(e.expected),
                           to_string(e.position));
    }
    std::string operator()(const E::InvalidExpression& e) const {
        return with_message("InvalidExpression", e.message, e.position);
    }
    std::string operator()(const E::InvalidStatement& e) const {
        return with_message("InvalidStatement", e.message, e.position);
    }
    std::string operator()(const E::InvalidFunctionCall& e) const {
        return fmt::format("InvalidFunctionCall {{ function_name: {}, message: {}, position: {} }}",
                           quote_text(e.function_name), quote_text(e.message), to_string(e.position));
    }
    // The field is op in C++ because operator is a reserved word; the text form still prints it as
    // "operator".
    std::string operator()(const E::InvalidOperator& e) const {
        return fmt::format("InvalidOperator {{ operator: {}, message: {}, position: {} }}", to_string(e.op),
                           quote_text(e.message), to_string(e.position));
    }
    std::string operator()(const E::MissingSemicolon& e) const {
        return fmt::format("MissingSemicolon {{ position: {} }}", to_string(e.position));
    }
    // Prints two places: where the delimiter was opened and where the parser stood when it missed
    // the closing one.
    std::string operator()(const E::MissingClosingDelimiter& e) const {
        return fmt::format("MissingClosingDelimiter {{ expected: {}, opening_position: {}, current_position: {} }}",
                           to_string(e.expected), to_string(e.opening_position), to_string(e.current_position));
    }
    std::string operator()(const E::InvalidVariableDeclaration& e) const {
        return with_message("InvalidVariableDeclaration", e.message, e.position);
    }
    std::string operator()(const E::InvalidTradingSyntax& e) const {
        return with_message("InvalidTradingSyntax", e.message, e.position);
    }
    std::string operator()(const E::Generic& e) const { return with_message("Generic", e.message, e.position); }
};

}  // namespace

std::string to_string(const TdslParseError& error) { return std::visit(Writer{}, error.value); }

}  // namespace quintavo::dsl
