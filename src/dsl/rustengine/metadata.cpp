/*
 * Builds the metadata of a program's first indicator from its typed tree: parameter types and
 * defaults, display settings and the result's shape. extract_metadata_from_program drives this,
 * with DefaultValues folding each default expression to a constant and written_series_count sizing
 * the result. The series count, the dropped series and the reported position rest on one search,
 * widest_return_statement, so they speak of the same return. Nothing is kept between calls.
 */
#include "dsl/rustengine/metadata.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace quintavo::rustengine {

// The kinds the default arm takes, Datetime for example, travel as a Double. Generator::indicator
// writes the signature of calculate from this same mapping, so a change here also changes the
// arguments of the compiled function.
tbc::ParameterType parameter_type_of(const dsl::TdslType& declared) {
    using K = dsl::TdslType::Kind;
    switch (declared.kind()) {
        case K::Int:
            return tbc::ParameterType::Int;
        case K::Bool:
            return tbc::ParameterType::Bool;
        case K::String:
            return tbc::ParameterType::String;
        default:
            return tbc::ParameterType::Double;
    }
}

// Signs nest through the recursion: -(-5) comes back as 5. A sign over a bool or a string gives no
// literal, because just an inner double is taken.
tbc::DefaultLiteral literal_of(const dsl::TypedExpression& e) {
    using E = dsl::TypedExpression;
    if (const auto* n = e.as<E::Number>()) return n->value;
    if (const auto* b = e.as<E::Bool>()) return b->value;
    if (const auto* s = e.as<E::String>()) return s->value;
    if (const auto* u = e.as<E::Unary>()) {
        const tbc::DefaultLiteral inner = literal_of(*u->operand);
        if (const auto* n = std::get_if<double>(&inner)) {
            if (u->op == dsl::UnaryOperator::Minus) return -*n;
            if (u->op == dsl::UnaryOperator::Plus) return *n;
        }
    }
    return std::monostate{};
}

namespace {

// The multiple return with the most values, the first of them on a tie.
// The return statement of the most values, the first of them on a tie.
const dsl::TypedStatement* widest_return_statement(const std::vector<dsl::TypedStatement>& statements) {
    using S = dsl::TypedStatement;
    const S* widest = nullptr;
    // Null stands for a part without a multiple return and is passed over. The strict comparison
    // is what keeps the earlier return on a tie.
    auto consider = [&](const S* found) {
        if (found && (!widest || found->as<S::ReturnMultiple>()->values.size() >
                                     widest->as<S::ReturnMultiple>()->values.size()))
            widest = found;
    };
    for (const auto& s : statements) {
        if (s.as<S::ReturnMultiple>()) consider(&s);
        else if (const auto* i = s.as<S::If>()) {
            consider(widest_return_statement(i->then_branch));
            if (i->else_branch) consider(widest_return_statement(*i->else_branch));
        } else if (const auto* w = s.as<S::While>()) consider(widest_return_statement(w->body));
        else if (const auto* f = s.as<S::For>()) consider(widest_return_statement(f->body));
        else if (const auto* b = s.as<S::Block>()) consider(widest_return_statement(b->statements));
    }
    return widest;
}

const dsl::TypedStatement::ReturnMultiple* widest_return(const std::vector<dsl::TypedStatement>& statements) {
    const auto* widest = widest_return_statement(statements);
    return widest ? widest->as<dsl::TypedStatement::ReturnMultiple>() : nullptr;
}

// The value of a default that literals decide: literals, signs, negation,
// arithmetic and the defaults of the indicator's other parameters (as the
// metadata holds them). Anything else, or a cycle of parameters, decides
// nothing and the default is the zero of the parameter's type.
class DefaultValues {
public:
    explicit DefaultValues(const std::vector<dsl::TypedIndicatorParameter>& parameters) : parameters_(parameters) {
        values_.resize(parameters.size());
        state_.resize(parameters.size(), State::Open);
    }

    // Folds on first demand and keeps the result, so a default may refer to a parameter declared
    // later. With slow = fast * 2 + 1 and fast = 12, asking for slow works out fast on the way,
    // stores 12 for it, then stores 25 for slow.
    tbc::ParamValue of(std::size_t k) {
        if (state_[k] == State::Done) return *values_[k];
        // Busy means the chain of references has come back to a parameter still being folded.
        // Answering from an empty literal, with nothing stored, ends the recursion.
        if (state_[k] == State::Busy) return tbc::default_value_for(parameter_type_of(parameters_[k].param_type), {});
        // This has to come before constant(), which can call of() for the same k and would
        // otherwise recurse without end.
        state_[k] = State::Busy;
        const auto& p = parameters_[k];
        const tbc::DefaultLiteral value = p.default_value ? constant(*p.default_value) : tbc::DefaultLiteral{};
        values_[k] = tbc::default_value_for(parameter_type_of(p.param_type), value);
        state_[k] = State::Done;
        return *values_[k];
    }

private:
    enum class State { Open, Busy, Done };

    // Bools count as 1 and 0 in arithmetic. A string or an undecided value gives none, which
    // leaves the expression around it undecided too.
    static std::optional<double> number(const tbc::DefaultLiteral& v) {
        if (const auto* n = std::get_if<double>(&v)) return *n;
        if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
        return std::nullopt;
    }

    tbc::DefaultLiteral constant(const dsl::TypedExpression& e) {
        using E = dsl::TypedExpression;
        if (auto literal = literal_of(e); !std::holds_alternative<std::monostate>(literal)) return literal;
        if (const auto* id = e.as<E::Identifier>()) {
            for (std::size_t k = 0; k < parameters_.size(); ++k) {
                if (parameters_[k].name != id->name) continue;
                const tbc::ParamValue v = of(k);
                // The cases follow the order of ParamValue's alternatives and must move with them.
                // The first becomes a double because number() knows just doubles and bools.
                switch (v.index()) {
                    case 0: return static_cast<double>(std::get<0>(v));
                    case 1: return std::get<1>(v);
                    case 2: return std::get<2>(v);
                    default: return std::get<3>(v);
                }
            }
            return std::monostate{};
        }
        // Signed number literals were settled above. For !flag with flag = true the operand is 1,
        // and 1 == 0 gives false.
        if (const auto* u = e.as<E::Unary>()) {
            const auto operand = number(constant(*u->operand));
            if (!operand) return std::monostate{};
            if (u->op == dsl::UnaryOperator::Not) return *operand == 0;
            if (u->op == dsl::UnaryOperator::Minus) return -*operand;
            if (u->op == dsl::UnaryOperator::Plus) return *operand;
            return std::monostate{};
        }
        if (const auto* b = e.as<E::Binary>()) {
            const auto l = number(constant(*b->left));
            const auto r = number(constant(*b->right));
            if (!l || !r) return std::monostate{};
            // Int arithmetic as the generated code does it, truncated
            // operands, except that a remainder by zero (NaN there) is 0:
            // a default is a number.
            const bool ints = e.expr_type.is(dsl::TdslType::Kind::Int);
            // The type of the whole expression decides the truncation, not the types of its
            // operands: in an Int expression 7.9 + 1 is taken as 7 + 1.
            const double x = ints ? std::trunc(*l) : *l;
            const double y = ints ? std::trunc(*r) : *r;
            switch (b->op) {
                case dsl::BinaryOperator::Add: return x + y;
                case dsl::BinaryOperator::Subtract: return x - y;
                case dsl::BinaryOperator::Multiply: return x * y;
                // Division takes the untruncated operands, so 7 / 2 gives 3.5 even in an Int
                // expression.
                case dsl::BinaryOperator::Divide: return *l / *r;
                case dsl::BinaryOperator::Modulo: return ints && y == 0 ? 0.0 : std::fmod(x, y);
                default: return std::monostate{};
            }
        }
        return std::monostate{};
    }

    // Held by reference, so the parameters must outlive this object and keep their number: the two
    // vectors below are indexed in step with them.
    const std::vector<dsl::TypedIndicatorParameter>& parameters_;
    // Filled exactly when the state at the same index is Done, which is what lets of() dereference
    // without a check.
    std::vector<std::optional<tbc::ParamValue>> values_;
    std::vector<State> state_;
};

}  // namespace

std::size_t written_series_count(const std::vector<dsl::TypedStatement>& statements) {
    const auto* widest = widest_return(statements);
    return widest ? std::max<std::size_t>(1, widest->values.size()) : 1;
}

std::vector<std::string> dropped_series(const std::vector<dsl::TypedStatement>& statements) {
    std::vector<std::string> out;
    const auto* widest = widest_return(statements);
    if (!widest) return out;
    // k counts from 0 and the label from 1: of six values, those at k = 4 and k = 5 are reported
    // as series 5 and series 6.
    for (std::size_t k = kResultSeries; k < widest->values.size(); ++k) {
        const auto* id = widest->values[k].as<dsl::TypedExpression::Identifier>();
        out.push_back(id ? fmt::format("series {} '{}'", k + 1, id->name) : fmt::format("series {}", k + 1));
    }
    return out;
}

std::optional<dsl::TokenPosition> widest_return_position(const std::vector<dsl::TypedStatement>& statements) {
    const auto* widest = widest_return_statement(statements);
    return widest ? widest->position : std::nullopt;
}

tl::expected<tbc::IndicatorMetadata, std::string> extract_metadata_from_program(const dsl::TypedProgram& program) {
    for (const auto& item : program.items) {
        const auto* indicator = item.as<dsl::TypedIndicator>();
        if (!indicator) continue;
        tbc::IndicatorMetadata metadata;
        metadata.name = indicator->name;
        DefaultValues defaults(indicator->parameters);
        for (std::size_t k = 0; k < indicator->parameters.size(); ++k) {
            const auto& p = indicator->parameters[k];
            tbc::ParameterDefinition definition;
            definition.name = p.name;
            definition.param_type = parameter_type_of(p.param_type);
            definition.default_value = defaults.of(k);
            metadata.parameters.push_back(std::move(definition));
        }
        metadata.display_settings = display_settings_from(indicator->display);
        const auto& declared = indicator->return_type;
        // Whether the result is multiple comes from the declared return type, the number of series
        // from the returns in the body; the two are not compared here.
        const bool is_multi = declared.is(dsl::TdslType::Kind::Array) || declared.is(dsl::TdslType::Kind::Vector);
        metadata.return_type = tbc::return_type_info(is_multi, written_series_count(indicator->calculate));
        return metadata;
    }
    return tl::make_unexpected(std::string("No indicator found in typed program"));
}

tbc::IndicatorDisplaySettings display_settings_from(const dsl::DisplaySettings& display) {
    tbc::IndicatorDisplaySettings out;
    out.display_type = display.display_type;
    out.color = display.color;
    out.separate_window = display.separate_window;
    out.levels = display.levels;
    out.line_width = display.line_width;
    out.line_style = display.line_style;
    out.outputs = display.outputs;
    // The braces fill BufferDefinition by position, so their order must follow the order of its
    // members.
    for (const auto& b : display.buffers)
        out.buffers.push_back(tbc::BufferDefinition{b.index, b.display_type, b.color, b.name, b.width, b.visible});
    return out;
}

}  // namespace quintavo::rustengine
