/*
 * Turns a token list into a Program by recursive descent. parse_program loops over the items,
 * parse_item picks a rule from the leading tokens, and the rules call one another down to types,
 * declarators and braced bodies. They share one cursor, current_, which check and peek inspect and
 * advance moves. A failing rule returns its error at once; parse_program collects it in errors_,
 * skips to a likely restart point and goes on, so one run can report several errors. A Program
 * comes back only if that list stayed empty.
 */
#include "dsl/parser.h"

#include <fmt/format.h>

#include "core/log.h"
#include "dsl/text_form.h"

namespace quintavo::dsl {
namespace {

// These two texts are also compared in is_too_deep, so no other Generic error may use the same
// wording. The assertions stop the build when a limit changes without its text.
constexpr std::string_view kNestingMessage = "Nesting deeper than 256 levels";
static_assert(kMaxNesting == 256, "the message names the limit");
constexpr std::string_view kTreeMessage = "Operator or else-if chains deeper than 1024 levels";
static_assert(kMaxTreeDepth == 1024, "the message names the limit");

// Gives the parts of an overload signature, so changing a spelling changes the signatures. Auto
// and user-defined types both fall to "unknown" and cannot be told apart there.
std::string_view signature_text(const DeclaredType& type) {
    switch (type.kind()) {
        case DeclaredType::Kind::Int: return "int";
        case DeclaredType::Kind::Double: return "double";
        case DeclaredType::Kind::Bool: return "bool";
        case DeclaredType::Kind::String: return "string";
        case DeclaredType::Kind::Void: return "void";
        default: return "unknown";
    }
}

// Whether a body calls the function by its own name. Only the places the
// language's rule names are searched: a call inside a declaration's
// initializer or through a member does not count.
class RecursionSearch {
public:
    // Keeps a reference, not a copy: the name must outlive the search. A temporary string passed
    // here would dangle once the full expression ends.
    explicit RecursionSearch(const std::string& name) : name_(name) {}

    bool in(const std::vector<Statement>& body) const {
        for (const auto& statement : body)
            if (in(statement)) return true;
        return false;
    }

    // Tries each statement kind that can hold a call and stops at the first hit. Optional parts,
    // such as the else branch or the pieces of a for header, are tested for presence before they
    // are dereferenced.
    bool in(const Statement& statement) const {
        if (const auto* s = statement.as<ExpressionStatement>()) return in(s->expression);
        if (const auto* s = statement.as<If>())
            return in(s->condition) || in(*s->then_branch) || (s->else_branch && in(**s->else_branch));
        if (const auto* s = statement.as<For>())
            return (s->initializer && in(**s->initializer)) || (s->condition && in(*s->condition)) ||
                   (s->update && in(*s->update)) || in(*s->body);
        if (const auto* s = statement.as<While>()) return in(s->condition) || in(*s->body);
        if (const auto* s = statement.as<Return>()) return s->value && in(*s->value);
        if (const auto* s = statement.as<Block>()) return in(s->statements);
        return false;
    }

    bool in(const Expression& expression) const {
        if (const auto* e = expression.as<Binary>()) return in(*e->left) || in(*e->right);
        if (const auto* e = expression.as<Unary>()) return in(*e->operand);
        // Only the assigned value is searched, not the target.
        if (const auto* e = expression.as<Assignment>()) return in(*e->value);
        // Matches by name alone, so a call to another overload of the same name counts as
        // recursion. Arguments are searched as well: for the name f, g(f(1)) fails on the callee g
        // but matches inside its argument.
        if (const auto* e = expression.as<Call>()) {
            if (const auto* callee = e->callee->as<Identifier>(); callee && callee->name == name_) return true;
            for (const auto& argument : e->arguments)
                if (in(argument)) return true;
        }
        return false;
    }

private:
    const std::string& name_;
};

}  // namespace

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    // A list without its EOF token would let the rules run off the end.
    if (tokens_.empty() || !tokens_.back().token_type.is(TokenKind::Eof)) {
        // Places the added end token just past the last one: with a last token at offset 10 and
        // length 3 it gets offset 13. An empty list gets 0.
        const std::uint64_t end = tokens_.empty() ? 0 : tokens_.back().position.offset + tokens_.back().length;
        tokens_.emplace_back().position.offset = end;
    }
}

const Token* Parser::peek() const { return at_eof() ? nullptr : &current(); }

// Returns the token just passed. At EOF the cursor stays put, so the result is again the token
// before it, or the EOF token itself if nothing was ever consumed.
const Token& Parser::advance() {
    if (!at_eof()) ++current_;
    return tokens_[current_ == 0 ? 0 : current_ - 1];
}

// False at the end of input for every kind, even Eof, so loops built on it stop there by
// themselves. Use at_eof to test for the end.
bool Parser::check(TokenKind kind) const { return !at_eof() && current().token_type.is(kind); }

// On a mismatch the cursor does not move, so the error names the offending token and recovery
// starts from it.
tl::expected<Token, TdslParseError> Parser::consume(TokenKind kind) {
    if (check(kind)) return advance();
    return tl::make_unexpected(
        TdslParseError{TdslParseError::UnexpectedToken{{kind}, current().token_type, current().position}});
}

bool Parser::match_else() {
    if (!check(TokenKind::Else)) return false;
    advance();
    return true;
}

// Looks past the cursor without moving it. The index is clamped to the last token, so looking too
// far yields EOF instead of reading outside the list.
const Token& Parser::ahead(std::size_t n) const { return tokens_[std::min(current_ + n, tokens_.size() - 1)]; }

// Tests for a word that the lexer delivers as a plain identifier, not as a keyword. The kind is
// checked first because only then is the text value the identifier's name.
bool Parser::current_is_word(std::string_view word) const {
    return check(TokenKind::Identifier) && current().token_type.text_value() == word;
}

void Parser::skip(TokenKind kind) {
    while (check(kind)) advance();
}

void Parser::skip_newlines_and_comments() {
    while (check(TokenKind::Newline) || check(TokenKind::Comment)) advance();
}

// Chooses the message from depth_, so it must be called while depth_ still counts the level that
// went over: 257 gives the nesting message, 256 or less the chain message.
TdslParseError Parser::too_deep() const {
    const auto message = depth_ > kMaxNesting ? kNestingMessage : kTreeMessage;
    return TdslParseError{TdslParseError::Generic{std::string(message), current().position}};
}

bool Parser::is_too_deep(const TdslParseError& error) {
    const auto* generic = std::get_if<TdslParseError::Generic>(&error.value);
    return generic && (generic->message == kNestingMessage || generic->message == kTreeMessage);
}

// Panic-mode recovery: skips tokens until one has just followed a semicolon or starts with a
// listed keyword. For "struct 5; return", the struct rule fails at 5; this skips 5 and the
// semicolon and stops at return.
void Parser::synchronize() {
    while (!at_eof()) {
        // Tested before the current token is looked at, so if the failing rule had already
        // consumed its semicolon, nothing more is skipped.
        if (current_ > 0 && tokens_[current_ - 1].token_type.is(TokenKind::Semicolon)) return;
        switch (current().token_type.kind()) {
            case TokenKind::If:
            case TokenKind::For:
            case TokenKind::While:
            case TokenKind::Return:
            case TokenKind::Strategy:
            case TokenKind::Indicator: return;
            default: advance();
        }
    }
}

// Meant for one run per Parser: the cursor is not reset, and errors_ is moved out on failure.
tl::expected<Program, std::vector<TdslParseError>> Parser::parse_program() {
    // The rules read the value of every token of a kind that carries one; a
    // token list not made by the lexer may lack it.
    for (const Token& token : tokens_) {
        if (TokenType::carries_value(token.token_type.kind()) && !token.token_type.has_value())
            errors_.push_back(TdslParseError{
                TdslParseError::Generic{"Token without its value: " + to_string(token.token_type), token.position}});
    }
    // Must return before any rule runs, since the rules read token values without checking that
    // they are there.
    if (!errors_.empty()) return tl::make_unexpected(std::move(errors_));

    Program program;
    for (;;) {
        skip_newlines_and_comments();
        if (at_eof()) break;
        const std::size_t start = current_;
        auto item = parse_item();
        if (item) {
            program.items.push_back(std::move(*item));
            continue;
        }
        errors_.push_back(std::move(item.error()));
        synchronize();
        // Every failing item consumes a token; this keeps the loop finite
        // even for a token list that breaks that rule.
        if (current_ == start) advance();
    }
    // Items parsed successfully are dropped if any other item failed; the caller gets the errors
    // in the order they were found.
    if (!errors_.empty()) return tl::make_unexpected(std::move(errors_));
    return program;
}

// Decides by the leading tokens alone, so nothing is ever parsed twice. A function without its
// keyword needs three: "int f(" is a declaration, while "int x =" falls through to
// parse_statement.
Parser::Result<Item> Parser::parse_item() {
    const TokenKind kind = current().token_type.kind();
    if (kind == TokenKind::Struct) {
        auto declaration = parse_struct();
        if (!declaration) return tl::make_unexpected(std::move(declaration.error()));
        return Item{std::move(*declaration)};
    }
    if (kind == TokenKind::Function || (is_type_keyword(kind) && ahead(1).token_type.is(TokenKind::Identifier) &&
                                        ahead(2).token_type.is(TokenKind::LeftParen))) {
        const bool keyword_form = kind == TokenKind::Function;
        if (keyword_form) advance();
        auto function = parse_function_declaration(keyword_form);
        if (!function) return tl::make_unexpected(std::move(function.error()));
        return Item{std::move(*function)};
    }
    if (kind == TokenKind::Strategy) {
        auto strategy = parse_strategy();
        if (!strategy) return tl::make_unexpected(std::move(strategy.error()));
        return Item{std::move(*strategy)};
    }
    if (kind == TokenKind::Indicator) {
        auto indicator = parse_indicator();
        if (!indicator) return tl::make_unexpected(std::move(indicator.error()));
        return Item{std::move(*indicator)};
    }
    auto statement = parse_statement();
    if (!statement) return tl::make_unexpected(std::move(statement.error()));
    // A Program holds only items, so a loose statement is wrapped in a function. Each one gets its
    // own wrapper under this same name, hence item names need not be unique.
    FunctionDeclaration wrapper;
    wrapper.name = "temp_function";
    wrapper.return_type = DeclaredType::Kind::Void;
    wrapper.body.push_back(std::move(*statement));
    return Item{std::move(wrapper)};
}

Parser::Result<DeclaredType> Parser::parse_type() {
    using K = TokenKind;
    using D = DeclaredType::Kind;
    if (at_eof()) {
        return tl::make_unexpected(
            TdslParseError{TdslParseError::UnexpectedEOF{{K::Int, K::Double, K::Bool, K::String}, current().position}});
    }
    // Refers to the list element, not to the cursor, so it still names the identifier after
    // advance has moved on.
    const auto& token = current();
    switch (token.token_type.kind()) {
        case K::Int: advance(); return D::Int;
        case K::Double: advance(); return D::Double;
        case K::Bool: advance(); return D::Bool;
        case K::String: advance(); return D::String;
        case K::Void: advance(); return D::Void;
        case K::Auto: advance(); return D::Auto;
        case K::Identifier: advance(); return DeclaredType::user_defined(token.token_type.text_value());
        default:
            return tl::make_unexpected(TdslParseError{TdslParseError::InvalidVariableDeclaration{
                "Expected type keyword, found " + to_string(token.token_type), token.position}});
    }
}

// Reads a type, a name and an optional "= expression", as in "double risk = 2.0"; without "=" the
// value stays empty. The token that follows, such as a comma or semicolon, is left for the caller.
// type_rule lets a caller swap in another rule for the type.
Parser::Result<Parser::Declarator> Parser::parse_declarator(std::string_view missing_name,
                                                            Result<DeclaredType> (Parser::*type_rule)()) {
    Declarator declarator;
    auto type = (this->*type_rule)();
    if (!type) return tl::make_unexpected(std::move(type.error()));
    declarator.type = std::move(*type);
    if (!check(TokenKind::Identifier)) {
        return tl::make_unexpected(TdslParseError{
            TdslParseError::InvalidTradingSyntax{std::string(missing_name), current().position}});
    }
    declarator.name = advance().token_type.text_value();
    if (check(TokenKind::Assign)) {
        advance();
        auto value = parse_expression();
        if (!value) return tl::make_unexpected(std::move(value.error()));
        declarator.value = std::move(*value);
    }
    return declarator;
}

// Starts at the return type: the caller has already consumed the function keyword, if there was
// one. keyword_form affects only the log line.
Parser::Result<FunctionDeclaration> Parser::parse_function_declaration(bool keyword_form) {
    FunctionDeclaration function;
    auto return_type = parse_type();
    if (!return_type) return tl::make_unexpected(std::move(return_type.error()));
    function.return_type = std::move(*return_type);

    if (!check(TokenKind::Identifier)) {
        return tl::make_unexpected(TdslParseError{
            TdslParseError::InvalidTradingSyntax{"Expected function name after return type", current().position}});
    }
    function.name = advance().token_type.text_value();

    if (auto open = consume(TokenKind::LeftParen); !open) return tl::make_unexpected(std::move(open.error()));
    auto parameters = parse_parameter_list();
    if (!parameters) return tl::make_unexpected(std::move(parameters.error()));
    function.parameters = std::move(*parameters);
    if (auto close = consume(TokenKind::RightParen); !close) return tl::make_unexpected(std::move(close.error()));
    auto body = parse_braced_body();
    if (!body) return tl::make_unexpected(std::move(body.error()));
    function.body = std::move(*body);

    // Has to wait until the body is complete, as the search walks the finished statements.
    function.is_recursive = RecursionSearch(function.name).in(function.body);
    // Joins the name and the parameter types: f(int a, double b) gives "f_int_double". A function
    // without parameters gets no signature at all.
    if (!function.parameters.empty()) {
        std::string signature = function.name;
        for (const auto& parameter : function.parameters) {
            signature += '_';
            signature += signature_text(parameter.param_type);
        }
        function.overload_signature = std::move(signature);
    }
    // Reached only once the whole declaration has parsed. Struct methods are logged here too,
    // ahead of the line for their struct.
    log_line(fmt::format("✅ Parser: Parsed custom function declaration{}: {} (recursive: {}, overload: {})",
                         keyword_form ? "" : " with type", function.name, function.is_recursive,
                         function.overload_signature ? "Some(" + quote_text(*function.overload_signature) + ")"
                                                     : std::string("None")));
    return function;
}

// Leaves the closing parenthesis to the caller. After a comma another parameter is required, so
// "(int a,)" is an error while "()" gives an empty list.
Parser::Result<std::vector<Parameter>> Parser::parse_parameter_list() {
    std::vector<Parameter> parameters;
    if (check(TokenKind::RightParen)) return parameters;
    for (;;) {
        auto declarator = parse_declarator("Expected parameter name after type");
        if (!declarator) return tl::make_unexpected(std::move(declarator.error()));
        parameters.push_back({.name = std::move(declarator->name),
                              .param_type = std::move(declarator->type),
                              .default_value = std::move(declarator->value)});
        if (!check(TokenKind::Comma)) return parameters;
        advance();
    }
}

Parser::Result<StructDeclaration> Parser::parse_struct() {
    advance();
    StructDeclaration declaration;
    if (!check(TokenKind::Identifier)) {
        return tl::make_unexpected(TdslParseError{
            TdslParseError::InvalidTradingSyntax{"Expected struct name after 'struct'", current().position}});
    }
    declaration.name = advance().token_type.text_value();
    if (auto open = consume(TokenKind::LeftBrace); !open) return tl::make_unexpected(std::move(open.error()));

    for (;;) {
        skip(TokenKind::Newline);
        // Leaving the loop at EOF lets the consume below report the missing brace, instead of a
        // complaint about a missing field type.
        if (at_eof() || check(TokenKind::RightBrace)) break;
        // Set afresh for each member: a visibility keyword covers only the member right after it,
        // and a field without one is public.
        Visibility visibility = Visibility::Public;
        if (check(TokenKind::Public) || check(TokenKind::Private) || check(TokenKind::Protected)) {
            const auto kind = advance().token_type.kind();
            visibility = kind == TokenKind::Private     ? Visibility::Private
                         : kind == TokenKind::Protected ? Visibility::Protected
                                                        : Visibility::Public;
        }
        if (check(TokenKind::Function)) {
            advance();
            auto method = parse_function_declaration(true);
            if (!method) return tl::make_unexpected(std::move(method.error()));
            declaration.methods.push_back(std::move(*method));
            continue;
        }
        auto declarator = parse_declarator("Expected field name after type");
        if (!declarator) return tl::make_unexpected(std::move(declarator.error()));
        // Fields must end in a semicolon; a method ends with the closing brace of its body.
        if (auto end = consume(TokenKind::Semicolon); !end) return tl::make_unexpected(std::move(end.error()));
        declaration.fields.push_back({.name = std::move(declarator->name),
                                      .field_type = std::move(declarator->type),
                                      .default_value = std::move(declarator->value),
                                      .visibility = visibility});
    }
    if (auto close = consume(TokenKind::RightBrace); !close) return tl::make_unexpected(std::move(close.error()));
    log_line(fmt::format("✅ Parser: Parsed struct declaration: {} with {} fields and {} methods", declaration.name,
                         declaration.fields.size(), declaration.methods.size()));
    return declaration;
}

// "{" statements "}": the body of a function, an event handler or a
// calculate section.
Parser::Result<std::vector<Statement>> Parser::parse_braced_body() {
    if (auto open = consume(TokenKind::LeftBrace); !open) return tl::make_unexpected(std::move(open.error()));
    // Relies on parse_block to stop in front of the closing brace without consuming it, because
    // the next step demands that brace.
    auto body = parse_block();
    if (!body) return tl::make_unexpected(std::move(body.error()));
    if (auto close = consume(TokenKind::RightBrace); !close) return tl::make_unexpected(std::move(close.error()));
    return body;
}

// Builds a new Parser for each call, so no cursor or error list carries over from one source to
// the next.
tl::expected<Program, std::vector<TdslParseError>> parse_program(std::vector<Token> tokens) {
    Parser parser(std::move(tokens));
    return parser.parse_program();
}

}  // namespace quintavo::dsl
