#pragma once
// The asset packer's work, as a library the packer and its tests share: read
// the front-end folder, compress each file with Brotli, hash the scripts,
// lay the paths out in a perfect-hash table, decode the window icon, and
// write the C++ source that embeds all of it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quintavo::tools {

struct PackedFile {
    std::string path;        // "/"-rooted, relative to the folder
    std::string compressed;  // one Brotli stream
};

struct PackedAssets {
    std::vector<PackedFile> files;            // byte order of the paths
    std::vector<std::string> script_hashes;  // one per ".js" file, case-insensitive path order
};

// Every regular file under `folder`, recursively.
[[nodiscard]] tl::expected<PackedAssets, std::string> pack_folder(const std::filesystem::path& folder);

[[nodiscard]] std::string brotli_compress(std::string_view bytes);

// "'sha256-" + base64(SHA-256(bytes)) + "'".
[[nodiscard]] std::string script_hash(std::string_view bytes);

// A perfect hash over the paths (hash and displace): a path's first hash
// picks a bucket, the bucket's displacement seeds its second hash, which
// picks the path's own slot. Both counts are powers of two; `slots[i]` is a
// file index or -1.
struct SlotLayout {
    std::vector<std::uint32_t> displacements;
    std::vector<int> slots;
};
[[nodiscard]] SlotLayout lay_out(const std::vector<std::string>& paths);

struct DecodedIcon {
    std::uint32_t width = 0, height = 0;
    std::string rgba;  // rows from the top
};
// The `size` x `size` entry of an icon file, which must be a 32-bit bitmap.
[[nodiscard]] tl::expected<DecodedIcon, std::string> decode_ico(std::string_view bytes, std::uint32_t size);

// The source that defines what app/config/generated_assets.h declares.
[[nodiscard]] std::string generate_source(const PackedAssets& assets, const SlotLayout& layout,
                                          const std::vector<std::string>& page_api_scripts, const DecodedIcon& icon);

}  // namespace quintavo::tools
