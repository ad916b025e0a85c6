/*
 * Holds one parse error as a variant of small structs, each with the data its message needs and at
 * least one source position. Parser rules build and return them; to_string makes them readable.
 */
#pragma once
// The parser's error. Its text form is what the compiler shows the user, e.g.
// UnexpectedToken { expected: [Semicolon], found: Identifier("x"),
// position: TokenPosition { line: 3, column: 7, offset: 41 } }.

#include <string>
#include <variant>
#include <vector>

#include "dsl/position.h"
#include "dsl/tokens.h"

namespace quintavo::dsl {

struct TdslParseError {
    // Any one of the expected kinds would have been accepted. Parser::consume fills in exactly
    // one, and uses this alternative at the end of input too, with the EOF token as found.
    struct UnexpectedToken {
        std::vector<TokenType> expected;
        TokenType found;
        TokenPosition position;
    };
    // For rules that test for the end of input themselves, as parse_type does.
    struct UnexpectedEOF {
        std::vector<TokenType> expected;
        TokenPosition position;
    };
    struct InvalidExpression {
        std::string message;
        TokenPosition position;
    };
    struct InvalidStatement {
        std::string message;
        TokenPosition position;
    };
    struct InvalidFunctionCall {
        std::string function_name;
        std::string message;
        TokenPosition position;
    };
    struct InvalidOperator {
        TokenType op;  // written as "operator"
        std::string message;
        TokenPosition position;
    };
    struct MissingSemicolon {
        TokenPosition position;
    };
    struct MissingClosingDelimiter {
        TokenType expected;
        TokenPosition opening_position;
        TokenPosition current_position;
    };
    struct InvalidVariableDeclaration {
        std::string message;
        TokenPosition position;
    };
    struct InvalidTradingSyntax {
        std::string message;
        TokenPosition position;
    };
    // Also carries the depth-limit errors, which Parser::is_too_deep tells apart by their message
    // alone.
    struct Generic {
        std::string message;
        TokenPosition position;
    };

    std::variant<UnexpectedToken, UnexpectedEOF, InvalidExpression, InvalidStatement, InvalidFunctionCall,
                 InvalidOperator, MissingSemicolon, MissingClosingDelimiter, InvalidVariableDeclaration,
                 InvalidTradingSyntax, Generic>
        value;
};

std::string to_string(const TdslParseError& error);

}  // namespace quintavo::dsl
