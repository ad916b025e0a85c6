// JavaScriptCore's GLib API: the one file that includes it (GLib's headers
// stay out of every other translation unit).
#include "dsl/runtime/wasm_engine.h"

#include <jsc/jsc.h>
#include <sys/mman.h>

#include <atomic>
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bounded_cache.h"

namespace quintavo::runtime::wasm {
namespace {

// Owns one reference to a GObject of the API.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) g_object_unref(p_);
        p_ = nullptr;
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

using Value_ = Ref<JSCValue>;

// The pending exception as "Name: message", cleared; empty when there is none.
std::string take_exception(JSCContext* ctx) {
    JSCException* e = jsc_context_get_exception(ctx);
    if (!e) return {};
    const char* name = jsc_exception_get_name(e);
    const char* message = jsc_exception_get_message(e);
    std::string text = name && *name ? std::string(name) + ": " : std::string();
    text += message ? message : "unknown error";
    jsc_context_clear_exception(ctx);
    return text;
}

Value_ evaluate(JSCContext* ctx, const char* code) { return Value_(jsc_context_evaluate(ctx, code, -1)); }

}  // namespace

struct CompiledModule {
    EngineState* engine = nullptr;
    Value_ module;
    WasmModuleShape shape;
};

struct KeptMemory {
    explicit KeptMemory(std::uint64_t bound) : bound(bound) {}

    // Takes `bytes` of the bound; false when they do not fit in what is left.
    bool take(std::uint64_t bytes) {
        std::uint64_t now = used.load();
        do {
            if (bytes > bound || now > bound - bytes) return false;
        } while (!used.compare_exchange_weak(now, now + bytes));
        return true;
    }
    void give_back(std::uint64_t bytes) { used -= bytes; }

    const std::uint64_t bound;
    std::atomic<std::uint64_t> used{0};
};

// An instance kept for its module's next call, with the bytes of its memory
// it holds of its set's bound.
struct KeptInstance {
    std::string module_key;
    Instance instance;
    std::uint64_t bytes = 0;
};

// A context with the few helper functions the host calls.
struct EngineState {
    Ref<JSCContext> ctx;
    Value_ make_module;
    Value_ make_instance;
    Value_ make_view;
    std::optional<BoundedCache<std::string, CompiledModule>> modules{std::in_place, kModuleCacheSize};
    std::size_t compiled = 0;
    std::shared_ptr<KeptMemory> kept_memory;
    std::list<KeptInstance> kept;  // most recent first
    std::size_t instances = 0;

    std::list<KeptInstance>::iterator drop(std::list<KeptInstance>::iterator it) {
        kept_memory->give_back(it->bytes);
        return kept.erase(it);
    }

    ~EngineState() {
        // Instances and modules hold values of the context: dropped first.
        for (auto it = kept.begin(); it != kept.end();) it = drop(it);
        modules.reset();
        make_module.reset();
        make_instance.reset();
        make_view.reset();
        ctx.reset();
    }
};

namespace {

tl::expected<std::unique_ptr<EngineState>, std::string> make_engine_state(std::shared_ptr<KeptMemory> kept_memory) {
    auto e = std::make_unique<EngineState>();
    e->kept_memory = std::move(kept_memory);
    e->ctx = Ref<JSCContext>(jsc_context_new());
    if (!e->ctx) return tl::make_unexpected(std::string("Failed to create high-performance WASM engine: no context"));
    JSCContext* ctx = e->ctx.get();
    auto available = evaluate(ctx, "typeof WebAssembly === 'object' && typeof WebAssembly.Module === 'function'");
    if (!available || !jsc_value_to_boolean(available.get()))
        return tl::make_unexpected(std::string("Failed to create high-performance WASM engine: WebAssembly is not available"));
    e->make_module = evaluate(ctx, "(function (bytes) { return new WebAssembly.Module(bytes); })");
    e->make_instance = evaluate(ctx, "(function (module) { return new WebAssembly.Instance(module, {}); })");
    e->make_view = evaluate(ctx, "(function (memory) { return new Uint8Array(memory.buffer); })");
    if (auto error = take_exception(ctx); !error.empty())
        return tl::make_unexpected("Failed to create high-performance WASM engine: " + error);
    return e;
}

// Names a thread for the registries; never reused, unlike a thread's id.
constinit std::atomic<std::uint64_t> next_thread_number{1};
std::uint64_t this_thread_number() {
    thread_local const std::uint64_t number = next_thread_number++;
    return number;
}

}  // namespace

struct Engines::Registry {
    std::shared_ptr<KeptMemory> kept_memory;
    std::mutex mutex;  // guards engines
    std::unordered_map<std::uint64_t, std::unique_ptr<Engine>> engines;  // by thread number

    // The calling thread's engine, taken out.
    std::unique_ptr<Engine> take_this_thread() {
        std::lock_guard lock(mutex);
        auto found = engines.find(this_thread_number());
        if (found == engines.end()) return nullptr;
        auto engine = std::move(found->second);
        engines.erase(found);
        return engine;
    }
};

namespace {

// Ends a thread's engines on that thread as it exits, in every set still
// there.
struct ThreadEngines {
    std::vector<std::weak_ptr<Engines::Registry>> registries;

    void add(const std::shared_ptr<Engines::Registry>& registry) {
        std::erase_if(registries, [](const auto& r) { return r.expired(); });
        registries.push_back(registry);
    }
    ~ThreadEngines() {
        for (const auto& weak : registries)
            if (auto registry = weak.lock()) registry->take_this_thread().reset();
    }
};

ThreadEngines& thread_engines() {
    thread_local ThreadEngines engines;
    return engines;
}

}  // namespace

Engine::Engine(std::unique_ptr<EngineState> state) : state_(std::move(state)) {}
Engine::~Engine() = default;

Engines::Engines(std::uint64_t kept_bytes) : registry_(std::make_shared<Registry>()) {
    registry_->kept_memory = std::make_shared<KeptMemory>(kept_bytes);
}

std::uint64_t Engines::kept_bytes() const { return registry_->kept_memory->used; }

Engines::~Engines() {
    // The engines of threads still running end here: no call runs on them
    // any more, as this set outlives every call.
    std::unordered_map<std::uint64_t, std::unique_ptr<Engine>> engines;
    {
        std::lock_guard lock(registry_->mutex);
        engines.swap(registry_->engines);
    }
}

tl::expected<Engine*, std::string> Engines::this_thread() {
    const auto number = this_thread_number();
    {
        std::lock_guard lock(registry_->mutex);
        if (auto found = registry_->engines.find(number); found != registry_->engines.end())
            return found->second.get();
    }
    auto state = make_engine_state(registry_->kept_memory);
    if (!state) return tl::make_unexpected(state.error());
    auto engine = std::unique_ptr<Engine>(new Engine(std::move(*state)));
    Engine* made = engine.get();
    thread_engines().add(registry_);
    std::lock_guard lock(registry_->mutex);
    registry_->engines.emplace(number, std::move(engine));
    return made;
}

EngineCounts Engines::this_thread_counts() const {
    std::lock_guard lock(registry_->mutex);
    auto found = registry_->engines.find(this_thread_number());
    return found == registry_->engines.end() ? EngineCounts{} : found->second->counts();
}

EngineCounts Engine::counts() const {
    std::uint64_t bytes = 0;
    for (const auto& k : state_->kept) bytes += k.bytes;
    return {state_->compiled, state_->instances, state_->kept.size(), bytes};
}

const WasmModuleShape& shape_of(const ModuleHandle& module) { return module->shape; }

tl::expected<ModuleHandle, std::string> Engine::get_or_compile_module(std::span<const std::uint8_t> bytes,
                                                                      const std::string& module_key) {
    EngineState& e = *state_;
    if (auto found = e.modules->find(module_key)) return found;

    JSCContext* ctx = e.ctx.get();
    // The engine copies the bytes while it compiles; the buffer only lends them.
    Value_ buffer(jsc_value_new_array_buffer(ctx, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), nullptr,
                                             nullptr));
    Value_ view(jsc_value_new_typed_array_with_buffer(buffer.get(), JSC_TYPED_ARRAY_UINT8, 0, -1));
    Value_ module(jsc_value_function_call(e.make_module.get(), JSC_TYPE_VALUE, view.get(), G_TYPE_NONE));
    if (auto error = take_exception(ctx); !error.empty())
        return tl::make_unexpected("Failed to compile WASM module: " + error);
    auto shape = inspect_wasm_module(bytes);
    if (!shape) return tl::make_unexpected("Failed to compile WASM module: " + shape.error());

    auto compiled = std::make_shared<CompiledModule>();
    compiled->engine = &e;
    compiled->module = std::move(module);
    compiled->shape = std::move(*shape);
    ++e.compiled;
    e.modules->insert(module_key, compiled);
    return ModuleHandle(std::move(compiled));
}

struct Instance::State {
    ModuleHandle module;
    EngineState* engine = nullptr;
    JSCContext* ctx = nullptr;
    Value_ instance;
    Value_ exports;
    Value_ calculate;  // looked up on the first call of "calculate"
    HostBlocks host;
    Value_ memory;  // null without an exported memory
    Value_ view;    // Uint8Array over the memory's current buffer
    std::span<std::uint8_t> bytes;

    // The engine frees an instance's memory only when its collector runs,
    // which a thread that runs no script may put off for many calls: the
    // pages go back to the system here (nothing reads them again).
    ~State() {
        if (!bytes.empty()) (void)::madvise(bytes.data(), bytes.size(), MADV_DONTNEED);
    }

    void refresh_view() {
        view.reset();
        bytes = {};
        if (!memory) return;
        view = Value_(jsc_value_function_call(engine->make_view.get(), JSC_TYPE_VALUE, memory.get(), G_TYPE_NONE));
        if (!take_exception(ctx).empty() || !view) return;
        gsize length = 0;
        auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(view.get(), &length));
        if (data) bytes = std::span<std::uint8_t>(data, length);
    }
};

Instance::Instance(std::unique_ptr<State> state) : state_(std::move(state)) {}
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;
Instance::~Instance() = default;

tl::expected<Instance, std::string> Instance::create(const ModuleHandle& module) {
    EngineState* engine = module->engine;
    auto s = std::make_unique<State>();
    s->module = module;
    s->engine = engine;
    s->ctx = engine->ctx.get();
    s->instance = Value_(
        jsc_value_function_call(engine->make_instance.get(), JSC_TYPE_VALUE, module->module.get(), G_TYPE_NONE));
    if (auto error = take_exception(s->ctx); !error.empty())
        return tl::make_unexpected("Failed to instantiate WASM module: " + error);
    s->exports = Value_(jsc_value_object_get_property(s->instance.get(), "exports"));
    if (module->shape.exports_plain_memory) {
        s->memory = Value_(jsc_value_object_get_property(s->exports.get(), "memory"));
        s->refresh_view();
    }
    take_exception(s->ctx);
    ++engine->instances;
    return Instance(std::move(s));
}

const ModuleHandle& Instance::module() const { return state_->module; }

HostBlocks& Instance::host() { return state_->host; }

bool Instance::has_memory() const { return static_cast<bool>(state_->memory); }

std::uint64_t Instance::memory_size() const { return state_->bytes.size(); }

std::span<std::uint8_t> Instance::memory() { return state_->bytes; }

tl::expected<void, std::string> Instance::grow(std::uint64_t pages) {
    if (!state_->memory) return tl::make_unexpected(std::string("no memory"));
    if (pages == 0) return {};
    if (memory_size() / kPageSize + pages > kMaxPages)
        return tl::make_unexpected(std::string("RangeError: the memory would exceed the 4 GiB address space"));
    Value_ old(jsc_value_object_invoke_method(state_->memory.get(), "grow", G_TYPE_UINT,
                                              static_cast<guint>(pages), G_TYPE_NONE));
    if (auto error = take_exception(state_->ctx); !error.empty()) return tl::make_unexpected(error);
    state_->refresh_view();
    return {};
}

tl::expected<void, std::string> Instance::call(const char* name, const std::vector<Value>& args) {
    const bool is_calculate = std::string_view(name) == "calculate";
    Value_ looked_up;
    if (!is_calculate || !state_->calculate)
        looked_up = Value_(jsc_value_object_get_property(state_->exports.get(), name));
    if (looked_up && !jsc_value_is_function(looked_up.get())) looked_up.reset();
    if (is_calculate && looked_up) state_->calculate = std::move(looked_up);
    JSCValue* function = is_calculate ? state_->calculate.get() : looked_up.get();
    if (!function) return tl::make_unexpected(std::string("no function export ") + name);
    std::vector<Value_> owned;
    owned.reserve(args.size());
    std::vector<JSCValue*> raw;
    raw.reserve(args.size());
    for (const auto& a : args) {
        const double number = std::visit([](auto v) { return static_cast<double>(v); }, a);
        owned.emplace_back(jsc_value_new_number(state_->ctx, number));
        raw.push_back(owned.back().get());
    }
    Value_ result(jsc_value_function_callv(function, static_cast<guint>(raw.size()), raw.data()));
    if (auto error = take_exception(state_->ctx); !error.empty()) {
        state_->refresh_view();
        if (auto reason = stop_reason(); !reason.empty()) return tl::make_unexpected(std::move(reason));
        return tl::make_unexpected(error);
    }
    // The call may have grown the memory.
    state_->refresh_view();
    return {};
}

// After a trap: the module's own text for it, when it has one. The text is
// the module's, so it is read within the memory, to its NUL, and only when
// it is short printable ASCII.
std::string Instance::stop_reason() {
    constexpr std::size_t kLongest = 256;
    if (!state_->module->shape.exports_stop_reason) return {};
    Value_ function(jsc_value_object_get_property(state_->exports.get(), kStopReasonExport));
    if (!function || !jsc_value_is_function(function.get())) return {};
    Value_ answer(jsc_value_function_callv(function.get(), 0, nullptr));
    if (!take_exception(state_->ctx).empty() || !answer || !jsc_value_is_number(answer.get())) return {};
    const auto address = static_cast<std::uint32_t>(jsc_value_to_int32(answer.get()));
    const auto bytes = state_->bytes;
    if (address == 0 || address >= bytes.size()) return {};
    std::string text;
    for (std::size_t at = address; at < bytes.size() && text.size() <= kLongest; ++at) {
        const auto c = bytes[at];
        if (c == 0) return text;
        if (c < 0x20 || c > 0x7E) return {};
        text.push_back(static_cast<char>(c));
    }
    return {};
}

std::optional<Instance> Engine::take_kept_instance(const std::string& module_key) {
    EngineState& e = *state_;
    for (auto it = e.kept.begin(); it != e.kept.end(); ++it) {
        if (it->module_key != module_key) continue;
        std::optional<Instance> out(std::move(it->instance));
        e.drop(it);
        return out;
    }
    return std::nullopt;
}

void Engine::keep_instance(const std::string& module_key, Instance instance) {
    EngineState& e = *state_;
    // A call nested on this thread (a pool thread that took up other work
    // while waiting) may have kept one meanwhile: the newer one stays.
    for (auto it = e.kept.begin(); it != e.kept.end(); ++it) {
        if (it->module_key == module_key) {
            e.drop(it);
            break;
        }
    }
    const std::uint64_t bytes = instance.memory_size();
    if (bytes > e.kept_memory->bound) return;
    while (!e.kept_memory->take(bytes)) {
        if (e.kept.empty()) return;
        e.drop(std::prev(e.kept.end()));
    }
    e.kept.push_front(KeptInstance{module_key, std::move(instance), bytes});
    if (e.kept.size() > kKeptInstances) e.drop(std::prev(e.kept.end()));
}

void prepare_engine_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Each thread's keep and the instance it runs (the data pool's
        // threads and a few that run commands), twice over for memories the
        // collector has not freed yet. Each reserves about 4 GiB of address
        // space, never of memory.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency()) + 4;
        const auto memories = static_cast<guint>(2 * threads * (kKeptInstances + 1));
        guint now = 0;
        if (jsc_options_get_uint("maxNumWasmFastMemories", &now) && now < memories)
            (void)jsc_options_set_uint("maxNumWasmFastMemories", memories);
    });
}

}  // namespace quintavo::runtime::wasm
