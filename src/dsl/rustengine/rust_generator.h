#pragma once
// Rust source for a checked TDSL program: one exported `calculate` per
// indicator, following the module contract (five candle columns, their
// length, the output buffer and its size, the start index, then the
// indicator's parameters by their parameter type). Values are converted by
// their checked types wherever they meet, every loop runs under an iteration
// budget (exceeding it traps, so the call fails instead of never returning),
// an int result outside the int's range traps too, each trap naming its
// reason through the module's stop-reason export, and user names never
// collide with Rust keywords or the generator's own.
// A pure text transformation; it prints its progress lines.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "dsl/semantic/typed_ast.h"

namespace quintavo::rustengine {

// Loop iterations one call may run, over all its loops together.
inline constexpr std::uint64_t kLoopBudget = 1'000'000'000;

// The whole source, or an error text ("No items found in TDSL - nothing to
// generate", ...). Only the first indicator becomes `calculate`, as only its
// metadata is kept.
[[nodiscard]] tl::expected<std::string, std::string> generate_rust_source(dsl::TypedProgram program);

// i32, f64, bool, String, u64, (), Vec<...> by the checked type.
[[nodiscard]] std::string rust_type_name(const dsl::TdslType& type);

// ((a + b)) becomes a + b; (a) + (b) stays as it is.
[[nodiscard]] std::string strip_outer_parens(std::string_view text);

// The name a TDSL name has in the generated code: unchanged, or prefixed with
// "tdsl_" when it is a Rust keyword or a name of the generator, already
// starts with that prefix (or with "TDSL_", the prelude's), or holds
// characters Rust names cannot (a member name "a.b" among them).
[[nodiscard]] std::string rust_name(std::string_view name);

}  // namespace quintavo::rustengine
