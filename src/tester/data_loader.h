#pragma once
// DataLoader reads the history of one symbol at one bar length from its
// candle cache file (storage_paths.h) and returns the candles whose
// timestamps lie in a closed range, in the file's row order. It neither
// sorts nor limits, prints nothing and writes nothing.
//
// Two readings: the memory-mapped one parses the mapped file in place with
// the CSV reader of csv_frame.h (no copy of the file is made, in memory or
// beside it); the line reading reads the file by the cache's line rules
// (candle_format.h), skipping lines it cannot use. The cache files are
// replaced by rename, never rewritten in place, so a mapping always sees a
// whole file.
//
// Frames read with `use_cache` are kept for the loader's life under
// symbol_Variant_start_end and served to any later load of that key, with
// or without `use_cache`, without touching the file. The budget counts each
// cached frame as 10 MiB plus the estimated size of the one to be stored.
//
// Thread-safe; the frame cache is guarded by one lock held only to look up
// or store. Loads block on file access and run the parsing and conversion
// on the data-parallel work pool while the caller waits.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "storage/candle.h"
#include "tester/candle_frame.h"
#include "tester/timeframe.h"

namespace quintavo::tester {

struct DataLoaderError {
    enum class Kind {
        FileNotFound,  // detail: the full path
        Frame,         // detail: the CSV reader's message
        Io,            // detail: the operating system's text
        Utf8,          // detail: kind and byte offset of the first bad sequence
        InvalidPath,   // detail: the confining helper's text (the symbol leaves the cache folder)
    };
    Kind kind;
    std::string detail;
};

// "File not found: <path>", "Data frame error: <message>", "IO error:
// <text>", "UTF-8 error: <description>", or the confining helper's text.
[[nodiscard]] std::string fmt_data_loader_error(const DataLoaderError& error);

// Whether a frame of `frame_mib` (estimated size in whole MiB) joins a cache
// that holds `cached_frames` under a budget of `max_memory_mb`.
[[nodiscard]] constexpr bool fits_frame_budget(std::size_t cached_frames, std::size_t frame_mib,
                                               std::size_t max_memory_mb) {
    return cached_frames * 10 + frame_mib < max_memory_mb;
}

class DataLoader {
public:
    // Reads the cache files of `provider`.
    DataLoader(std::size_t max_memory_mb, std::string provider);

    // The candles of `symbol` at `timeframe` with start <= timestamp <= end.
    [[nodiscard]] tl::expected<std::vector<Candle>, DataLoaderError> load_history_csv(std::string symbol,
                                                                                      Timeframe timeframe,
                                                                                      std::int64_t start,
                                                                                      std::int64_t end,
                                                                                      bool use_memory_map,
                                                                                      bool use_cache);

    [[nodiscard]] std::size_t cached_frames() const;

private:
    [[nodiscard]] tl::expected<CandleFrame, DataLoaderError> read_frame(std::string_view symbol, Timeframe timeframe,
                                                                       std::int64_t start, std::int64_t end,
                                                                       bool use_memory_map) const;

    const std::size_t max_memory_mb_;
    const std::string provider_;
    mutable std::mutex cache_lock_;  // guards frame_cache_
    std::unordered_map<std::string, CandleFrame> frame_cache_;
};

}  // namespace quintavo::tester
