#include "asset_packer/asset_pack.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <brotli/encode.h>
#include <sodium.h>

#include "framework/asset_hash.h"

namespace quintavo::tools {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_script(std::string_view path) { return path.size() >= 3 && lower(path.substr(path.size() - 3)) == ".js"; }

tl::expected<std::string, std::string> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return tl::make_unexpected("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// A C++ string literal, split into lines; bytes outside plain ASCII as
// three-digit octal escapes (never ambiguous with a following digit).
void write_literal(std::ostringstream& out, std::string_view bytes) {
    if (bytes.empty()) {
        out << "\"\"";
        return;
    }
    constexpr std::size_t kLine = 96;
    std::size_t column = 0;
    out << '"';
    for (unsigned char c : bytes) {
        if (column >= kLine) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c == '"' || c == '\\') {
            out << '\\' << c;
            column += 2;
        } else if (c >= 0x20 && c < 0x7f) {
            out << c;
            ++column;
        } else {
            const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                   static_cast<char>('0' + (c & 7))};
            out.write(digits, 4);
            column += 4;
        }
    }
    out << '"';
}

void write_view(std::ostringstream& out, const std::string& array, std::size_t size) {
    out << "std::string_view(" << array << ", " << size << ")";
}

}  // namespace

std::string brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::string script_hash(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(encoded) + "'";
}

tl::expected<PackedAssets, std::string> pack_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return tl::make_unexpected("not a folder: " + folder.string());
    std::vector<std::pair<std::string, fs::path>> found;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        found.emplace_back("/" + fs::relative(it->path(), folder).generic_string(), it->path());
    }
    if (ec) return tl::make_unexpected("cannot list " + folder.string() + ": " + ec.message());
    std::sort(found.begin(), found.end());

    PackedAssets packed;
    std::vector<std::pair<std::string, std::string>> scripts;  // path, hash
    for (const auto& [path, file] : found) {
        auto bytes = read_all(file);
        if (!bytes) return tl::make_unexpected(bytes.error());
        if (is_script(path)) scripts.emplace_back(path, script_hash(*bytes));
        packed.files.push_back({path, brotli_compress(*bytes)});
    }
    std::stable_sort(scripts.begin(), scripts.end(),
                     [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
    for (auto& [path, hash] : scripts) packed.script_hashes.push_back(std::move(hash));
    return packed;
}

SlotLayout lay_out(const std::vector<std::string>& paths) {
    SlotLayout layout;
    if (paths.empty()) return layout;
    std::size_t buckets = 1, size = 1;
    while (buckets * 2 < paths.size()) buckets *= 2;
    while (size < paths.size() + paths.size() / 4) size *= 2;
    for (;; size *= 2) {
        std::vector<std::vector<std::size_t>> members(buckets);
        for (std::size_t i = 0; i < paths.size(); ++i)
            members[framework::asset_bucket_hash(paths[i]) & (buckets - 1)].push_back(i);
        std::vector<std::size_t> order(buckets);
        for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
        // The fullest buckets first, while most slots are still free.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
        layout.displacements.assign(buckets, 0);
        layout.slots.assign(size, -1);
        bool placed_all = true;
        for (std::size_t b : order) {
            if (members[b].empty()) continue;
            bool placed = false;
            for (std::uint32_t d = 0; d < 100000 && !placed; ++d) {
                std::vector<std::size_t> taken;
                for (std::size_t i : members[b]) {
                    const std::size_t slot = framework::asset_slot_hash(d, paths[i]) & (size - 1);
                    if (layout.slots[slot] != -1 || std::find(taken.begin(), taken.end(), slot) != taken.end()) break;
                    taken.push_back(slot);
                }
                if (taken.size() != members[b].size()) continue;
                for (std::size_t k = 0; k < taken.size(); ++k) layout.slots[taken[k]] = static_cast<int>(members[b][k]);
                layout.displacements[b] = d;
                placed = true;
            }
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (placed_all) return layout;
    }
}

tl::expected<DecodedIcon, std::string> decode_ico(std::string_view b, std::uint32_t size) {
    if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1) return tl::make_unexpected(std::string("not an icon file"));
    const std::uint32_t count = le16(b, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * std::size_t{i};
        if (entry + 16 > b.size()) break;
        const std::uint32_t w = static_cast<std::uint8_t>(b[entry]) ? static_cast<std::uint8_t>(b[entry]) : 256;
        const std::uint32_t h = static_cast<std::uint8_t>(b[entry + 1]) ? static_cast<std::uint8_t>(b[entry + 1]) : 256;
        if (w != size || h != size) continue;
        const std::uint32_t length = le32(b, entry + 8), offset = le32(b, entry + 12);
        if (std::size_t{offset} + length > b.size()) return tl::make_unexpected(std::string("icon entry out of range"));
        const std::string_view image = b.substr(offset, length);
        if (image.size() < 40 || le32(image, 0) < 40) return tl::make_unexpected(std::string("icon entry is not a bitmap"));
        const std::uint32_t header = le32(image, 0);
        if (le32(image, 4) != size || le32(image, 8) != 2 * size || le16(image, 14) != 32 || le32(image, 16) != 0)
            return tl::make_unexpected(std::string("icon entry is not an uncompressed 32-bit bitmap"));
        const std::size_t row = std::size_t{size} * 4, mask_row = ((size + 31) / 32) * 4;
        if (image.size() < header + row * size) return tl::make_unexpected(std::string("icon bitmap is truncated"));
        const std::string_view pixels = image.substr(header, row * size);
        const std::string_view mask = image.substr(std::min(image.size(), header + row * size));
        DecodedIcon icon{size, size, std::string(row * size, '\0')};
        bool any_alpha = false;
        for (std::size_t y = 0; y < size; ++y) {
            const std::string_view source = pixels.substr((size - 1 - y) * row, row);  // rows from the bottom
            for (std::size_t x = 0; x < size; ++x) {
                char* out = icon.rgba.data() + y * row + x * 4;
                out[0] = source[x * 4 + 2];
                out[1] = source[x * 4 + 1];
                out[2] = source[x * 4 + 0];
                out[3] = source[x * 4 + 3];
                any_alpha |= out[3] != 0;
            }
        }
        if (!any_alpha && mask.size() >= mask_row * size) {  // old-style icon: transparency in the AND mask
            for (std::size_t y = 0; y < size; ++y)
                for (std::size_t x = 0; x < size; ++x) {
                    const auto bits = static_cast<std::uint8_t>(mask[(size - 1 - y) * mask_row + x / 8]);
                    icon.rgba[y * row + x * 4 + 3] = (bits >> (7 - x % 8)) & 1 ? '\0' : '\xff';
                }
        }
        return icon;
    }
    return tl::make_unexpected("the icon file has no " + std::to_string(size) + "x" + std::to_string(size) + " entry");
}

std::string generate_source(const PackedAssets& assets, const SlotLayout& layout,
                            const std::vector<std::string>& page_api_scripts, const DecodedIcon& icon) {
    std::ostringstream out;
    out << "// Generated by the asset packer; do not edit.\n"
           "#include \"app/config/generated_assets.h\"\n\n"
           "namespace quintavo::config::generated {\n"
           "namespace {\n\n";
    for (std::size_t i = 0; i < assets.files.size(); ++i) {
        out << "// " << assets.files[i].path << "\n";
        out << "constexpr char kFile" << i << "[] =\n    ";
        write_literal(out, assets.files[i].compressed);
        out << ";\n\n";
    }
    for (std::size_t i = 0; i < page_api_scripts.size(); ++i) {
        out << "constexpr char kScript" << i << "[] =\n    ";
        write_literal(out, page_api_scripts[i]);
        out << ";\n\n";
    }
    out << "constexpr char kIcon[] =\n    ";
    write_literal(out, icon.rgba);
    out << ";\n\n}  // namespace\n\n";

    // Every array has one element more than it holds: none may be empty.
    out << "const AssetSlot kAssetSlots[] = {\n";
    for (int file : layout.slots) {
        if (file < 0) {
            out << "    {},\n";
            continue;
        }
        const auto& f = assets.files[static_cast<std::size_t>(file)];
        out << "    {";
        write_literal(out, f.path);
        out << ", ";
        write_view(out, "kFile" + std::to_string(file), f.compressed.size());
        out << "},\n";
    }
    out << "    {},\n};\n";
    out << "const std::size_t kAssetSlotCount = " << layout.slots.size() << ";\n";
    out << "const std::uint32_t kAssetDisplacements[] = {";
    for (auto d : layout.displacements) out << d << "u, ";
    out << "0u};\n";
    out << "const std::size_t kAssetBucketCount = " << layout.displacements.size() << ";\n\n";

    out << "const std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : assets.script_hashes) {
        out << "    ";
        write_literal(out, hash);
        out << ",\n";
    }
    out << "    {},\n};\n";
    out << "const std::size_t kScriptHashCount = " << assets.script_hashes.size() << ";\n\n";

    out << "const std::string_view kPageApiScripts[] = {\n";
    for (std::size_t i = 0; i < page_api_scripts.size(); ++i) {
        out << "    ";
        write_view(out, "kScript" + std::to_string(i), page_api_scripts[i].size());
        out << ",\n";
    }
    out << "    {},\n};\n";
    out << "const std::size_t kPageApiScriptCount = " << page_api_scripts.size() << ";\n\n";

    out << "const std::uint32_t kWindowIconWidth = " << icon.width << ";\n";
    out << "const std::uint32_t kWindowIconHeight = " << icon.height << ";\n";
    out << "const std::string_view kWindowIconRgba = ";
    write_view(out, "kIcon", icon.rgba.size());
    out << ";\n\n}  // namespace quintavo::config::generated\n";
    return out.str();
}

}  // namespace quintavo::tools
