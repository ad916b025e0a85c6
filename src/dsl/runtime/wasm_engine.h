#pragma once
// The WebAssembly engine: JavaScriptCore's, one context per thread that runs
// indicators (a context may only be used by one thread), each with its own
// bounded cache of compiled modules keyed by the digest of their bytes.
// Everything returned here belongs to the calling thread and must not be
// handed to another one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/runtime/wasm_module_shape.h"

namespace quintavo::rustengine::wasm {

inline constexpr std::size_t kPageSize = 65536;
inline constexpr std::uint64_t kMaxPages = 65536;  // 4 GiB of 32-bit address space
// Compiled modules a thread keeps; the least recently used one goes first.
inline constexpr std::size_t kModuleCacheSize = 32;

struct CompiledModule;
using ModuleHandle = std::shared_ptr<const CompiledModule>;

[[nodiscard]] const WasmModuleShape& shape_of(const ModuleHandle& module);

// The compiled module of `bytes` from this thread's cache, compiling it on a
// miss. Errors: "Failed to create high-performance WASM engine: ..." and
// "Failed to compile WASM module: " + the engine's message.
[[nodiscard]] tl::expected<ModuleHandle, std::string> get_or_compile_module(std::span<const std::uint8_t> bytes,
                                                                            const std::string& module_key);

// How many modules this thread has compiled so far (cache misses).
[[nodiscard]] std::size_t compiled_module_count();

using Value = std::variant<std::int32_t, double>;

// One instantiation with no imports, its exported memory and functions.
class Instance {
public:
    Instance(Instance&&) noexcept;
    Instance& operator=(Instance&&) noexcept;
    ~Instance();

    // "Failed to instantiate WASM module: " + the engine's message.
    [[nodiscard]] static tl::expected<Instance, std::string> create(const ModuleHandle& module);

    // False when the module exports no memory named "memory".
    [[nodiscard]] bool has_memory() const;
    [[nodiscard]] std::uint64_t memory_size() const;
    // Grows by `pages`; the engine's message when it cannot.
    [[nodiscard]] tl::expected<void, std::string> grow(std::uint64_t pages);
    // The linear memory as it is now; growing invalidates the view.
    [[nodiscard]] std::span<std::uint8_t> memory();

    // Calls an exported function with no results; the engine's message when
    // it traps.
    [[nodiscard]] tl::expected<void, std::string> call(const char* name, const std::vector<Value>& args);

private:
    struct State;
    explicit Instance(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quintavo::rustengine::wasm
