#include "dsl/rustengine/metadata.h"

#include <fmt/format.h>

namespace quintavo::rustengine {

ParameterType parameter_type_of(const dsl::TdslType& declared) {
    using K = dsl::TdslType::Kind;
    switch (declared.kind()) {
        case K::Int: return ParameterType::Int;
        case K::Bool: return ParameterType::Bool;
        case K::String: return ParameterType::String;
        default: return ParameterType::Double;
    }
}

DefaultLiteral literal_of(const dsl::TypedExpression& e) {
    using E = dsl::TypedExpression;
    if (const auto* n = e.as<E::Number>()) return n->value;
    if (const auto* b = e.as<E::Bool>()) return b->value;
    if (const auto* s = e.as<E::String>()) return s->value;
    if (const auto* u = e.as<E::Unary>()) {
        const DefaultLiteral inner = literal_of(*u->operand);
        if (const auto* n = std::get_if<double>(&inner)) {
            if (u->op == dsl::UnaryOperator::Minus) return -*n;
            if (u->op == dsl::UnaryOperator::Plus) return *n;
        }
    }
    return std::monostate{};
}

std::size_t written_series_count(const std::vector<dsl::TypedStatement>& statements) {
    using S = dsl::TypedStatement;
    std::size_t count = 1;
    auto visit = [&](const std::vector<S>& list) { count = std::max(count, written_series_count(list)); };
    for (const auto& s : statements) {
        if (const auto* m = s.as<S::ReturnMultiple>()) count = std::max(count, m->values.size());
        else if (const auto* i = s.as<S::If>()) {
            visit(i->then_branch);
            if (i->else_branch) visit(*i->else_branch);
        } else if (const auto* w = s.as<S::While>()) visit(w->body);
        else if (const auto* f = s.as<S::For>()) visit(f->body);
        else if (const auto* b = s.as<S::Block>()) visit(b->statements);
    }
    return count;
}

tl::expected<IndicatorMetadata, std::string> extract_metadata_from_program(const dsl::TypedProgram& program) {
    for (const auto& item : program.items) {
        const auto* indicator = item.as<dsl::TypedIndicator>();
        if (!indicator) continue;
        IndicatorMetadata metadata;
        metadata.name = indicator->name;
        for (const auto& p : indicator->parameters) {
            ParameterDefinition definition;
            definition.name = p.name;
            definition.param_type = parameter_type_of(p.param_type);
            definition.default_value = default_value_for(
                definition.param_type, p.default_value ? literal_of(*p.default_value) : DefaultLiteral{});
            metadata.parameters.push_back(std::move(definition));
        }
        metadata.display_settings = display_settings_from(indicator->display);
        const auto& declared = indicator->return_type;
        const bool is_multi = declared.is(dsl::TdslType::Kind::Array) || declared.is(dsl::TdslType::Kind::Vector);
        metadata.return_type = return_type_info(is_multi, written_series_count(indicator->calculate));
        return metadata;
    }
    return tl::make_unexpected(std::string("No indicator found in typed program"));
}

IndicatorDisplaySettings display_settings_from(const dsl::DisplaySettings& display) {
    IndicatorDisplaySettings out;
    out.display_type = display.display_type;
    out.color = display.color;
    out.separate_window = display.separate_window;
    out.levels = display.levels;
    out.line_width = display.line_width;
    out.line_style = display.line_style;
    out.outputs = display.outputs;
    for (const auto& b : display.buffers)
        out.buffers.push_back(BufferDefinition{b.index, b.display_type, b.color, b.name, b.width, b.visible});
    return out;
}

}  // namespace quintavo::rustengine
