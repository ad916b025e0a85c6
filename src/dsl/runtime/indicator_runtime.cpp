#include "dsl/runtime/indicator_runtime.h"

#include <malloc.h>

#include "dsl/runtime/runtime_caches.h"

namespace quintavo::runtime {
namespace {

// Every call hands its caller a few result vectors of n values, which the
// caller frees after it has answered. Left to its defaults the allocator
// gives such blocks back to the system as soon as they are freed (they are
// mapped on their own, or trimmed off the top of the heap), so each call
// faults all of its result pages in afresh, which on this kind of machine
// costs several times the indicator itself. Blocks up to 32 MiB (the most
// the allocator takes from its heap; 4 million values) are therefore taken
// from the heap, and up to 256 MiB of freed memory at its top is kept for
// the next call. Process-wide; setting it again changes nothing.
void keep_freed_result_memory() {
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace

IndicatorRuntime::IndicatorRuntime(std::uint64_t max_file_bytes, const RuntimeCacheBounds& cache_bounds)
    : max_file_bytes_(max_file_bytes), caches_(std::make_unique<RuntimeCaches>(cache_bounds)) {
    keep_freed_result_memory();
}

IndicatorRuntime::~IndicatorRuntime() = default;

std::size_t IndicatorRuntime::written_column_chunk_count() const { return caches_->written_chunks; }

RuntimeCacheCounts IndicatorRuntime::cache_counts() const {
    return {caches_->decoded_files.counts(), caches_->result_buffers.counts()};
}

wasm::EngineCounts IndicatorRuntime::this_thread_engine_counts() const {
    return caches_->engines.this_thread_counts();
}

}  // namespace quintavo::runtime
