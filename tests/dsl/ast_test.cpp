/*
 * Pins the value behaviour of the syntax tree types: display defaults, the mapping from text to
 * display type, deep copies with equality by value, and the numbers and spellings of the operator
 * enumerations. The cases build nodes directly, with no lexer or parser involved.
 */
#include <gtest/gtest.h>

#include "dsl/ast.h"

namespace quintavo::dsl {
namespace {

Expression ident(std::string name) { return {Identifier{std::move(name)}}; }

TEST(SyntaxTree, DisplayDefaultsStandForAnUndeclaredDisplay) {
    const DisplaySettings display;
    EXPECT_TRUE(display.levels.empty());
    EXPECT_TRUE(display.buffers.empty());
    EXPECT_FALSE(display.color);
    EXPECT_FALSE(display.outputs);
    EXPECT_FALSE(display.separate_window);
    EXPECT_EQ(display.display_type, DisplayType::Line);
    EXPECT_FALSE(display.line_width);
    EXPECT_FALSE(display.line_style);

    // The name is derived from the index, so 2 gives "Buffer 2".
    const auto buffer = DisplayBuffer::with_index(2);
    EXPECT_EQ(buffer.index, 2);
    EXPECT_EQ(buffer.name, "Buffer 2");
    EXPECT_EQ(buffer.color, "blue");
    EXPECT_EQ(buffer.width, 1.0);
    EXPECT_EQ(buffer.display_type, DisplayType::Line);
    EXPECT_TRUE(buffer.visible);
}

// Matching is case-sensitive and falls back to Line instead of failing: "Histogram", the unlisted
// "area" and the empty text all give Line.
TEST(SyntaxTree, DisplayTypeFromText) {
    const std::vector<std::pair<std::string_view, DisplayType>> cases = {
        {"line", DisplayType::Line},   {"histogram", DisplayType::Histogram}, {"arrows", DisplayType::Arrows},
        {"dots", DisplayType::Dots},   {"candles", DisplayType::Candles},     {"area", DisplayType::Line},
        {"Histogram", DisplayType::Line}, {"", DisplayType::Line},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(display_type_from_text(text), type) << text;
}

TEST(SyntaxTree, CopiesAreDeepAndCompareByValue) {
    // (a + b) * c
    Expression tree{Binary{Expression{Binary{ident("a"), BinaryOperator::Add, ident("b")}}, BinaryOperator::Multiply,
                           ident("c")}};
    Expression copy = tree;
    EXPECT_EQ(copy, tree);

    // The reference matters: plain auto would edit a detached copy of the root and leave tree
    // unchanged. The edit sits two levels down, so a child shared between tree and copy would show
    // up as Subtract in both.
    auto& product = std::get<Binary>(tree.node);
    std::get<Binary>(product.left->node).op = BinaryOperator::Subtract;
    EXPECT_NE(copy, tree);
    EXPECT_EQ(std::get<Binary>(std::get<Binary>(copy.node).left->node).op, BinaryOperator::Add);
}

// An enumerator inserted ahead of a pinned one shifts its number, e.g. one more before Or makes it
// 13, and fails here.
TEST(SyntaxTree, OperatorEnumerationsKeepTheirOrder) {
    EXPECT_EQ(static_cast<int>(BinaryOperator::Or), 12);
    EXPECT_EQ(static_cast<int>(BinaryOperator::RightShift), 17);
    EXPECT_EQ(static_cast<int>(UnaryOperator::Not), 2);
    EXPECT_EQ(static_cast<int>(UnaryOperator::AddressOf), 9);
    EXPECT_EQ(static_cast<int>(AssignmentOperator::ModuloAssign), 5);
    EXPECT_EQ(operator_text(BinaryOperator::LessEqual), "<=");
    EXPECT_EQ(operator_name(AssignmentOperator::PlusAssign), "PlusAssign");
    EXPECT_EQ(to_string(EventHandlerKind::ProcessEconomicData), "ProcessEconomicData");
}

}  // namespace
}  // namespace quintavo::dsl
