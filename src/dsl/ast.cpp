#include "dsl/ast.h"

#include <array>

namespace quintavo::dsl {
namespace {

constexpr std::array<std::string_view, 18> kBinaryNames = {
    "Add",  "Subtract",     "Multiply", "Divide", "Modulo",     "Equal",     "NotEqual",   "Less",      "Greater",
    "LessEqual", "GreaterEqual", "And", "Or",     "BitwiseAnd", "BitwiseOr", "BitwiseXor", "LeftShift", "RightShift"};
constexpr std::array<std::string_view, 18> kBinaryTexts = {"+",  "-",  "*",  "/", "%", "==", "!=", "<",  ">",
                                                           "<=", ">=", "&&", "||", "&", "|", "^",  "<<", ">>"};

constexpr std::array<std::string_view, 10> kUnaryNames = {"Plus",          "Minus",        "Not",          "BitNot",
                                                          "PreIncrement",  "PostIncrement", "PreDecrement", "PostDecrement",
                                                          "Deref",         "AddressOf"};
constexpr std::array<std::string_view, 10> kUnaryTexts = {"+", "-", "!", "~", "++", "++", "--", "--", "*", "&"};

constexpr std::array<std::string_view, 6> kAssignmentNames = {"Assign",         "PlusAssign",   "MinusAssign",
                                                              "MultiplyAssign", "DivideAssign", "ModuloAssign"};
constexpr std::array<std::string_view, 6> kAssignmentTexts = {"=", "+=", "-=", "*=", "/=", "%="};

constexpr std::array<std::string_view, 7> kHandlerNames = {"Initialize", "ProcessTick", "ProcessBar",
                                                           "Shutdown",   "ProcessTimer", "ProcessNews",
                                                           "ProcessEconomicData"};
constexpr std::array<std::string_view, 5> kDisplayNames = {"Line", "Histogram", "Arrows", "Dots", "Candles"};
constexpr std::array<std::string_view, 5> kDisplayTexts = {"line", "histogram", "arrows", "dots", "candles"};
constexpr std::array<std::string_view, 4> kLineStyleNames = {"Solid", "Dashed", "Dotted", "DashDot"};
constexpr std::array<std::string_view, 3> kVisibilityNames = {"Public", "Private", "Protected"};

template <class Table, class Enum>
std::string_view at(const Table& table, Enum value) {
    return table[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view operator_name(BinaryOperator op) { return at(kBinaryNames, op); }
std::string_view operator_name(UnaryOperator op) { return at(kUnaryNames, op); }
std::string_view operator_name(AssignmentOperator op) { return at(kAssignmentNames, op); }
std::string_view operator_text(BinaryOperator op) { return at(kBinaryTexts, op); }
std::string_view operator_text(UnaryOperator op) { return at(kUnaryTexts, op); }
std::string_view operator_text(AssignmentOperator op) { return at(kAssignmentTexts, op); }

DisplayType display_type_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kDisplayTexts.size(); ++i)
        if (kDisplayTexts[i] == text) return static_cast<DisplayType>(i);
    return DisplayType::Line;
}

DisplayBuffer DisplayBuffer::with_index(std::int32_t index) {
    DisplayBuffer buffer;
    buffer.index = index;
    buffer.name = "Buffer " + std::to_string(index);
    return buffer;
}

std::string_view to_string(EventHandlerKind kind) { return at(kHandlerNames, kind); }
std::string_view to_string(DisplayType type) { return at(kDisplayNames, type); }
std::string_view to_string(LineStyle style) { return at(kLineStyleNames, style); }
std::string_view to_string(Visibility visibility) { return at(kVisibilityNames, visibility); }

}  // namespace quintavo::dsl
