/*
 * Serves candles for a symbol, bar length and time range from the frame cache or, failing that,
 * from the candle cache file. load_history_csv looks up the key; on a miss read_frame picks the
 * mapped or the line reading and cuts the frame to the range. The lock is not held while reading,
 * so two loads of one key may both read the file. Failures at any step come back as a
 * DataLoaderError.
 */
#include "tester/data_loader.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/os_text.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "storage/candle_format.h"
#include "platform/file_io.h"
#include "storage/storage_paths.h"
#include "tester/csv_frame.h"

namespace quintavo::tester {
namespace fs = std::filesystem;
using Kind = DataLoaderError::Kind;

namespace {

tl::unexpected<DataLoaderError> fail(Kind kind, std::string detail) {
    return tl::make_unexpected(DataLoaderError{kind, std::move(detail)});
}

// A read-only mapping of a whole file, released when it goes.
class Mapping {
public:
    Mapping(const void* data, std::size_t size) : data_(data), size_(size) {}
    ~Mapping() {
        // An empty file is never mapped, and munmap rejects a zero length.
        if (size_ > 0) ::munmap(const_cast<void*>(data_), size_);
    }
    // A copy would unmap the same pages a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    [[nodiscard]] std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    const void* data_;
    std::size_t size_;
};

tl::expected<CandleFrame, DataLoaderError> load_csv_mmap(const fs::path& path) {
    // A pipe or a device in the file's place is refused, never waited on.
    auto opened = platform::open_regular_file(path, O_RDONLY);
    if (!opened) return fail(Kind::Io, std::move(opened.error().message));
    const platform::UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Kind::Io, os_text(errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    const void* data = nullptr;
    // mmap refuses a zero length, so an empty file skips it and gives an empty view, which reads
    // as a frame without rows.
    if (size > 0) {
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        // mmap signals failure with MAP_FAILED, which is not null.
        if (data == MAP_FAILED) return fail(Kind::Io, os_text(errno));
    }
    const Mapping mapping(data, size);
    auto frame = read_csv_frame(mapping.bytes());
    if (!frame) return fail(frame.error().utf8 ? Kind::Utf8 : Kind::Frame, std::move(frame.error().message));
    // The frame owns its parsed columns, so it stays valid once the mapping is released on return.
    return std::move(*frame);
}

tl::expected<CandleFrame, DataLoaderError> load_csv_lines(const fs::path& path, std::int64_t start, std::int64_t end) {
    struct stat st {};
    // Checked ahead of the read so that an absent file yields FileNotFound with its path instead
    // of an Io error.
    if (::stat(path.c_str(), &st) != 0) return fail(Kind::FileNotFound, paths::path_to_string(path));
    auto text = platform::read_regular_file(path, platform::kNoReadBound);
    if (!text) return fail(Kind::Io, std::move(text.error().message));
    // Reported as Io here, while the mapped reading uses Kind::Utf8.
    if (!utf8::is_valid(*text)) return fail(Kind::Io, std::string(platform::kInvalidUtf8));
    auto candles = storage::parse_candles(*text);
    // Dropping rows before the columns are built means that filter_range later keeps every row and
    // shares them.
    std::erase_if(candles, [&](const Candle& c) { return c.timestamp < start || c.timestamp > end; });
    return CandleFrame::from_candles(candles);
}

// For example "ABC", Minute5, 0 and 3600 give "ABC_Minute5_0_3600". The provider is left out
// because it is fixed for each loader; the reading mode is too, so a frame from either reading
// serves both.
std::string cache_key(std::string_view symbol, Timeframe timeframe, std::int64_t start, std::int64_t end) {
    return fmt::format("{}_{}_{}_{}", symbol, variant_name(timeframe), start, end);
}

}  // namespace

std::string fmt_data_loader_error(const DataLoaderError& error) {
    switch (error.kind) {
        case Kind::FileNotFound: return "File not found: " + error.detail;
        case Kind::Frame: return "Data frame error: " + error.detail;
        case Kind::Io: return "IO error: " + error.detail;
        case Kind::Utf8: return "UTF-8 error: " + error.detail;
        case Kind::InvalidPath: break;
    }
    return error.detail;
}

DataLoader::DataLoader(std::size_t max_memory_mb, std::string provider)
    : max_memory_mb_(max_memory_mb), provider_(std::move(provider)) {}

std::size_t DataLoader::cached_frames() const {
    std::lock_guard lock(cache_lock_);
    return frame_cache_.size();
}

tl::expected<CandleFrame, DataLoaderError> DataLoader::read_frame(std::string_view symbol, Timeframe timeframe,
                                                                 std::int64_t start, std::int64_t end,
                                                                 bool use_memory_map) const {
    const auto path = storage::candle_cache_path(provider_, symbol, interval_text(timeframe));
    if (!path) return fail(Kind::InvalidPath, path.error());
    struct stat st {};
    // When stat fails, even a mapped request goes to the line reading, which then reports the
    // missing file.
    auto frame = use_memory_map && ::stat(path->c_str(), &st) == 0 ? load_csv_mmap(*path)
                                                                  : load_csv_lines(*path, start, end);
    if (!frame) return frame;
    // The mapped reading returns the whole file, so the range is applied here.
    return filter_range(*frame, start, end);
}

tl::expected<std::vector<Candle>, DataLoaderError> DataLoader::load_history_csv(std::string symbol,
                                                                                Timeframe timeframe,
                                                                                std::int64_t start, std::int64_t end,
                                                                                bool use_memory_map, bool use_cache) {
    auto key = cache_key(symbol, timeframe, start, end);
    std::optional<CandleFrame> cached;
    {
        std::lock_guard lock(cache_lock_);
        // Copying a frame only shares its columns, which keeps the lock short; the conversion to
        // candles runs after it is released.
        if (const auto it = frame_cache_.find(key); it != frame_cache_.end()) cached = it->second;
    }
    if (cached) return extract_ohlcv_columns(*cached);
    auto frame = read_frame(symbol, timeframe, start, end, use_memory_map);
    if (!frame) return tl::make_unexpected(std::move(frame.error()));
    if (use_cache) {
        // Whole MiB, rounded down: 100,000 rows take 4,800,000 bytes and count as 4. With a budget
        // of 100, nine cached frames give 94 and the frame is stored; ten give 104 and it is not.
        const std::size_t mib = frame->estimated_size() / (std::size_t{1} << 20);
        std::lock_guard lock(cache_lock_);
        // Nothing is evicted to make room, and emplace keeps the entry another load may have
        // stored meanwhile.
        if (fits_frame_budget(frame_cache_.size(), mib, max_memory_mb_)) frame_cache_.emplace(std::move(key), *frame);
    }
    return extract_ohlcv_columns(*frame);
}

}  // namespace quintavo::tester
