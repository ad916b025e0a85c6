#pragma once
// The embedded web assets: every file of the front-end folder, Brotli
// compressed, under its "/"-rooted path, in a perfect-hash table laid out by
// the packer (two hashes and one comparison per lookup); the script hashes of
// its ".js" files; the page API scripts; the default window icon.
//
// Bytes are decompressed on every lookup; an entry that does not decompress
// counts as missing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.h"

namespace quintavo::config {

struct AssetSlot {
    std::string_view path;  // empty: a free slot
    std::string_view data;  // one Brotli stream
};

class AssetTable {
public:
    // Both counts are powers of two (or zero), as the packer lays them out.
    constexpr AssetTable(std::span<const AssetSlot> slots, std::span<const std::uint32_t> displacements,
                         std::span<const std::string_view> script_hashes)
        : slots_(slots), displacements_(displacements), script_hashes_(script_hashes) {}

    // The stored (compressed) bytes of `path`.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view path) const;
    // The decompressed bytes; nothing when missing or damaged.
    [[nodiscard]] std::optional<std::string> get(std::string_view path) const;
    // Every entry, in slot order.
    [[nodiscard]] std::vector<AssetSlot> entries() const;
    // "'sha256-<base64>'" per ".js" file, in case-insensitive path order.
    [[nodiscard]] std::span<const std::string_view> script_hashes() const { return script_hashes_; }

private:
    std::span<const AssetSlot> slots_;
    std::span<const std::uint32_t> displacements_;
    std::span<const std::string_view> script_hashes_;
};

// The program's own table, packed when it was built.
[[nodiscard]] const AssetTable& embedded_assets();

// The page API scripts, uncompressed: core, dialog, shell, updater.
[[nodiscard]] std::span<const std::string_view> page_api_scripts();

// The default window icon, decoded when the program was built.
[[nodiscard]] framework::Icon default_window_icon();

// "a//b/./c" -> "/a/b/c": the path's parts behind one leading "/".
[[nodiscard]] std::string table_key(std::string_view path);

// The content type for a file, from its extension (and, without a known one,
// from its first bytes).
[[nodiscard]] std::string content_type(std::string_view path, std::string_view bytes);

// Answers a request of the web view for the program's origin. `path` is the
// request path; an empty one is the origin itself. Tries the path, then with
// ".html", then with "/index.html", then "index.html"; else 500 naming the
// path. Each failed try is written to the log.
[[nodiscard]] framework::Asset answer_asset_request(const AssetTable& table, std::string_view path);

}  // namespace quintavo::config
