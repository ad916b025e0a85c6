#pragma once
// IndicatorRuntime runs compiled indicators and owns what their runs keep
// from one call to the next: the files decoded lately, the digests of the
// modules met lately, the column slot, the stored output buffers, and one
// WebAssembly engine per thread that runs indicators (a thread's engine ends
// when the thread does, or with the runtime). Made once at start-up, which
// also tunes the allocator for the result vectors the calls hand out.
// Thread-safe: any number of threads may call it at once, each on its own
// engine. It must outlive every call it runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/bounded_cache.h"
#include "core/json.h"
#include "dsl/runtime/batch.h"
#include "dsl/runtime/calculate.h"
#include "dsl/runtime/candles.h"
#include "dsl/runtime/execution.h"
#include "dsl/runtime/wasm_engine.h"
#include "dsl/tbc/indicator_metadata.h"
#include "dsl/tbc/keys.h"
#include "platform/file_io.h"

namespace quintavo::runtime {

struct RuntimeCaches;

// The largest compiled file a call reads unless start-up names another bound.
inline constexpr std::uint64_t kDefaultMaxTbcBytes = platform::kDefaultMaxReadBytes;

// The bytes the runtime keeps between calls: the decoded files, the stored
// output buffers, and the WebAssembly instances every thread keeps for its
// modules' next calls (the sizes of their memories). A file, buffer or
// instance heavier than its share is used by its call and not kept. The
// calls running at a moment use their own instances besides (one each).
struct RuntimeCacheBounds {
    std::size_t decoded_file_bytes = std::size_t(128) << 20;
    std::size_t result_buffer_bytes = std::size_t(128) << 20;
    std::size_t kept_instance_bytes = std::size_t(768) << 20;
    // How long ago a compiled file must last have changed (its ctime) before
    // its stamp alone names the bytes it was read with: longer than the
    // coarsest time granularity of the usual file systems (one second) and
    // the kernel's clock tick.
    std::chrono::milliseconds file_settle_time{2000};

    // `bytes` in all: an eighth each for the files and the buffers, the rest
    // for the instances.
    [[nodiscard]] static RuntimeCacheBounds within(std::size_t bytes);
};

// The setting that bounds the runtime's memory, in whole MiB (1 GiB unless
// it holds a whole number of MiB from 1 to 2^20); read when a runtime is made.
inline constexpr const char* kMemoryBoundVariable = "QUINTAVO_INDICATOR_MEMORY_MIB";
inline constexpr std::size_t kDefaultMemoryBound = std::size_t(1) << 30;
[[nodiscard]] RuntimeCacheBounds cache_bounds_from_settings();

// Uses of the decoded files and stored output buffers answered from what the
// runtime kept (hits) and those that were not (misses).
struct RuntimeCacheCounts {
    BoundedCacheCounts decoded_files;
    BoundedCacheCounts result_buffers;
    std::uint64_t file_reads = 0;  // compiled files read, not known by their stamp
};

class IndicatorRuntime {
public:
    // Compiled files longer than `max_file_bytes` are refused unread.
    explicit IndicatorRuntime(std::uint64_t max_file_bytes = kDefaultMaxTbcBytes,
                              const RuntimeCacheBounds& cache_bounds = cache_bounds_from_settings());
    ~IndicatorRuntime();
    IndicatorRuntime(const IndicatorRuntime&) = delete;
    IndicatorRuntime& operator=(const IndicatorRuntime&) = delete;

    // One compiled file over `candles`: the file is found inside the
    // workspace, read (a regular file of at most the runtime's bound, never a
    // pipe or a device), verified, unscrambled and decoded (a file decoded
    // lately is known again only by the same bytes and keys), the user's
    // values are converted to the declared parameter types, the chart's
    // colours are settled and the module runs through run_calculate.
    // `prepared`, when given, is `candles` digested once for several
    // executions over them. The texts of each failing step are those the page
    // knows ("Failed to read TBC file: ...", "Execution failed: ...", ...).
    [[nodiscard]] tl::expected<IndicatorExecutionResult, std::string> load_and_execute_tbc(
        const tbc::TbcKeys& keys, std::string_view tbc_path, UserParameters user_parameters,
        std::optional<Json> user_display_settings, std::string_view symbol, std::string_view timeframe,
        std::span<const OHLCV> candles, std::optional<std::int32_t> start_index,
        const PreparedSeries* prepared = nullptr);

    // Reads, verifies and decodes the file for its metadata; prints what it
    // found. Blocking.
    [[nodiscard]] tl::expected<tbc::IndicatorMetadata, std::string> extract_tbc_metadata_sync(
        const tbc::TbcKeys& keys, std::string_view tbc_path);

    // Every request of a batch over one series, digested once for all of
    // them, side by side on the data-parallel pool (run_each); `threads`
    // bounds the pool's threads for this batch (0: the process's default pool).
    [[nodiscard]] std::vector<BatchOutcome> run_batch(const tbc::TbcKeys& keys,
                                                      std::vector<BatchIndicatorRequest> requests,
                                                      const std::string& symbol, const std::string& timeframe,
                                                      const std::vector<OHLCV>& candles, int threads = 0);

    // Runs `calculate` over `candles` on the calling thread's engine (see
    // calculate.h for what is placed where and what a kept instance holds).
    // `tbc_path` (may be empty) only keys the stored output buffers that a
    // later call with a positive `start_index` finds in its buffer before
    // the module runs.
    [[nodiscard]] tl::expected<CalculateOutput, std::string> run_calculate(
        std::span<const std::uint8_t> module_bytes, std::span<const OHLCV> candles,
        const std::vector<WasmParameter>& parameters, std::string_view symbol, std::string_view timeframe,
        std::int32_t start_index, std::string_view tbc_path, const OutputShape& shape);

    // The same over a series prepared beforehand.
    [[nodiscard]] tl::expected<CalculateOutput, std::string> run_calculate(std::span<const std::uint8_t> module_bytes,
                                                                           const PreparedSeries& series,
                                                                           const std::vector<WasmParameter>& parameters,
                                                                           std::int32_t start_index,
                                                                           std::string_view tbc_path,
                                                                           const OutputShape& shape);

    // The five columns of the series, from the one-slot cache or extracted in
    // parallel (and then kept in the slot).
    [[nodiscard]] std::shared_ptr<const ExtractedColumns> extract_columns(std::span<const OHLCV> candles,
                                                                          const std::string& key);

    // Column chunks written into instances so far, on every thread.
    [[nodiscard]] std::size_t written_column_chunk_count() const;
    [[nodiscard]] RuntimeCacheCounts cache_counts() const;
    // The bytes of the instances the engines of every thread keep now.
    [[nodiscard]] std::uint64_t kept_instance_bytes() const;
    // What the calling thread's engine has done so far.
    [[nodiscard]] wasm::EngineCounts this_thread_engine_counts() const;

private:
    // run_calculate of a module whose key the caller holds with its bytes.
    [[nodiscard]] tl::expected<CalculateOutput, std::string> calculate_known(
        const KnownModule& module, std::span<const OHLCV> candles, const std::vector<WasmParameter>& parameters,
        std::string_view symbol, std::string_view timeframe, std::int32_t start_index, std::string_view tbc_path,
        const OutputShape& shape);
    [[nodiscard]] tl::expected<CalculateOutput, std::string> calculate_known(
        const KnownModule& module, const PreparedSeries& series, const std::vector<WasmParameter>& parameters,
        std::int32_t start_index, std::string_view tbc_path, const OutputShape& shape);

    std::uint64_t max_file_bytes_;
    std::chrono::milliseconds file_settle_time_;
    std::unique_ptr<RuntimeCaches> caches_;
};

}  // namespace quintavo::runtime
