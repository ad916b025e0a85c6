#pragma once
// The checked program: what analyze_tdsl hands to the code generator and the
// metadata extraction. A plain owned tree like the syntax tree (deep copies,
// structural comparison), with a type on every expression and statement.
//
// Types. Every TypedExpression carries the type of the value it produces
// itself, as the checker settled it. Where an Int meets a Double (an operand
// of arithmetic whose result is Double, an Int initializer of a Double
// variable, an Int argument of a Double parameter) the Int expression keeps
// its Int type and the consumer converts it; only number and boolean literals
// in such a place are recorded as Double, since their literal can be written
// as a double directly. The operands of Divide keep their own types; the
// division itself is Double.
//
// Statements. statement_type is Void for control flow and blocks, the
// declared variable's type for VariableDeclaration, the expression's type
// for Expression and a valued Return, and Tuple of the value types for
// ReturnMultiple. Assignments in the source arrive as Expression statements
// holding Assign or ArrayElementAssign; a compound assignment to a name is
// already spelled out (x += 5 is Assign x (Binary Add x 5)), one to an
// element keeps its operator (a[i] -= 1 is ArrayElementAssign a i 1 with
// compound Subtract), so that its index is a single subtree evaluated once.
//
// Values. Every operand, argument, stored and returned value is of a kind
// the generated code can convert to where it stands (value_converts in
// type_checker.h); a program where that fails is a type error.
//
// Calls. Call names a built-in function and holds exactly as many arguments
// as the function has parameters, each accepted by its parameter type. The
// one exception: close, open, high, low and volume with one integer argument
// (the value at that index), typed Double.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dsl/ast.h"
#include "dsl/types.h"

namespace quintavo::dsl {

struct TypedExpression {
    struct Number {
        double value = 0;
        friend bool operator==(const Number&, const Number&) = default;
    };
    struct Bool {
        bool value = false;
        friend bool operator==(const Bool&, const Bool&) = default;
    };
    struct String {
        std::string value;  // the literal's text, escapes resolved
        friend bool operator==(const String&, const String&) = default;
    };
    // A variable, a parameter, a built-in variable, a built-in function named
    // without a call (typed Function), or a member written "object.member".
    struct Identifier {
        std::string name;
        friend bool operator==(const Identifier&, const Identifier&) = default;
    };
    // Never produced by the checker; part of the tree for its consumers.
    struct List {
        std::vector<TypedExpression> elements;
        friend bool operator==(const List&, const List&) = default;
    };
    // Never produced by the checker; part of the tree for its consumers.
    struct Conversion {
        TdslType target;
        Box<TypedExpression> operand;
        friend bool operator==(const Conversion&, const Conversion&) = default;
    };
    struct Index {
        Box<TypedExpression> array;
        Box<TypedExpression> index;
        friend bool operator==(const Index&, const Index&) = default;
    };
    struct Binary {
        Box<TypedExpression> left;
        Box<TypedExpression> right;
        BinaryOperator op;
        friend bool operator==(const Binary&, const Binary&) = default;
    };
    // Plus, Minus or Not from the source. Not is Bool; Plus and Minus are
    // Double for a Double operand, Int for an Int or Bool one, and otherwise
    // the operand's type.
    struct Unary {
        Box<TypedExpression> operand;
        UnaryOperator op;
        friend bool operator==(const Unary&, const Unary&) = default;
    };
    struct Call {
        std::string name;
        std::vector<TypedExpression> arguments;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // name = value, as an expression of the value's type. The name may be
    // "object.member".
    struct Assign {
        std::string name;
        Box<TypedExpression> value;
        friend bool operator==(const Assign&, const Assign&) = default;
    };
    // name[index] = value, as an expression of the value's type; with a
    // compound operator name[index] = name[index] op value, the index
    // evaluated once, as an expression of the operation's type.
    struct ArrayElementAssign {
        std::string name;
        Box<TypedExpression> index;
        Box<TypedExpression> value;
        std::optional<BinaryOperator> compound{};
        friend bool operator==(const ArrayElementAssign&, const ArrayElementAssign&) = default;
    };

    using Kind = std::variant<Number, Bool, String, Identifier, List, Conversion, Index, Binary, Unary, Call, Assign,
                              ArrayElementAssign>;
    Kind kind;
    TdslType expr_type;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    friend bool operator==(const TypedExpression&, const TypedExpression&) = default;
};

struct TypedStatement {
    struct Expression {
        TypedExpression expression;
        friend bool operator==(const Expression&, const Expression&) = default;
    };
    // The declared type is the statement's statement_type.
    struct VariableDeclaration {
        std::string name;
        std::optional<TypedExpression> initializer;
        // The fixed size of an array declared with one ("double a[10];").
        std::optional<std::uint64_t> array_size{};
        friend bool operator==(const VariableDeclaration&, const VariableDeclaration&) = default;
    };
    // Never produced by the checker; part of the tree for its consumers.
    struct Assignment {
        std::string name;
        TypedExpression value;
        friend bool operator==(const Assignment&, const Assignment&) = default;
    };
    struct If {
        TypedExpression condition;
        std::vector<TypedStatement> then_branch;
        std::optional<std::vector<TypedStatement>> else_branch;
        friend bool operator==(const If&, const If&) = default;
    };
    struct While {
        TypedExpression condition;
        std::vector<TypedStatement> body;
        friend bool operator==(const While&, const While&) = default;
    };
    // The initializer runs once before the loop, in the loop's own scope; the
    // update runs after the body on every iteration, including one that a
    // continue ends.
    struct For {
        std::optional<Box<TypedStatement>> initializer;
        std::optional<TypedExpression> condition;
        std::optional<TypedExpression> update;
        std::vector<TypedStatement> body;
        friend bool operator==(const For&, const For&) = default;
    };
    struct Return {
        std::optional<TypedExpression> value;
        friend bool operator==(const Return&, const Return&) = default;
    };
    // return [a, b, ...];
    struct ReturnMultiple {
        std::vector<TypedExpression> values;
        friend bool operator==(const ReturnMultiple&, const ReturnMultiple&) = default;
    };
    struct Block {
        std::vector<TypedStatement> statements;
        friend bool operator==(const Block&, const Block&) = default;
    };
    // Only inside a while or for body (the checker rejects them elsewhere).
    struct Break {
        friend bool operator==(const Break&, const Break&) = default;
    };
    struct Continue {
        friend bool operator==(const Continue&, const Continue&) = default;
    };

    using Kind = std::variant<Expression, VariableDeclaration, Assignment, If, While, For, Return, ReturnMultiple,
                              Block, Break, Continue>;
    Kind kind;
    TdslType statement_type;
    // The source statement's first token, when the checker was given it; it
    // takes no part in comparing trees.
    std::optional<TokenPosition> position{};

    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    friend bool operator==(const TypedStatement& a, const TypedStatement& b) {
        return a.kind == b.kind && a.statement_type == b.statement_type;
    }
};

struct TypedIndicatorParameter {
    std::string name;
    std::optional<std::string> description;
    // The checked default, recorded with the parameter's type (a default of
    // 2.5 for an int parameter is the number 2.5 typed Int).
    std::optional<TypedExpression> default_value;
    std::optional<TypedExpression> min_value;  // always absent
    std::optional<TypedExpression> max_value;  // always absent
    TdslType param_type;
    friend bool operator==(const TypedIndicatorParameter&, const TypedIndicatorParameter&) = default;
};

struct TypedIndicator {
    std::string name;
    std::vector<TypedIndicatorParameter> parameters;  // in declaration order
    DisplaySettings display;
    std::vector<TypedStatement> calculate;
    TdslType return_type = TdslType::Kind::Double;  // always Double
    friend bool operator==(const TypedIndicator&, const TypedIndicator&) = default;
};

struct TypedStrategyParameter {
    std::string name;
    std::optional<TypedExpression> default_value;  // always absent
    TdslType param_type;
    friend bool operator==(const TypedStrategyParameter&, const TypedStrategyParameter&) = default;
};

// Strategies are carried but not checked: every handler's body is empty.
struct TypedEventHandler {
    std::vector<TypedStatement> body;
    EventHandlerKind kind = EventHandlerKind::Initialize;
    friend bool operator==(const TypedEventHandler&, const TypedEventHandler&) = default;
};

struct TypedStrategy {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> description;
    std::vector<TypedStrategyParameter> parameters;
    std::vector<TypedEventHandler> event_handlers;
    friend bool operator==(const TypedStrategy&, const TypedStrategy&) = default;
};

// A function or structure declaration of the source becomes a Statement
// holding an empty Block typed Void: neither is checked nor generated.
struct TypedItem {
    using Kind = std::variant<TypedStatement, TypedStrategy, TypedIndicator>;
    Kind kind;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    friend bool operator==(const TypedItem&, const TypedItem&) = default;
};

struct TypedProgramMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> description;
    std::optional<std::string> category;
    friend bool operator==(const TypedProgramMetadata&, const TypedProgramMetadata&) = default;
};

struct TypedProgram {
    std::vector<TypedItem> items;                  // one per parsed item, in source order
    std::optional<TypedProgramMetadata> metadata;  // always absent
    friend bool operator==(const TypedProgram&, const TypedProgram&) = default;
};

}  // namespace quintavo::dsl
