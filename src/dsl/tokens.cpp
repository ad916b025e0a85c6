/*
 * Names token kinds, writes tokens as diagnostic text and fills the table that maps reserved
 * spellings to tokens. The names come from a macro list expanded here, and the text forms build on
 * them by adding a value where the token carries one. The keyword table is built whole by
 * build_keyword_table() and then searched by lookup() across its three maps.
 */
#include "dsl/tokens.h"

#include <array>

#include "core/number_text.h"
#include "dsl/text_form.h"

namespace quintavo::dsl {
namespace {

// Indexed by the numeric value of TokenKind, so the entries of token_kinds.inc must stand in the
// enumerators' order. Too many entries do not compile; too few leave empty names at the end.
constexpr std::array<std::string_view, kTokenKindCount> kTokenNames = {
#define QUINTAVO_DSL_TOKEN(name, text) text,
#include "dsl/token_kinds.inc"
#undef QUINTAVO_DSL_TOKEN
};

// An entry gives either a bare TokenKind, which converts implicitly to TokenType, or a TokenType
// that already holds its value, as true and false do.
void fill(KeywordTable::Map& map, std::initializer_list<std::pair<std::string_view, TokenType>> entries) {
    for (const auto& [spelling, type] : entries) map.emplace(std::string(spelling), type);
}

}  // namespace

// The index is unchecked: kind must be one of the listed enumerators.
std::string_view token_kind_name(TokenKind kind) { return kTokenNames[static_cast<std::size_t>(kind)]; }

bool is_type_keyword(TokenKind kind) {
    return kind == TokenKind::Int || kind == TokenKind::Double || kind == TokenKind::Bool ||
           kind == TokenKind::String || kind == TokenKind::Void || kind == TokenKind::Auto;
}

std::string to_string(TokenKind kind) { return std::string(token_kind_name(kind)); }

std::string to_string(const TokenType& token_type) {
    std::string out(token_kind_name(token_type.kind()));
    // Tested before the value accessors below are used; a Number token without a value prints just
    // its name.
    if (!token_type.has_value()) return out;
    switch (token_type.kind()) {
        case TokenKind::Number: return out + "(" + literal_number(token_type.number_value()) + ")";
        case TokenKind::Boolean: return out + (token_type.bool_value() ? "(true)" : "(false)");
        // These texts are quoted, so a line feed inside a comment shows as \n and the output stays
        // on one line.
        case TokenKind::StringLiteral:
        case TokenKind::Identifier:
        case TokenKind::Comment: return out + "(" + quote_text(token_type.text_value()) + ")";
        default: return out;
    }
}

std::string to_string(const std::vector<TokenType>& token_types) {
    std::string out = "[";
    for (std::size_t i = 0; i < token_types.size(); ++i) {
        if (i) out += ", ";
        out += to_string(token_types[i]);
    }
    return out + "]";
}

std::optional<TokenType> KeywordTable::lookup(std::string_view spelling) const {
    // Pointers avoid copying the maps into the list. The order decides: a spelling present in two
    // maps would yield the entry from the earlier one.
    for (const Map* map : {&core_keywords, &trading_keywords, &trading_functions}) {
        if (auto it = map->find(spelling); it != map->end()) return it->second;
    }
    return std::nullopt;
}

KeywordTable build_keyword_table() {
    using K = TokenKind;
    // Built anew on each call, with an owned copy of each spelling. No spelling below occurs in
    // more than one map, so the search order in lookup() does not affect the result.
    KeywordTable table;
    fill(table.core_keywords,
         {{"int", K::Int},           {"double", K::Double},       {"bool", K::Bool},
          {"string", K::String},     {"void", K::Void},           {"auto", K::Auto},
          {"if", K::If},             {"else", K::Else},           {"for", K::For},
          {"while", K::While},       {"switch", K::Switch},       {"case", K::Case},
          {"default", K::Default},   {"break", K::Break},         {"continue", K::Continue},
          {"return", K::Return},     {"class", K::Class},         {"struct", K::Struct},
          {"public", K::Public},     {"private", K::Private},     {"protected", K::Protected},
          {"virtual", K::Virtual},   {"override", K::Override},   {"const", K::Const},
          {"static", K::Static},     {"inline", K::Inline},       {"new", K::New},
          {"true", TokenType::boolean(true)}, {"false", TokenType::boolean(false)}});
    fill(table.trading_keywords,
         {{"strategy", K::Strategy},          {"indicator", K::Indicator},     {"system", K::System},
          {"initialize", K::Initialize},      {"process_tick", K::ProcessTick}, {"process_bar", K::ProcessBar},
          {"shutdown", K::Shutdown},          {"process_timer", K::ProcessTimer}, {"price", K::Price},
          {"volume", K::Volume},              {"timestamp", K::Timestamp},     {"signal", K::Signal},
          {"position", K::Position},          {"order", K::Order},             {"open", K::Open},
          {"high", K::High},                  {"low", K::Low},                 {"close", K::Close},
          {"vol", K::Vol},                    {"time", K::Time},               {"buy", K::Buy},
          {"sell", K::Sell},                  {"hold", K::Hold},               {"cancel", K::Cancel},
          {"stop_loss", K::StopLoss},         {"take_profit", K::TakeProfit},  {"trailing_stop", K::TrailingStop},
          {"risk_limit", K::RiskLimit}});
    fill(table.trading_functions,
         {{"crosses_above", K::CrossesAbove}, {"crosses_below", K::CrossesBelow}, {"is_rising", K::IsRising},
          {"is_falling", K::IsFalling}, {"is_above", K::IsAbove}, {"is_below", K::IsBelow}});
    return table;
}

}  // namespace quintavo::dsl
