#include "dsl/runtime/indicator_runtime.h"

#include <malloc.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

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

RuntimeCacheBounds RuntimeCacheBounds::within(std::size_t bytes) {
    RuntimeCacheBounds bounds;
    bounds.decoded_file_bytes = bytes / 8;
    bounds.result_buffer_bytes = bytes / 8;
    bounds.kept_instance_bytes = bytes - 2 * (bytes / 8);
    return bounds;
}

RuntimeCacheBounds cache_bounds_from_settings() {
    const char* text = std::getenv(kMemoryBoundVariable);
    const std::string_view value(text ? text : "");
    std::uint64_t mib = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mib);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || mib == 0 ||
        mib > (std::uint64_t(1) << 20))
        return RuntimeCacheBounds::within(kDefaultMemoryBound);
    return RuntimeCacheBounds::within(static_cast<std::size_t>(mib) << 20);
}

IndicatorRuntime::IndicatorRuntime(std::uint64_t max_file_bytes, const RuntimeCacheBounds& cache_bounds)
    : max_file_bytes_(max_file_bytes),
      file_settle_time_(cache_bounds.file_settle_time),
      caches_(std::make_unique<RuntimeCaches>(cache_bounds)) {
    keep_freed_result_memory();
}

IndicatorRuntime::~IndicatorRuntime() = default;

std::size_t IndicatorRuntime::written_column_chunk_count() const { return caches_->written_chunks; }

RuntimeCacheCounts IndicatorRuntime::cache_counts() const {
    return {caches_->decoded_files.counts(), caches_->result_buffers.counts(), caches_->file_reads};
}

std::uint64_t IndicatorRuntime::kept_instance_bytes() const { return caches_->engines.kept_bytes(); }

wasm::EngineCounts IndicatorRuntime::this_thread_engine_counts() const {
    return caches_->engines.this_thread_counts();
}

}  // namespace quintavo::runtime
