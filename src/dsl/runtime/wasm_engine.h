#pragma once
// The WebAssembly engine: JavaScriptCore's, one engine (a context with its
// bounded cache of compiled modules keyed by the digest of their bytes, and
// the instances it keeps) per thread that runs indicators, since a context
// may only be used by one thread. Everything an engine hands out belongs to
// the thread it was made for and must not be handed to another one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/runtime/wasm_module_shape.h"

namespace quintavo::runtime::wasm {

inline constexpr std::size_t kPageSize = 65536;
inline constexpr std::uint64_t kMaxPages = 65536;  // 4 GiB of 32-bit address space
// Compiled modules an engine keeps; the least recently used one goes first.
inline constexpr std::size_t kModuleCacheSize = 32;
// Instances an engine keeps for the next call of their module, one per
// module; the least recently used one goes first. What the instances of
// every engine of one set weigh together is bound too (Engines).
inline constexpr std::size_t kKeptInstances = 8;

struct CompiledModule;
using ModuleHandle = std::shared_ptr<const CompiledModule>;
struct EngineState;  // an engine's context and keeps, in wasm_engine.cpp only
struct KeptMemory;   // what the keeps of one set of engines weigh, shared by its engines

[[nodiscard]] const WasmModuleShape& shape_of(const ModuleHandle& module);

using Value = std::variant<std::int32_t, double>;

// Where the host's blocks lie in an instance's memory, kept with the
// instance so that the next call writes them there again: a region of
// five column blocks of `column_stride` bytes, the output buffer, then the
// text parameters.
struct HostBlocks {
    std::uint64_t base = 0;
    std::uint64_t capacity = 0;  // 0: nothing placed yet
    std::uint64_t column_stride = 0;
    std::uint64_t buffer_bytes = 0;
    // What the column blocks hold: the series' key and the digest of each
    // of its chunks; empty when they hold nothing known.
    std::string columns_key;
    std::vector<std::uint64_t> column_chunks;
    std::uint64_t columns_count = 0;  // candles of that series
    std::uint64_t columns_first = 0;  // the timestamp of its first candle
    // Output slots that may hold something other than 0.0.
    std::uint64_t dirty_slots = 0;
};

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

    // Calls an exported function with no results. When it traps: the
    // module's own reason if it gives one (kStopReasonExport), else the
    // engine's message.
    [[nodiscard]] tl::expected<void, std::string> call(const char* name, const std::vector<Value>& args);

    [[nodiscard]] const ModuleHandle& module() const;
    // The host's bookkeeping of this instance's memory.
    [[nodiscard]] HostBlocks& host();

private:
    struct State;
    explicit Instance(std::unique_ptr<State> state);
    std::string stop_reason();
    std::unique_ptr<State> state_;
};

// What one engine has done so far: modules compiled (cache misses) and
// instances created, and the instances it keeps now with the bytes of their
// memories.
struct EngineCounts {
    std::size_t compiled_modules = 0;
    std::size_t created_instances = 0;
    std::size_t kept_instances = 0;
    std::uint64_t kept_bytes = 0;
};

// One thread's engine. Used only on that thread.
class Engine {
public:
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The compiled module of `bytes` from the cache, compiling it on a miss.
    // Errors: "Failed to compile WASM module: " + the engine's message.
    [[nodiscard]] tl::expected<ModuleHandle, std::string> get_or_compile_module(std::span<const std::uint8_t> bytes,
                                                                                const std::string& module_key);

    // The kept instance of the module, taken out of the keep (none when
    // there is none).
    [[nodiscard]] std::optional<Instance> take_kept_instance(const std::string& module_key);
    // Keeps an instance after a successful call, replacing an older one of
    // the same module. While the memories its set keeps would weigh more
    // than the set's bound, this engine's least recently used instances give
    // way; one that still does not fit (the other threads' keeps fill the
    // bound) is dropped.
    void keep_instance(const std::string& module_key, Instance instance);

    [[nodiscard]] EngineCounts counts() const;

private:
    friend class Engines;
    explicit Engine(std::unique_ptr<EngineState> state);
    std::unique_ptr<EngineState> state_;
};

// The engines of one owner, one per thread that asked for one: a thread's
// engine ends on that thread when it exits, or with this set, whichever
// comes first (the set must then outlive every call on its engines).
// Thread-safe.
class Engines {
public:
    // The instances all its engines keep weigh at most `kept_bytes` together
    // (the sizes of their memories).
    explicit Engines(std::uint64_t kept_bytes);
    ~Engines();
    Engines(const Engines&) = delete;
    Engines& operator=(const Engines&) = delete;

    // The calling thread's engine, made on its first call. Errors: "Failed
    // to create high-performance WASM engine: ...", tried again next time.
    [[nodiscard]] tl::expected<Engine*, std::string> this_thread();
    // The counts of the calling thread's engine; all 0 when it has none.
    [[nodiscard]] EngineCounts this_thread_counts() const;
    // The bytes of the memories the engines of every thread keep now.
    [[nodiscard]] std::uint64_t kept_bytes() const;

    struct Registry;  // shared with the threads' exit hooks

private:
    std::shared_ptr<Registry> registry_;
};

// Lets the engine guard the memories of as many instances as the runtime
// keeps and runs at once by the processor's page protection. Its default
// guards 8 in the whole process, fewer than one thread's keep: past them
// every access of a memory is checked in code, and the indicators' loops
// run about 1.5 times slower. Only before any use of JavaScriptCore in the
// process (a WebKit view's included), from one thread: the program's start.
void prepare_engine_process();

}  // namespace quintavo::runtime::wasm
