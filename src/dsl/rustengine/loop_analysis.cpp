#include "dsl/rustengine/loop_analysis.h"

#include <cmath>

#include "core/overloaded.h"
#include "dsl/rustengine/held_values.h"

namespace quintavo::rustengine {
namespace {

using dsl::BinaryOperator;
using dsl::TypedExpression;
using dsl::TypedStatement;
using dsl::UnaryOperator;
using E = TypedExpression;
using S = TypedStatement;
using Kind = dsl::TdslType::Kind;

// The statements and expressions directly inside `s`, in source order. Every
// kind is named, so a new kind of statement does not compile until its
// children are walked here.
template <class OnStatement, class OnExpression>
void for_each_child(const TypedStatement& s, OnStatement&& on_statement, OnExpression&& on_expression) {
    auto statements = [&](const std::vector<TypedStatement>& list) {
        for (const auto& child : list) on_statement(child);
    };
    std::visit(Overloaded{
                   [&](const S::Expression& x) { on_expression(x.expression); },
                   [&](const S::VariableDeclaration& x) {
                       if (x.initializer) on_expression(*x.initializer);
                   },
                   [&](const S::Assignment& x) { on_expression(x.value); },
                   [&](const S::If& x) {
                       on_expression(x.condition);
                       statements(x.then_branch);
                       if (x.else_branch) statements(*x.else_branch);
                   },
                   [&](const S::While& x) {
                       on_expression(x.condition);
                       statements(x.body);
                   },
                   [&](const S::For& x) {
                       if (x.initializer) on_statement(**x.initializer);
                       if (x.condition) on_expression(*x.condition);
                       if (x.update) on_expression(*x.update);
                       statements(x.body);
                   },
                   [&](const S::Return& x) {
                       if (x.value) on_expression(*x.value);
                   },
                   [&](const S::ReturnMultiple& x) {
                       for (const auto& v : x.values) on_expression(v);
                   },
                   [&](const S::Block& x) { statements(x.statements); },
                   [](const S::Break&) {},
                   [](const S::Continue&) {},
               },
               s.kind);
}

// The expressions directly inside `e`, in source order; as above, every
// kind is named.
template <class OnExpression>
void for_each_child(const TypedExpression& e, OnExpression&& on_expression) {
    std::visit(Overloaded{
                   [](const E::Number&) {},
                   [](const E::Bool&) {},
                   [](const E::String&) {},
                   [](const E::Identifier&) {},
                   [&](const E::List& x) {
                       for (const auto& v : x.elements) on_expression(v);
                   },
                   [&](const E::Conversion& x) { on_expression(*x.operand); },
                   [&](const E::Index& x) {
                       on_expression(*x.array);
                       on_expression(*x.index);
                   },
                   [&](const E::Binary& x) {
                       on_expression(*x.left);
                       on_expression(*x.right);
                   },
                   [&](const E::Unary& x) { on_expression(*x.operand); },
                   [&](const E::Call& x) {
                       for (const auto& v : x.arguments) on_expression(v);
                   },
                   [&](const E::Assign& x) { on_expression(*x.value); },
                   [&](const E::ArrayElementAssign& x) {
                       on_expression(*x.index);
                       on_expression(*x.value);
                   },
               },
               e.kind);
}

void collect(const TypedExpression& e, BodyWrites& w);

void collect(const TypedStatement& s, BodyWrites& w) {
    if (const auto* d = s.as<S::VariableDeclaration>()) {
        ++w.declared[d->name];
        w.replaced.insert(d->name);
    } else if (const auto* a = s.as<S::Assignment>()) {
        w.written.insert(a->name);
        w.replaced.insert(a->name);
    } else if (s.as<S::While>() || s.as<S::For>()) {
        w.loops = true;
    }
    for_each_child(
        s, [&](const TypedStatement& child) { collect(child, w); }, [&](const TypedExpression& child) { collect(child, w); });
}

void collect(const TypedExpression& e, BodyWrites& w) {
    if (const auto* ix = e.as<E::Index>()) {
        w.reads.push_back(ix);
    } else if (const auto* u = e.as<E::Unary>()) {
        const bool steps = u->op == UnaryOperator::PreIncrement || u->op == UnaryOperator::PostIncrement ||
                           u->op == UnaryOperator::PreDecrement || u->op == UnaryOperator::PostDecrement;
        if (steps) {
            // a++ gives a a new value; a[k]++ changes an element of a.
            const E* target = &*u->operand;
            if (const auto* ix = target->as<E::Index>()) target = &*ix->array;
            if (const auto* id = target->as<E::Identifier>()) {
                w.written.insert(id->name);
                if (target == &*u->operand) w.replaced.insert(id->name);
            }
        }
    } else if (const auto* a = e.as<E::Assign>()) {
        w.written.insert(a->name);
        w.replaced.insert(a->name);
    } else if (const auto* a = e.as<E::ArrayElementAssign>()) {
        w.sets.push_back(a);
        w.written.insert(a->name);
    }
    for_each_child(e, [&](const TypedExpression& child) { collect(child, w); });
}

bool leaves(const std::vector<TypedStatement>& body, bool nested);

// A break of this loop (not of a nested one) or a return anywhere. A nested
// for's initializer runs before its passes and is not looked at.
bool leaves(const TypedStatement& s, bool nested) {
    if (s.as<S::Return>() || s.as<S::ReturnMultiple>()) return true;
    if (s.as<S::Break>()) return !nested;
    if (const auto* f = s.as<S::For>()) return leaves(f->body, true);
    const bool inner = nested || s.as<S::While>();
    bool found = false;
    for_each_child(
        s, [&](const TypedStatement& child) { found = found || leaves(child, inner); }, [](const TypedExpression&) {});
    return found;
}

bool leaves(const std::vector<TypedStatement>& body, bool nested) {
    for (const auto& s : body)
        if (leaves(s, nested)) return true;
    return false;
}

// An expression whose value only the named variables decide and whose
// evaluation changes nothing: numbers, names, the candle count, lengths
// and sums or differences of those.
bool pure_bound(const TypedExpression& e, std::set<std::string>& names) {
    if (e.as<E::Number>()) return true;
    if (const auto* id = e.as<E::Identifier>()) {
        if (e.expr_type.is(Kind::Function)) return false;
        names.insert(id->name);
        return true;
    }
    if (const auto* c = e.as<E::Call>()) {
        if (c->name == "candle_count" && c->arguments.empty()) return true;
        if (c->name != "length" || c->arguments.size() != 1) return false;
        const auto& a = c->arguments.front();
        if (const auto* inner = a.as<E::Call>(); inner && inner->arguments.empty() && is_column_name(inner->name))
            return true;
        return a.as<E::Identifier>() && pure_bound(a, names);
    }
    if (const auto* b = e.as<E::Binary>()) {
        if (b->op != BinaryOperator::Add && b->op != BinaryOperator::Subtract) return false;
        return pure_bound(*b->left, names) && pure_bound(*b->right, names);
    }
    return false;
}

// i += 1, i++ or ++i.
bool steps_by_one(const TypedExpression& update, const std::string& i) {
    if (const auto* a = update.as<E::Assign>(); a && a->name == i) {
        const auto* sum = a->value->as<E::Binary>();
        const auto* lhs = sum ? sum->left->as<E::Identifier>() : nullptr;
        const auto* one = sum ? sum->right->as<E::Number>() : nullptr;
        return sum && sum->op == BinaryOperator::Add && lhs && lhs->name == i && one && one->value == 1;
    }
    if (const auto* u = update.as<E::Unary>()) {
        const auto* target = u->operand->as<E::Identifier>();
        return (u->op == UnaryOperator::PreIncrement || u->op == UnaryOperator::PostIncrement) && target &&
               target->name == i;
    }
    return false;
}

// The accesses of a counted loop whose body `inside` describes.
class AccessFinder {
public:
    AccessFinder(const std::string& counter, const BodyWrites& inside, const VariableTypes& variables)
        : counter_(counter), inside_(inside), variables_(variables) {}

    std::vector<CountedAccess> find() const {
        std::vector<CountedAccess> out;
        if (inside_.loops) return out;
        for (const auto* ix : inside_.reads) {
            const auto* id = ix->array->as<E::Identifier>();
            if (!id || ix->array->expr_type.is(Kind::Function) || !double_array(id->name)) continue;
            if (auto form = index_form(*ix->index)) out.push_back(CountedAccess{ix, id->name, std::move(*form)});
        }
        for (const auto* set : inside_.sets) {
            if (set->compound || !double_array(set->name)) continue;
            if (auto form = index_form(*set->index)) out.push_back(CountedAccess{set, set->name, std::move(*form)});
        }
        return out;
    }

private:
    bool int_variable(const E& e) const {
        const auto* id = e.as<E::Identifier>();
        if (!id || e.expr_type.is(Kind::Function)) return false;
        const dsl::TdslType* type = variables_(id->name);
        return type && cat_of(*type) == Cat::I32;
    }
    bool is_counter(const E& e) const {
        const auto* id = e.as<E::Identifier>();
        return id && id->name == counter_ && int_variable(e);
    }
    // A 32-bit variable the loop leaves alone, by name.
    const std::string* invariant(const E& e) const {
        const auto* id = e.as<E::Identifier>();
        if (!id || id->name == counter_ || inside_.written.count(id->name) || inside_.declared.count(id->name))
            return nullptr;
        return int_variable(e) ? &id->name : nullptr;
    }
    bool double_array(const std::string& name) const {
        if (inside_.replaced.count(name) || inside_.declared.count(name)) return false;
        const dsl::TdslType* type = variables_(name);
        return type && cat_of(*type) == Cat::Vec && cat_of(type->element()) == Cat::F64;
    }

    std::optional<IndexForm> index_form(const E& index) const {
        using Shape = IndexForm::Shape;
        if (cat_of(index.expr_type) != Cat::I32) return std::nullopt;
        if (is_counter(index)) return IndexForm{};
        const auto* b = index.as<E::Binary>();
        if (!b || (b->op != BinaryOperator::Add && b->op != BinaryOperator::Subtract)) return std::nullopt;
        const bool plus = b->op == BinaryOperator::Add;
        if (is_counter(*b->left)) {
            const Shape shape = plus ? Shape::CounterPlus : Shape::CounterMinus;
            if (const auto* k = b->right->as<E::Number>()) {
                if (k->value != std::floor(k->value) || std::fabs(k->value) > 1e9) return std::nullopt;
                return IndexForm{shape, static_cast<std::int64_t>(k->value)};
            }
            if (const std::string* v = invariant(*b->right)) return IndexForm{shape, *v};
            return std::nullopt;
        }
        if (const std::string* v = invariant(*b->left); v && is_counter(*b->right))
            return IndexForm{plus ? Shape::PlusCounter : Shape::MinusCounter, *v};
        return std::nullopt;
    }

    const std::string& counter_;
    const BodyWrites& inside_;
    const VariableTypes& variables_;
};

// Whether a return stands anywhere in `s`.
bool returns(const TypedStatement& s) {
    if (s.as<S::Return>() || s.as<S::ReturnMultiple>()) return true;
    bool found = false;
    for_each_child(
        s, [&](const TypedStatement& child) { found = found || returns(child); }, [](const TypedExpression&) {});
    return found;
}

// The names given a whole new value after their declaration: assigned, or
// stepped themselves.
void assigned_whole(const TypedExpression& e, std::set<std::string>& names) {
    if (const auto* a = e.as<E::Assign>()) names.insert(a->name);
    if (const auto* u = e.as<E::Unary>()) {
        const bool steps = u->op == UnaryOperator::PreIncrement || u->op == UnaryOperator::PostIncrement ||
                           u->op == UnaryOperator::PreDecrement || u->op == UnaryOperator::PostDecrement;
        if (const auto* id = u->operand->as<E::Identifier>(); steps && id) names.insert(id->name);
    }
    for_each_child(e, [&](const TypedExpression& child) { assigned_whole(child, names); });
}

void assigned_whole(const TypedStatement& s, std::set<std::string>& names) {
    if (const auto* a = s.as<S::Assignment>()) names.insert(a->name);
    for_each_child(
        s, [&](const TypedStatement& child) { assigned_whole(child, names); },
        [&](const TypedExpression& child) { assigned_whole(child, names); });
}

bool is_double_array(const dsl::TdslType& t) {
    return cat_of(t) == Cat::Vec && cat_of(t.element()) == Cat::F64;
}

}  // namespace

BodyWrites body_writes(const std::vector<TypedStatement>& body) {
    BodyWrites w;
    for (const auto& s : body) collect(s, w);
    return w;
}

BodyWrites expression_writes(const TypedExpression& expression) {
    BodyWrites w;
    collect(expression, w);
    return w;
}

std::optional<CountedLoop> counted_loop(const TypedStatement::For& loop, const VariableTypes& variables) {
    if (!loop.initializer || !loop.condition || !loop.update) return std::nullopt;
    const auto* init = (*loop.initializer)->as<S::VariableDeclaration>();
    if (!init || !init->initializer || cat_of((*loop.initializer)->statement_type) != Cat::I32) return std::nullopt;
    const std::string& i = init->name;
    const auto* condition = loop.condition->as<E::Binary>();
    if (!condition || (condition->op != BinaryOperator::Less && condition->op != BinaryOperator::LessEqual))
        return std::nullopt;
    const auto* left = condition->left->as<E::Identifier>();
    if (!left || left->name != i) return std::nullopt;
    std::set<std::string> names;
    if (!pure_bound(*condition->right, names) || names.count(i)) return std::nullopt;
    if (!steps_by_one(*loop.update, i) || leaves(loop.body, false)) return std::nullopt;

    // Nothing in the loop changes i or the bound's names; i itself is
    // declared once and changed by the update alone.
    const BodyWrites inside = body_writes(loop.body);
    if (inside.written.count(i) || inside.declared.count(i)) return std::nullopt;
    for (const auto& name : names) {
        if (!inside.fixed(name) || inside.declared.count(name)) return std::nullopt;
        if (!variables(name)) return std::nullopt;
    }
    return CountedLoop{i, &*condition->right, condition->op == BinaryOperator::LessEqual,
                       AccessFinder(i, inside, variables).find()};
}

}  // namespace quintavo::rustengine

namespace quintavo::rustengine {

InPlaceArrays in_place_arrays(const std::vector<TypedStatement>& body, std::size_t series) {
    InPlaceArrays out;
    if (body.empty()) return out;
    std::vector<const TypedExpression*> values;
    if (const auto* r = body.back().as<S::Return>(); r && r->value) values.push_back(&*r->value);
    if (const auto* m = body.back().as<S::ReturnMultiple>())
        for (const auto& v : m->values) values.push_back(&v);
    if (series < 2 && values.size() > 1) values.resize(1);
    for (std::size_t k = 0; k + 1 < body.size(); ++k)
        if (returns(body[k])) return out;
    for (const auto* v : values)
        if (!expression_writes(*v).written.empty()) return out;
    const BodyWrites writes = body_writes(body);
    std::set<std::string> assigned;
    for (const auto& s : body) assigned_whole(s, assigned);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto* id = values[k]->as<E::Identifier>();
        if (!id || !is_double_array(values[k]->expr_type) || assigned.count(id->name)) continue;
        std::size_t uses = 0;
        for (const auto* v : values)
            if (const auto* other = v->as<E::Identifier>(); other && other->name == id->name) ++uses;
        const auto declared = writes.declared.find(id->name);
        if (uses != 1 || declared == writes.declared.end() || declared->second != 1) continue;
        for (std::size_t at = 0; at + 1 < body.size(); ++at) {
            const auto* d = body[at].as<S::VariableDeclaration>();
            if (!d || d->name != id->name) continue;
            const auto* init = d->initializer ? d->initializer->as<E::Call>() : nullptr;
            if (init && init->name == "create_array" && init->arguments.size() == 1 && !d->array_size &&
                is_double_array(body[at].statement_type))
                out.emplace(d, k);
        }
    }
    return out;
}

}  // namespace quintavo::rustengine
