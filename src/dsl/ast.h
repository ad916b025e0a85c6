#pragma once
// The syntax tree of one TDSL source: a plain owned value. Every node owns its
// children, lists keep source order, and only operators record a source
// position, and statements that of their first token (for the checker's
// errors; it takes no part in comparing trees). The operator and display
// enumerations here are the ones the checker and the code generator use too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsl/position.h"
#include "dsl/types.h"

namespace quintavo::dsl {

// An owned child stored out of line, with value semantics: copies are deep and
// comparison compares the pointees. Never empty once constructed.
template <class T>
class Box {
public:
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // implicit: boxing is not a conversion of meaning
    Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

private:
    std::unique_ptr<T> ptr_;
};

// In the language's fixed order. The parser produces Add .. Or; the bitwise
// operators and the shifts are known to the later stages only.
enum class BinaryOperator : std::uint8_t {
    Add,
    Subtract,
    Multiply,
    Divide,
    Modulo,
    Equal,
    NotEqual,
    Less,
    Greater,
    LessEqual,
    GreaterEqual,
    And,
    Or,
    BitwiseAnd,
    BitwiseOr,
    BitwiseXor,
    LeftShift,
    RightShift,
};

// The parser produces Plus, Minus and Not; the rest belong to the checked
// program that the code generator reads.
enum class UnaryOperator : std::uint8_t {
    Plus,
    Minus,
    Not,
    BitNot,
    PreIncrement,
    PostIncrement,
    PreDecrement,
    PostDecrement,
    Deref,
    AddressOf,
};

// The same order as the six assignment token kinds.
enum class AssignmentOperator : std::uint8_t { Assign, PlusAssign, MinusAssign, MultiplyAssign, DivideAssign, ModuloAssign };

// Names (Add, PlusAssign ...) and source texts ("+", "+=" ...).
std::string_view operator_name(BinaryOperator op);
std::string_view operator_name(UnaryOperator op);
std::string_view operator_name(AssignmentOperator op);
std::string_view operator_text(BinaryOperator op);
std::string_view operator_text(UnaryOperator op);
std::string_view operator_text(AssignmentOperator op);

struct Expression;

struct NumberLiteral {
    double value = 0;
    friend bool operator==(const NumberLiteral&, const NumberLiteral&) = default;
};
struct StringLiteral {
    std::string value;
    friend bool operator==(const StringLiteral&, const StringLiteral&) = default;
};
struct BooleanLiteral {
    bool value = false;
    friend bool operator==(const BooleanLiteral&, const BooleanLiteral&) = default;
};
struct Identifier {
    std::string name;
    friend bool operator==(const Identifier&, const Identifier&) = default;
};
struct Binary {
    Box<Expression> left;
    BinaryOperator op;
    Box<Expression> right;
    std::optional<TokenPosition> position{};  // the operator's token
    friend bool operator==(const Binary& a, const Binary& b) {
        return a.op == b.op && a.left == b.left && a.right == b.right;
    }
};
struct Unary {
    UnaryOperator op;
    Box<Expression> operand;
    std::optional<TokenPosition> position{};  // the operator's token
    friend bool operator==(const Unary& a, const Unary& b) { return a.op == b.op && a.operand == b.operand; }
};
struct Call {
    Box<Expression> callee;
    std::vector<Expression> arguments;
    friend bool operator==(const Call&, const Call&) = default;
};
struct MemberAccess {
    Box<Expression> object;
    std::string member;
    friend bool operator==(const MemberAccess&, const MemberAccess&) = default;
};
struct Index {
    Box<Expression> object;
    Box<Expression> index;
    friend bool operator==(const Index&, const Index&) = default;
};
struct Assignment {
    Box<Expression> target;
    AssignmentOperator op;
    Box<Expression> value;
    std::optional<TokenPosition> position{};  // the operator's token
    friend bool operator==(const Assignment& a, const Assignment& b) {
        return a.op == b.op && a.target == b.target && a.value == b.value;
    }
};

// "(e)" leaves no node: it is the node of e.
struct Expression {
    using Node = std::variant<NumberLiteral, StringLiteral, BooleanLiteral, Identifier, Binary, Unary, Call,
                              MemberAccess, Index, Assignment>;
    Node node;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&node);
    }
    friend bool operator==(const Expression&, const Expression&) = default;
};

struct Statement;
struct CatchClause;

struct ExpressionStatement {
    Expression expression;
    friend bool operator==(const ExpressionStatement&, const ExpressionStatement&) = default;
};
struct VariableDeclaration {
    std::string name;
    DeclaredType var_type;
    std::optional<Expression> initializer;
    friend bool operator==(const VariableDeclaration&, const VariableDeclaration&) = default;
};
struct If {
    Expression condition;
    Box<Statement> then_branch;
    std::optional<Box<Statement>> else_branch;
    friend bool operator==(const If&, const If&) = default;
};
struct For {
    std::optional<Box<Statement>> initializer;
    std::optional<Expression> condition;
    std::optional<Expression> update;
    Box<Statement> body;
    friend bool operator==(const For&, const For&) = default;
};
struct While {
    Expression condition;
    Box<Statement> body;
    friend bool operator==(const While&, const While&) = default;
};
struct Return {
    std::optional<Expression> value;
    friend bool operator==(const Return&, const Return&) = default;
};
// return [a, b];
struct ReturnMultiple {
    std::vector<Expression> values;
    friend bool operator==(const ReturnMultiple&, const ReturnMultiple&) = default;
};
struct Break {
    friend bool operator==(const Break&, const Break&) = default;
};
struct Continue {
    friend bool operator==(const Continue&, const Continue&) = default;
};
struct Block {
    std::vector<Statement> statements;
    friend bool operator==(const Block&, const Block&) = default;
};
struct TryCatch {
    std::vector<Statement> try_block;
    std::vector<CatchClause> catch_clauses;
    std::optional<std::vector<Statement>> finally_block;
    friend bool operator==(const TryCatch&, const TryCatch&) = default;
};
struct Throw {
    std::optional<Expression> value;
    friend bool operator==(const Throw&, const Throw&) = default;
};

struct Statement {
    using Node = std::variant<ExpressionStatement, VariableDeclaration, If, For, While, Return, ReturnMultiple, Break,
                              Continue, Block, TryCatch, Throw>;
    Node node;
    std::optional<TokenPosition> position{};  // its first token

    template <class T>
    const T* as() const {
        return std::get_if<T>(&node);
    }
    // The position is where a statement stands, not what it is: not compared.
    // Defined below, once CatchClause is complete.
    friend bool operator==(const Statement& a, const Statement& b);
};

struct CatchClause {
    std::optional<DeclaredType> exception_type;
    std::optional<std::string> variable;
    std::vector<Statement> body;
    friend bool operator==(const CatchClause&, const CatchClause&) = default;
};

inline bool operator==(const Statement& a, const Statement& b) { return a.node == b.node; }

// A function parameter.
struct Parameter {
    std::string name;
    DeclaredType param_type;
    std::optional<Expression> default_value;
    friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct FunctionDeclaration {
    std::string name;
    DeclaredType return_type;
    std::vector<Parameter> parameters;
    std::vector<Statement> body;
    bool is_recursive = false;
    // The name joined with the parameter types (rsi_int_double); absent
    // without parameters.
    std::optional<std::string> overload_signature;
    friend bool operator==(const FunctionDeclaration&, const FunctionDeclaration&) = default;
};

enum class Visibility : std::uint8_t { Public, Private, Protected };

struct StructField {
    std::string name;
    DeclaredType field_type;
    std::optional<Expression> default_value;
    Visibility visibility = Visibility::Public;
    friend bool operator==(const StructField&, const StructField&) = default;
};

struct StructDeclaration {
    std::string name;
    std::vector<StructField> fields;
    std::vector<FunctionDeclaration> methods;
    friend bool operator==(const StructDeclaration&, const StructDeclaration&) = default;
};

// An entry of a "parameters" section. The parser never fills description or
// the bounds.
struct ParameterDeclaration {
    std::string name;
    std::optional<std::string> description;
    DeclaredType param_type;
    std::optional<Expression> default_value;
    std::optional<Expression> min_value;
    std::optional<Expression> max_value;
    friend bool operator==(const ParameterDeclaration&, const ParameterDeclaration&) = default;
};

// The parser produces the first five.
enum class EventHandlerKind : std::uint8_t {
    Initialize,
    ProcessTick,
    ProcessBar,
    Shutdown,
    ProcessTimer,
    ProcessNews,
    ProcessEconomicData,
};

struct EventHandler {
    std::string name;  // the kind's name in lower case: "initialize", "processtick" ...
    std::vector<Statement> body;
    EventHandlerKind kind = EventHandlerKind::Initialize;
    friend bool operator==(const EventHandler&, const EventHandler&) = default;
};

struct StrategyDeclaration {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> description;
    std::vector<ParameterDeclaration> parameters;
    std::vector<EventHandler> event_handlers;
    friend bool operator==(const StrategyDeclaration&, const StrategyDeclaration&) = default;
};

struct StateVariable {
    std::string name;
    DeclaredType var_type;
    std::optional<Expression> initial_value;
    bool is_persistent = false;
    friend bool operator==(const StateVariable&, const StateVariable&) = default;
};

enum class DisplayType : std::uint8_t { Line, Histogram, Arrows, Dots, Candles };

// The display's line pattern. No source syntax sets it; it is part of the
// settings the compiled indicator carries.
enum class LineStyle : std::uint8_t { Solid, Dashed, Dotted, DashDot };

// The type selected by a display text ("line", "histogram", "arrows", "dots",
// "candles"); any other text gives Line.
DisplayType display_type_from_text(std::string_view text);

// One buffer[n] { } definition.
struct DisplayBuffer {
    std::int32_t index = 0;
    std::string name;
    std::string color = "blue";
    double width = 1.0;
    DisplayType display_type = DisplayType::Line;
    bool visible = true;  // carried into the compiled indicator; no syntax hides a buffer

    // The defaults: name "Buffer " + index, blue, width 1, Line, visible.
    static DisplayBuffer with_index(std::int32_t index);
    friend bool operator==(const DisplayBuffer&, const DisplayBuffer&) = default;
};

// Merged from every display { } section; the defaults stand for an indicator
// without one.
struct DisplaySettings {
    std::vector<double> levels;
    std::vector<DisplayBuffer> buffers;
    std::optional<std::string> color;
    std::optional<std::int32_t> outputs;
    bool separate_window = false;
    DisplayType display_type = DisplayType::Line;
    // No source syntax sets these; the compiled indicator carries them absent.
    std::optional<std::int32_t> line_width;
    std::optional<LineStyle> line_style;
    friend bool operator==(const DisplaySettings&, const DisplaySettings&) = default;
};

struct IndicatorDeclaration {
    std::string name;
    std::vector<ParameterDeclaration> parameters;
    DisplaySettings display;
    std::vector<Statement> calculate;  // the last calculate() { } section
    std::vector<StateVariable> state_variables;  // the last state { } section
    friend bool operator==(const IndicatorDeclaration&, const IndicatorDeclaration&) = default;
};

struct Item {
    using Node = std::variant<FunctionDeclaration, StructDeclaration, StrategyDeclaration, IndicatorDeclaration>;
    Node node;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&node);
    }
    friend bool operator==(const Item&, const Item&) = default;
};

struct Program {
    std::vector<Item> items;
    friend bool operator==(const Program&, const Program&) = default;
};

std::string_view to_string(EventHandlerKind kind);
std::string_view to_string(DisplayType type);
std::string_view to_string(LineStyle style);
std::string_view to_string(Visibility visibility);

}  // namespace quintavo::dsl
