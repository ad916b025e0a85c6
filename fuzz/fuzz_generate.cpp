// Rust generation for every program the checker accepts: no crash, no
// assertion, no hang, and a failure always names its reason. The compiler is
// never run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dsl/rustengine/rust_generator.h"
#include "dsl/semantic/analysis.h"

namespace {

const quintavo::dsl::KeywordTable& keywords() {
    static const quintavo::dsl::KeywordTable table = quintavo::dsl::build_keyword_table();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto program = quintavo::dsl::analyze_tdsl(keywords(), std::string_view(reinterpret_cast<const char*>(data), size));
    if (!program) return 0;
    auto source = quintavo::rustengine::generate_rust_source(std::move(*program));
    if (!source ? source.error().empty() : source->empty()) __builtin_trap();
    return 0;
}
