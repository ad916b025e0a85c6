// ThreadSanitizer defaults of the concurrent suites: the first report ends
// the run with a failure, a lock-order report shows both acquisitions, and
// only the third-party reports listed in tsan.supp are silenced.

#include <cstdlib>

extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1 second_deadlock_stack=1 suppressions=" QUINTAVO_TSAN_SUPPRESSIONS;
}

namespace {

// JavaScriptCore's WebAssembly compilers and its concurrent collector run on
// helper threads that stop the running threads with signals; TSan holds a
// signal back until its thread calls an intercepted function, which one
// spinning on the allocator's lock never does, and the indicator runs stall
// (most batch runs on a loaded machine). Under TSan WebAssembly runs in the
// engine's interpreter and each engine collects on its own thread: what the
// suites check is our code around it. Set before main, ahead of the engine's
// first start; the environment wins.
[[maybe_unused]] const bool kEngineWithoutHelperThreads = [] {
    setenv("JSC_useBBQJIT", "false", 0);
    setenv("JSC_useOMGJIT", "false", 0);
    setenv("JSC_useConcurrentGC", "false", 0);
    return true;
}();

}  // namespace
