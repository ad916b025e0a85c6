// Strategy and indicator blocks: keyword-led blocks of named sections. Their
// section and property words are identifiers compared exactly. A strategy
// block rejects what it does not know; an indicator block and its display and
// buffer sections skip it silently.

#include <fmt/format.h>

#include "core/log.h"
#include "core/number_text.h"
#include "dsl/parser.h"

namespace quintavo::dsl {
namespace {

// Builds the declaration for one strategy or indicator block, moving the parser's shared token
// cursor from the leading keyword to just past the closing brace. The two block rules own the
// outer braces and hand nested sections to rules of their own. Those section rules consume their
// leading word without looking at it, so the caller must have recognised it first. Display and
// buffer sections share one entry loop, which stops before the closing brace and leaves it to a
// callback what each key stores. An error returns at once through the enclosing rules, so a
// half-filled declaration is dropped.
std::optional<EventHandlerKind> handler_kind(TokenKind kind) {
    switch (kind) {
        case TokenKind::Initialize: return EventHandlerKind::Initialize;
        case TokenKind::ProcessTick: return EventHandlerKind::ProcessTick;
        case TokenKind::ProcessBar: return EventHandlerKind::ProcessBar;
        case TokenKind::Shutdown: return EventHandlerKind::Shutdown;
        case TokenKind::ProcessTimer: return EventHandlerKind::ProcessTimer;
        default: return std::nullopt;
    }
}

// Lowers ASCII letters by arithmetic, so the result does not depend on the locale: 'T' is 84, and
// 84 - 65 + 97 = 116 is 't'. Other characters pass unchanged, and no separator is put between
// joined words.
std::string handler_name(EventHandlerKind kind) {
    std::string name;
    for (const char c : to_string(kind)) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

// Returns the bare unexpected value rather than a Result, because it converts to a Result of
// whatever type the calling rule returns. The position is the caller's choice; the callers here
// pass the token they stopped at.
tl::unexpected<TdslParseError> trading_error(std::string message, const TokenPosition& position) {
    return tl::make_unexpected(TdslParseError{TdslParseError::InvalidTradingSyntax{std::move(message), position}});
}

}  // namespace

// Expects the cursor on the strategy keyword. Handlers and properties may come in any order and
// number, since one loop takes whichever comes next. Nothing is required between the braces, so an
// empty block gives a strategy with just its name.
Parser::Result<StrategyDeclaration> Parser::parse_strategy() {
    advance();
    StrategyDeclaration strategy;
    if (!check(TokenKind::StringLiteral))
        return trading_error("Expected strategy name as string literal", current().position);
    strategy.name = advance().token_type.text_value();
    if (auto open = consume(TokenKind::LeftBrace); !open) return tl::make_unexpected(std::move(open.error()));

    for (;;) {
        skip(TokenKind::Newline);
        // The end of the tokens has to leave the loop too, since check() is never true there. A
        // block without its closing brace then fails in the consume after the loop, which reports
        // the missing brace.
        if (at_eof() || check(TokenKind::RightBrace)) break;
        if (auto kind = handler_kind(current().token_type.kind())) {
            advance();
            if (auto open = consume(TokenKind::LeftParen); !open) return tl::make_unexpected(std::move(open.error()));
            if (auto close = consume(TokenKind::RightParen); !close)
                return tl::make_unexpected(std::move(close.error()));
            auto body = parse_braced_body();
            if (!body) return tl::make_unexpected(std::move(body.error()));
            // Handlers are kept in source order and duplicates are not looked for, so two handlers
            // of one kind give two entries.
            strategy.event_handlers.push_back(EventHandler{handler_name(*kind), std::move(*body), *kind});
            continue;
        }
        if (!check(TokenKind::Identifier)) return trading_error("Unexpected token in strategy block", current().position);

        const std::string word = current().token_type.text_value();
        // Picks the member to fill, so the three text properties share the code below. A null
        // pointer means the word is "parameters" or unknown, which the later branches tell apart.
        // A property given twice keeps its last value.
        std::optional<std::string>* field = word == "author"        ? &strategy.author
                                            : word == "version"     ? &strategy.version
                                            : word == "description" ? &strategy.description
                                                                    : nullptr;
        if (field) {
            advance();
            // The value must be a string literal even for a version. Nothing is read after it as a
            // terminator: the next pass skips newlines, and a semicolon there is reported as an
            // unexpected token.
            if (auto colon = consume(TokenKind::Colon); !colon) return tl::make_unexpected(std::move(colon.error()));
            if (!check(TokenKind::StringLiteral))
                return trading_error("Expected string literal for " + word, current().position);
            *field = advance().token_type.text_value();
        } else if (word == "parameters") {
            auto parameters = parse_parameters_section();
            if (!parameters) return tl::make_unexpected(std::move(parameters.error()));
            // Appends instead of assigning, so several parameters sections add up in source order.
            for (auto& parameter : *parameters) strategy.parameters.push_back(std::move(parameter));
        } else {
            return trading_error("Unexpected field '" + word + "' in strategy block", current().position);
        }
    }
    if (auto close = consume(TokenKind::RightBrace); !close) return tl::make_unexpected(std::move(close.error()));
    return strategy;
}

// Expects the cursor on the indicator keyword. Repeated sections differ in effect: a later state
// or calculate section replaces the earlier one, parameters are appended, and a second display
// section writes into the same settings, overriding the keys it names and adding its buffers.
Parser::Result<IndicatorDeclaration> Parser::parse_indicator() {
    advance();
    IndicatorDeclaration indicator;
    if (!check(TokenKind::StringLiteral))
        return trading_error("Expected indicator name as string literal", current().position);
    indicator.name = advance().token_type.text_value();
    if (auto open = consume(TokenKind::LeftBrace); !open) return tl::make_unexpected(std::move(open.error()));

    const auto at_section = [&] {
        return current_is_word("state") || current_is_word("display") || current_is_word("calculate") ||
               current_is_word("parameters");
    };
    for (;;) {
        // This test must come first. The last branch below advances over whatever it meets, and at
        // the end of the tokens the cursor cannot move on, so without the test an unclosed block
        // would loop forever.
        if (at_eof() || check(TokenKind::RightBrace)) break;
        if (current_is_word("state")) {
            auto state = parse_state_section();
            if (!state) return tl::make_unexpected(std::move(state.error()));
            indicator.state_variables = std::move(*state);
        } else if (current_is_word("display")) {
            if (auto display = parse_display_section(indicator.display); !display)
                return tl::make_unexpected(std::move(display.error()));
        } else if (current_is_word("calculate")) {
            advance();
            if (auto open = consume(TokenKind::LeftParen); !open) return tl::make_unexpected(std::move(open.error()));
            if (auto close = consume(TokenKind::RightParen); !close)
                return tl::make_unexpected(std::move(close.error()));
            auto body = parse_braced_body();
            if (!body) return tl::make_unexpected(std::move(body.error()));
            indicator.calculate = std::move(*body);
        } else if (current_is_word("parameters")) {
            auto parameters = parse_parameters_section();
            if (!parameters) return tl::make_unexpected(std::move(parameters.error()));
            for (auto& parameter : *parameters) indicator.parameters.push_back(std::move(parameter));
        } else if (check(TokenKind::Identifier)) {
            advance();
            while (!at_eof() && !check(TokenKind::RightBrace) && !at_section()) advance();
        } else {
            // Newlines need no skip of their own in this loop, because they are dropped here along
            // with other tokens that start nothing.
            advance();
        }
    }
    if (auto close = consume(TokenKind::RightBrace); !close) return tl::make_unexpected(std::move(close.error()));
    return indicator;
}

// Serves both kinds of block. Each entry must end with a semicolon; a line break does not replace
// it. An entry ending in "period = 14;" gives the name period with 14 as its default, one without
// "=" has no default, and empty braces give an empty list.
Parser::Result<std::vector<ParameterDeclaration>> Parser::parse_parameters_section() {
    advance();
    if (auto open = consume(TokenKind::LeftBrace); !open) return tl::make_unexpected(std::move(open.error()));
    std::vector<ParameterDeclaration> parameters;
    for (;;) {
        skip(TokenKind::Newline);
        if (at_eof() || check(TokenKind::RightBrace)) break;
        auto declarator = parse_declarator("Expected parameter name");
        if (!declarator) return tl::make_unexpected(std::move(declarator.error()));
        if (auto end = consume(TokenKind::Semicolon); !end) return tl::make_unexpected(std::move(end.error()));
        parameters.push_back({.name = std::move(declarator->name),
                              .param_type = std::move(declarator->type),
                              .default_value = std::move(declarator->value)});
    }
    if (auto close = consume(TokenKind::RightBrace); !close) return tl::make_unexpected(std::move(close.error()));
    return parameters;
}

Parser::Result<std::vector<StateVariable>> Parser::parse_state_section() {
    advance();
    if (auto open = consume(TokenKind::LeftBrace); !open) return tl::make_unexpected(std::move(open.error()));
    std::vector<StateVariable> variables;
    for (;;) {
        skip(TokenKind::Newline);
        if (at_eof() || check(TokenKind::RightBrace)) break;
        // Accepts the word as a keyword token or as a plain identifier. It has to be taken before
        // the type is read, because parse_state_type accepts any identifier and would use
        // "persistent" as the type's name.
        const bool persistent = check(TokenKind::Persistent) || current_is_word("persistent");
        if (persistent) advance();
        // Passing parse_state_type makes a missing type an error about a state variable, in place
        // of whatever the default type rule would report.
        auto declarator = parse_declarator("Expected state variable name", &Parser::parse_state_type);
        if (!declarator) return tl::make_unexpected(std::move(declarator.error()));
        if (auto end = consume(TokenKind::Semicolon); !end) return tl::make_unexpected(std::move(end.error()));
        StateVariable variable{.name = std::move(declarator->name),
                               .var_type = std::move(declarator->type),
                               .initial_value = std::move(declarator->value),
                               .is_persistent = persistent};
        // Has to run before the push_back below, which moves the variable and with it the name
        // printed here.
        log_line(fmt::format("✅ Parser: Parsed state variable: {} (persistent: {})", variable.name,
                             variable.is_persistent));
        variables.push_back(std::move(variable));
    }
    if (auto close = consume(TokenKind::RightBrace); !close) return tl::make_unexpected(std::move(close.error()));
    return variables;
}

// A type keyword's type, or any identifier as a type of the user's.
Parser::Result<DeclaredType> Parser::parse_state_type() {
    // Tested before anything is consumed, so the error carries the position of the token standing
    // where the type should be.
    if (!is_type_keyword(current().token_type.kind()) && !check(TokenKind::Identifier)) {
        return tl::make_unexpected(TdslParseError{
            TdslParseError::InvalidVariableDeclaration{"Expected type name for state variable", current().position}});
    }
    return parse_type();
}

// The definition can stay in this source file because both instantiations, for the display and
// buffer lambdas, are here. The loop itself consumes a key and its colon, so it moves on even when
// the callback takes nothing. "buffer" is tested before the general key because a bracket follows
// it, not a colon.
template <class Entry>
Parser::Result<void> Parser::parse_section_entries(std::vector<DisplayBuffer>* buffers, Entry entry) {
    for (;;) {
        if (at_eof() || check(TokenKind::RightBrace)) return {};
        if (buffers && current_is_word("buffer")) {
            auto buffer = parse_buffer();
            if (!buffer) return tl::make_unexpected(std::move(buffer.error()));
            buffers->push_back(std::move(*buffer));
            continue;
        }
        // Also clears what a callback left behind. In a display section "color: 5;" sets nothing,
        // and the 5 is passed over here on the next pass.
        if (!check(TokenKind::Identifier)) {
            advance();
            continue;
        }
        const std::string key = advance().token_type.text_value();
        if (auto colon = consume(TokenKind::Colon); !colon) return tl::make_unexpected(std::move(colon.error()));
        if (auto read = entry(key); !read) return read;
    }
}

// Writes straight into the caller's settings, so keys that are absent keep the values they had.
// The lambda works on the parser's own cursor and returns an error type just to fit the shared
// loop; it never fails itself.
Parser::Result<void> Parser::parse_display_section(DisplaySettings& display) {
    advance();
    if (auto open = consume(TokenKind::LeftBrace); !open) return tl::make_unexpected(std::move(open.error()));
    auto entries = parse_section_entries(&display.buffers, [&](const std::string& key) -> Result<void> {
        // A value of the wrong kind is left alone: nothing consumed, nothing set.
        if (key == "type") {
            if (check(TokenKind::StringLiteral))
                display.display_type = display_type_from_text(advance().token_type.text_value());
        } else if (key == "color") {
            if (check(TokenKind::StringLiteral)) display.color = advance().token_type.text_value();
        } else if (key == "levels") {
            if (check(TokenKind::LeftBracket)) {
                advance();
                std::vector<double> levels;
                // Reads [-20, 0, 80] as three levels. The comma is optional, so [30 70] gives two
                // levels and a trailing comma is accepted. A minus without a number after it is
                // not consumed and ends the list.
                for (;;) {
                    // A minus before a number makes it negative here: levels
                    // below zero (oscillators) are as common as those above.
                    const bool negative = check(TokenKind::Minus) && ahead(1).token_type.is(TokenKind::Number);
                    if (negative) advance();
                    if (!check(TokenKind::Number)) break;
                    const double level = advance().token_type.number_value();
                    levels.push_back(negative ? -level : level);
                    if (check(TokenKind::Comma)) advance();
                }
                // The settings change only once the bracket closes. A list broken off by another
                // token keeps the former levels, and the entry loop goes on from that token.
                if (check(TokenKind::RightBracket)) {
                    advance();
                    display.levels = std::move(levels);
                }
            }
        } else if (key == "outputs") {
            if (check(TokenKind::Number)) display.outputs = saturating_i32(advance().token_type.number_value());
        } else if (key == "separate_window") {
            if (check(TokenKind::Boolean)) display.separate_window = advance().token_type.bool_value();
        } else {
            // Drops one token as the unknown key's value. If the value is longer, its remaining
            // tokens go back to the entry loop.
            advance();
        }
        // The semicolon is optional here, unlike in a buffer section, where a separator must
        // follow each property.
        if (check(TokenKind::Semicolon)) advance();
        return {};
    });
    if (!entries) return entries;
    if (auto close = consume(TokenKind::RightBrace); !close) return tl::make_unexpected(std::move(close.error()));
    return {};
}

// Reads "buffer[0] { ... }" with the cursor on the word. The index must be a number token, so
// buffer[-1] is refused at its minus sign.
Parser::Result<DisplayBuffer> Parser::parse_buffer() {
    advance();
    if (auto open = consume(TokenKind::LeftBracket); !open) return tl::make_unexpected(std::move(open.error()));
    if (!check(TokenKind::Number)) {
        return tl::make_unexpected(
            TdslParseError{TdslParseError::InvalidExpression{"Expected buffer index number", current().position}});
    }
    // The object comes from with_index, and the entries below overwrite just the properties they
    // name.
    auto buffer = DisplayBuffer::with_index(saturating_i32(advance().token_type.number_value()));
    if (auto close = consume(TokenKind::RightBracket); !close) return tl::make_unexpected(std::move(close.error()));
    if (auto open = consume(TokenKind::LeftBrace); !open) return tl::make_unexpected(std::move(open.error()));

    // The null pointer turns off nested buffers: the word "buffer" is an ordinary key in here, so
    // "buffer[1]" fails for want of a colon.
    auto entries = parse_section_entries(nullptr, [&](const std::string& key) -> Result<void> {
        if (key == "type") {
            if (check(TokenKind::StringLiteral))
                buffer.display_type = display_type_from_text(advance().token_type.text_value());
        } else if (key == "name") {
            if (check(TokenKind::StringLiteral)) buffer.name = advance().token_type.text_value();
        } else if (key == "color") {
            if (check(TokenKind::StringLiteral)) buffer.color = advance().token_type.text_value();
        } else if (key == "width") {
            if (check(TokenKind::Number)) buffer.width = advance().token_type.number_value();
        } else {
            advance();
        }
        // The separator is required after the last property too, so "width: 2 }" is an error. It
        // also catches a value of the wrong kind: in width: "x"; the string is not consumed and
        // stands where the separator should be.
        if (!check(TokenKind::Semicolon) && !check(TokenKind::Comma)) {
            return tl::make_unexpected(TdslParseError{
                TdslParseError::InvalidExpression{"Expected ';' or ',' after buffer property", current().position}});
        }
        advance();
        return {};
    });
    // The error is wrapped anew because the entry loop returns a Result<void>, while this rule
    // returns a DisplayBuffer.
    if (!entries) return tl::make_unexpected(std::move(entries.error()));
    if (auto close = consume(TokenKind::RightBrace); !close) return tl::make_unexpected(std::move(close.error()));
    return buffer;
}

}  // namespace quintavo::dsl
