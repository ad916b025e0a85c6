/*
 * Checks the eight header bytes, then steps from section to section by their declared sizes.
 * Import and export sections are decoded through a cursor of their own; the others are passed
 * over. A wrong or short header gives nullopt, while a module without these sections gives a zero
 * count and an empty map.
 */
#pragma once
// Reads the import and export sections of a WebAssembly module, enough to
// check the module contract: what it imports and what it exports by kind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quintavo::rustengine::test {

struct ModuleShape {
    std::size_t import_count = 0;
    std::map<std::string, int> exports;  // name -> kind (0 function, 2 memory)
};

inline std::optional<ModuleShape> inspect_module(const std::vector<std::uint8_t>& m) {
    const std::uint8_t header[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    if (m.size() < 8 || !std::equal(header, header + 8, m.begin())) return std::nullopt;
    std::size_t pos = 8;
    // Unsigned LEB128: seven bits a byte, lowest first, with the high bit meaning more follow.
    // Bytes 0x80 0x01 give 0 + (1 << 7) = 128. The cursor ends up after the number.
    auto leb = [&](std::size_t& at) {
        std::uint64_t v = 0;
        for (int shift = 0; at < m.size(); shift += 7) {
            const auto byte = m[at++];
            v |= std::uint64_t(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        return v;
    };
    auto name = [&](std::size_t& at) {
        const auto n = leb(at);
        std::string s(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + n));
        at += n;
        return s;
    };
    ModuleShape shape;
    while (pos < m.size()) {
        const auto id = m[pos++];
        const auto size = leb(pos);
        // A separate cursor, so that pos += size lands on the next section however little of this
        // one was read.
        std::size_t at = pos;
        if (id == 2) shape.import_count = leb(at);
        if (id == 7) {
            for (auto n = leb(at); n > 0; --n) {
                auto export_name = name(at);
                const int kind = m[at++];
                // The exported item's index is read only to reach the next entry.
                leb(at);
                shape.exports[export_name] = kind;
            }
        }
        pos += size;
    }
    return shape;
}

}  // namespace quintavo::rustengine::test
