#pragma once
// What the host must know of a module before it calls it, read from the
// module's own sections: the engine checks neither argument counts nor
// types, so the signature of `calculate` is compared here instead.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quintavo::runtime {

// WebAssembly value types by their encoding.
enum class WasmType : std::uint8_t { I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C, V128 = 0x7B };

struct WasmSignature {
    std::vector<WasmType> params;
    std::vector<WasmType> results;
    friend bool operator==(const WasmSignature&, const WasmSignature&) = default;
};

// (i32, i32, f64) -> (), with unknown type bytes as their hex value.
[[nodiscard]] std::string to_string(const WasmSignature& signature);

struct WasmModuleShape {
    std::size_t import_count = 0;
    // Export "memory" is a memory that is not shared.
    bool exports_plain_memory = false;
    // The signature of the function exported as "calculate", if one is.
    std::optional<WasmSignature> calculate;
    // A function exported as kStopReasonExport with the signature () -> i32:
    // the module says through it why a call of it trapped.
    bool exports_stop_reason = false;
};

// The export through which a module names the reason for its trap: the
// address of a NUL-terminated text in its memory, 0 for none.
inline constexpr const char* kStopReasonExport = "tdsl_stop_reason";

// Reads the type, import, function, memory and export sections; a module
// whose sections do not parse gives an error text.
[[nodiscard]] tl::expected<WasmModuleShape, std::string> inspect_wasm_module(std::span<const std::uint8_t> bytes);

}  // namespace quintavo::runtime
