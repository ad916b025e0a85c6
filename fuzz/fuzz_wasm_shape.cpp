// The module inspector over arbitrary bytes (a .tbc file's module is read
// from disk): no crash, no hang, no allocation the input does not justify,
// and what it reports can be printed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsl/runtime/wasm_module_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto shape = quintavo::runtime::inspect_wasm_module(std::span<const std::uint8_t>(data, size));
    if (!shape) {
        if (shape.error().empty()) __builtin_trap();
        return 0;
    }
    if (shape->import_count > size) __builtin_trap();  // every import takes bytes of its own
    if (shape->calculate) {
        const auto& signature = *shape->calculate;
        if (signature.params.size() + signature.results.size() > size) __builtin_trap();
        (void)quintavo::runtime::to_string(signature);
    }
    return 0;
}
