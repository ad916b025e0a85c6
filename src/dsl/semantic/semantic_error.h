#pragma once
// The error of the checking stages (symbol table, type checker, indicator
// checks): the first failed rule, as a value. Its text form is what the
// compiler shows the user, e.g.
// ArgumentCountMismatch { function_name: "pow", expected: 2, found: 1, position: None }.
// The checker names the position it knows: the operator's, or else the
// statement's that failed.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dsl/position.h"
#include "dsl/types.h"

namespace quintavo::dsl {

struct TdslSemanticError {
    using Position = std::optional<TokenPosition>;

    struct TypeMismatch {
        TdslType expected;
        TdslType found;
        Position position;
        std::string context;
    };
    struct IncompatibleTypes {
        TdslType left;
        TdslType right;
        std::string op;  // written as "operator"
        Position position;
    };
    struct UndefinedSymbol {
        std::string name;
        Position position;
    };
    struct RedefinedSymbol {
        std::string name;
        Position original_position;
        Position redefinition_position;
    };
    struct UndefinedFunction {
        std::string name;
        Position position;
    };
    struct ArgumentCountMismatch {
        std::string function_name;
        std::uint64_t expected = 0;
        std::uint64_t found = 0;
        Position position;
    };
    struct ArgumentTypeMismatch {
        std::string function_name;
        std::uint64_t parameter_index = 0;
        TdslType expected;
        TdslType found;
        Position position;
    };
    struct NotAFunction {
        std::string name;
        TdslType actual_type;
        Position position;
    };
    struct MissingRiskManagement {
        std::string message;
        Position position;
    };
    struct ExcessiveLeverage {
        double leverage = 0;
        double max_allowed = 0;
        Position position;
    };
    struct InvalidIndicatorParameter {
        std::string indicator;
        std::string parameter;
        std::string value;
        std::string reason;
        Position position;
    };
    struct DangerousTradingLogic {
        std::string issue;
        std::string suggestion;
        Position position;
    };
    struct InvalidPositionSize {
        double size = 0;
        std::string reason;
        Position position;
    };
    struct InvalidReturnType {
        TdslType expected;
        TdslType found;
        std::string function_name;
        Position position;
    };
    struct UnreachableCode {
        Position position;
    };
    struct UninitializedVariable {
        std::string name;
        Position position;
    };
    struct ImmutableAssignment {
        std::string name;
        Position position;
    };
    struct InvalidAssignmentTarget {
        std::string message;
        Position position;
    };
    struct InvalidOperation {
        std::string operation;
        std::string reason;
        Position position;
    };
    struct InternalError {
        std::string message;
    };

    std::variant<TypeMismatch, IncompatibleTypes, UndefinedSymbol, RedefinedSymbol, UndefinedFunction,
                 ArgumentCountMismatch, ArgumentTypeMismatch, NotAFunction, MissingRiskManagement, ExcessiveLeverage,
                 InvalidIndicatorParameter, DangerousTradingLogic, InvalidPositionSize, InvalidReturnType,
                 UnreachableCode, UninitializedVariable, ImmutableAssignment, InvalidAssignmentTarget, InvalidOperation,
                 InternalError>
        value;

    // Each with no position.
    static TdslSemanticError undefined_function(std::string name);
    static TdslSemanticError argument_count_mismatch(std::string function_name, std::uint64_t expected,
                                                     std::uint64_t found);
    static TdslSemanticError invalid_indicator_parameter(std::string indicator, std::string parameter,
                                                         std::string value, std::string reason);
};

// Where the error stands, when it knows: its position (for a redefinition,
// the redefinition's).
[[nodiscard]] std::optional<TokenPosition> position_of(const TdslSemanticError& error);

// The error standing at `position` when it names no position yet; an error
// that names one keeps it (it is nearer the fault).
void place_error(TdslSemanticError& error, const std::optional<TokenPosition>& position);

// Variant name, then the fields in declaration order: texts quoted and
// escaped, floats with at least one decimal, types in their text form.
std::string to_string(const TdslSemanticError& error);

}  // namespace quintavo::dsl
