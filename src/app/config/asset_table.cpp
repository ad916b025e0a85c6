/*
 * Turns a request path into a web asset held inside the program. A request is normalised into a
 * table key, looked up by two hashes, decompressed and given a content type, and the first
 * candidate key that yields bytes becomes the answer. The table only views arrays with static
 * storage, so lookups change no shared state. The remaining functions expose the other generated
 * data: the page API scripts and the window icon.
 */
#include "app/config/asset_table.h"

#include <array>
#include <fmt/format.h>

#include "framework/asset_hash.h"
#include "app/config/generated_assets.h"
#include "core/log.h"
#include "framework/asset_codec.h"

namespace quintavo::config {
namespace {

struct TypeByExtension {
    std::string_view extension;
    std::string_view type;
};

// The dot is part of each extension, so "x.mjs" does not match ".js" and the order of entries does
// not matter. Extensions must be lower case, because the comparison folds only the path.
constexpr std::array<TypeByExtension, 19> kTypes = {{
    {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".css", "text/css"},         {".json", "application/json"},
    {".map", "application/json"},  {".svg", "image/svg+xml"},    {".png", "image/png"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"}, {".webp", "image/webp"}, {".ttf", "font/ttf"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},     {".wasm", "application/wasm"},
    {".txt", "text/plain"},
}};

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// The first hash picks a displacement and the second uses it to pick the one slot where the path
// can be. With counts that are powers of two, masking replaces a modulo: 8 slots give the mask 7,
// which keeps the low three bits.
std::optional<std::string_view> AssetTable::find(std::string_view path) const {
    if (slots_.empty() || displacements_.empty()) return std::nullopt;
    const std::uint32_t displacement = displacements_[framework::asset_bucket_hash(path) & (displacements_.size() - 1)];
    const AssetSlot& slot = slots_[framework::asset_slot_hash(displacement, path) & (slots_.size() - 1)];
    // A path that is not in the table still hashes to some slot, so the full path must be
    // compared. The empty test keeps an empty path from matching a free slot.
    if (slot.path.empty() || slot.path != path) return std::nullopt;
    return slot.data;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
    auto stored = find(path);
    if (!stored) return std::nullopt;
    auto bytes = framework::decode_brotli(*stored);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The copied slots still hold views, so they are valid only as long as the arrays behind the
// table.
std::vector<AssetSlot> AssetTable::entries() const {
    std::vector<AssetSlot> out;
    for (const auto& slot : slots_)
        if (!slot.path.empty()) out.push_back(slot);
    return out;
}

const AssetTable& embedded_assets() {
    static const AssetTable table(std::span(generated::kAssetSlots, generated::kAssetSlotCount),
                                  std::span(generated::kAssetDisplacements, generated::kAssetBucketCount),
                                  std::span(generated::kScriptHashes, generated::kScriptHashCount));
    return table;
}

std::span<const std::string_view> page_api_scripts() {
    return {generated::kPageApiScripts, generated::kPageApiScriptCount};
}

framework::Icon default_window_icon() {
    return {generated::kWindowIconWidth, generated::kWindowIconHeight, generated::kWindowIconRgba};
}

// Empty parts and "." are dropped, but ".." is kept as an ordinary part. An empty path, or one
// made only of slashes, gives "/".
std::string table_key(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        // When no slash is left, end is the path's size, so this step moves past it and ends the
        // loop.
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

std::string content_type(std::string_view path, std::string_view bytes) {
    for (const auto& [extension, type] : kTypes)
        if (ends_with_ci(path, extension)) return std::string(type);
    // No known extension: a page is still a page.
    std::string_view head = bytes.substr(0, 256);
    // Only the first 256 bytes count, so a page whose opening tag comes later is not recognised.
    while (!head.empty() && (head.front() == ' ' || head.front() == '\n' || head.front() == '\r' || head.front() == '\t'))
        head.remove_prefix(1);
    if (starts_with_ci(head, "<!doctype html") || starts_with_ci(head, "<html")) return "text/html";
    return "application/octet-stream";
}

framework::Asset answer_asset_request(const AssetTable& table, std::string_view path) {
    std::string wanted = path.empty() ? std::string("index.html") : std::string(path);
    if (!path.empty() && path.front() == '/') wanted.erase(0, 1);
    // For "/about" the keys are "/about", "/about.html", "/about/index.html" and "/index.html".
    // Because of the last one, an unknown path gets the index page whenever that page can be read.
    const std::string candidates[] = {table_key(wanted), table_key(wanted + ".html"), table_key(wanted + "/index.html"),
                                      table_key("index.html")};
    for (const auto& key : candidates) {
        auto bytes = table.get(key);
        if (!bytes) {
            logf("Asset lookup failed: {}", key);
            continue;
        }
        framework::Asset asset;
        // The type comes from the key that was found, so "/about" answered by "/about.html" is
        // text/html. It must be worked out before the bytes are moved away on the next line.
        asset.mime_type = content_type(key, *bytes);
        asset.bytes = std::move(*bytes);
        return asset;
    }
    framework::Asset missing;
    missing.status = 500;
    missing.mime_type = "text/plain";
    missing.bytes = fmt::format("asset not found: {}", wanted);
    return missing;
}

}  // namespace quintavo::config
