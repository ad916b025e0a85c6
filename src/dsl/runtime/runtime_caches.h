#pragma once
// What an IndicatorRuntime keeps between calls; private to the runtime's
// units.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bounded_cache.h"
#include "dsl/runtime/batch.h"
#include "dsl/runtime/calculate.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/runtime/wasm_engine.h"
#include "dsl/tbc/tbc_file.h"

namespace quintavo::runtime {

// A file as far as it can be told before reading it: its path, size and
// modification time (nanoseconds since the epoch), and the keys it is opened
// with (their digest).
struct DecodedFileKey {
    std::string path;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::array<unsigned char, 32> keys_digest{};

    bool operator==(const DecodedFileKey&) const = default;
};

struct DecodedFileKeyHash {
    std::size_t operator()(const DecodedFileKey& k) const noexcept {
        std::size_t h = std::hash<std::string>{}(k.path);
        for (std::size_t part : {std::size_t(k.size), std::size_t(k.mtime_ns)}) h = h * 1099511628211ull ^ part;
        return h;
    }
};

// What the system tells of an open file without reading it. Any write to
// the file, a change of its times or another file put in its place gives
// another stamp, provided the change's time differs from the stamp's
// ctime, which a ctime older than the file system's time granularity and
// the kernel's clock tick ensures.
struct FileStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

// What the bytes decoded to; it serves a read only of the same bytes, which
// `settled`, when set, names without reading them: the file's stamp before
// a read that gave these bytes, taken when its ctime was already old enough
// that no later change can keep it.
struct DecodedFile {
    std::string bytes;
    tbc::IndicatorBytecode bytecode;
    std::string module_key;  // the digest of bytecode.module_bytes
    std::optional<FileStamp> settled;
};

// Module bytes, held or looked up as a span. Hashed by their length and a
// few bytes at both ends, so that naming a module met again costs one
// comparison of its bytes, not another digest.
struct ModuleBytesHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::uint8_t> b) const noexcept {
        std::size_t h = b.size();
        const std::size_t ends = std::min<std::size_t>(b.size(), 16);
        for (std::size_t i = 0; i < ends; ++i) h = (h * 31) ^ b[i] ^ (std::size_t(b[b.size() - 1 - i]) << 8);
        return h;
    }
    std::size_t operator()(const std::vector<std::uint8_t>& b) const noexcept {
        return (*this)(std::span<const std::uint8_t>(b));
    }
};
struct ModuleBytesEqual {
    using is_transparent = void;
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const noexcept {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }
};

// What a decoded file holds: its bytes and the module they decoded to.
[[nodiscard]] inline std::size_t weight_of(const DecodedFile& file) {
    return file.bytes.size() + file.bytecode.module_bytes.size();
}
[[nodiscard]] inline std::size_t weight_of(const std::vector<double>& buffer) { return buffer.size() * sizeof(double); }

struct RuntimeCaches;

// The module key of `bytes` (their SHA-256 in hexadecimal): a module met
// lately is named by comparing its bytes with the ones digested.
[[nodiscard]] std::string module_key_of(RuntimeCaches& caches, std::span<const std::uint8_t> bytes);

struct RuntimeCaches {
    explicit RuntimeCaches(const RuntimeCacheBounds& bounds)
        : decoded_files(32, bounds.decoded_file_bytes, [](const DecodedFile& f) { return weight_of(f); }),
          result_buffers(kResultBufferEntries, bounds.result_buffer_bytes,
                         [](const std::vector<double>& b) { return weight_of(b); }),
          engines(bounds.kept_instance_bytes) {}

    // Files decoded lately, by what identifies them before they are read.
    BoundedCache<DecodedFileKey, DecodedFile, DecodedFileKeyHash> decoded_files;
    // The SHA-256 digests of the module contents met lately.
    BoundedCache<std::vector<std::uint8_t>, std::string, ModuleBytesHash, ModuleBytesEqual> known_modules{32};
    // The column slot: the columns of the series extracted last.
    BoundedCache<std::string, ExtractedColumns> columns{1};
    // Output buffers of earlier successful runs, for incremental ones.
    BoundedCache<std::string, std::vector<double>> result_buffers;
    std::atomic<std::size_t> written_chunks{0};
    // Compiled files whose bytes were read (not known by their stamp).
    std::atomic<std::uint64_t> file_reads{0};
    // What each file's requests of the last batches took.
    BatchCosts batch_costs;
    // Last: its engines end first, while everything above still stands.
    wasm::Engines engines;
};

}  // namespace quintavo::runtime
