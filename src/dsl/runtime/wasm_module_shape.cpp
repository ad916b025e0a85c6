/*
 * Walks a module's sections once, gathering signatures, function type indices, memory sharing
 * flags and exports, and then looks up three exports by name in those tables. The lookups wait for
 * the end of the walk because an export carries only a kind and an index. Parsing goes through a
 * bounded reader whose failure sticks, so the loops read freely and the result is tested once per
 * section. Sections with other ids are stepped over by their declared size.
 */
#include "dsl/runtime/wasm_module_shape.h"

#include <fmt/format.h>

namespace quintavo::runtime {
namespace {

enum Section : std::uint8_t { kType = 1, kImport = 2, kFunction = 3, kMemory = 5, kExport = 7 };
enum Kind : std::uint8_t { kFunc = 0, kTable = 1, kMem = 2, kGlobal = 3, kTag = 4 };

// Positions are absolute offsets into the whole module, while `end` bounds the reads; `end` must
// not exceed the size of `bytes`, since only `end` is checked.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t end) : bytes_(bytes), at_(at), end_(end) {}

    bool ok() const { return ok_; }
    std::size_t at() const { return at_; }

    std::uint8_t byte() {
        if (at_ >= end_) return fail();
        return bytes_[at_++];
    }
    // Takes seven bits per byte, lowest first, until a byte has its top bit clear: 0x80 0x02 gives
    // 0 | 2 << 7 = 256. A tenth byte that still asks for more is a failure.
    std::uint64_t leb() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const auto b = byte();
            if (!ok_) return 0;
            value |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return value;
        }
        return fail();
    }
    std::string name() {
        const auto n = leb();
        // Compared with the bytes left, because at_ + n could wrap for a huge n.
        if (!ok_ || n > end_ - at_) return fail(), std::string();
        std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
        at_ += n;
        return s;
    }
    // Bit 0 of the flags says a maximum follows the minimum, bit 1 that the memory is shared: 0x03
    // 0x01 0x10 is shared, with minimum 1 and maximum 16.
    void skip_limits(bool* shared = nullptr) {
        const auto flags = byte();
        leb();
        if (flags & 0x01) leb();
        if (shared) *shared = (flags & 0x02) != 0;
    }
    // Moving to the end makes every later read fail too; the 0 lets callers return this result
    // directly as their value.
    std::uint8_t fail() {
        ok_ = false;
        at_ = end_;
        return 0;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_;
    std::size_t end_;
    bool ok_ = true;
};

}  // namespace

std::string to_string(const WasmSignature& signature) {
    auto list = [](const std::vector<WasmType>& types) {
        std::string out = "(";
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (i) out += ", ";
            switch (types[i]) {
                case WasmType::I32: out += "i32"; break;
                case WasmType::I64: out += "i64"; break;
                case WasmType::F32: out += "f32"; break;
                case WasmType::F64: out += "f64"; break;
                case WasmType::V128: out += "v128"; break;
                // Signatures are cast from raw bytes, so values outside the enum do arrive here;
                // 0x70 prints as "0x70".
                default: out += fmt::format("0x{:02x}", static_cast<unsigned>(types[i]));
            }
        }
        return out + ")";
    };
    return list(signature.params) + " -> " + list(signature.results);
}

tl::expected<WasmModuleShape, std::string> inspect_wasm_module(std::span<const std::uint8_t> m) {
    static constexpr std::uint8_t kHeader[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    if (m.size() < 8 || !std::equal(kHeader, kHeader + 8, m.begin()))
        return tl::make_unexpected(std::string("not a WebAssembly module"));

    std::vector<WasmSignature> types;
    // Export indices count imports as well: with two imported functions, index 2 is the first
    // defined one.
    std::vector<std::uint32_t> function_types;  // imported functions first, then defined ones
    std::vector<bool> memory_shared;            // imported memories first
    struct Export {
        std::uint8_t kind;
        std::uint64_t index;
    };
    std::map<std::string, Export> exports;
    WasmModuleShape shape;

    std::size_t pos = 8;
    while (pos < m.size()) {
        Reader header(m, pos, m.size());
        const auto id = header.byte();
        const auto size = header.leb();
        if (!header.ok() || size > m.size() - header.at())
            return tl::make_unexpected(fmt::format("section at byte {} runs past the end", pos));
        const std::size_t body = header.at();
        // Bounded by the section, so a count that is too large fails instead of reading into the
        // next section.
        Reader r(m, body, body + size);
        if (id == kType) {
            // Testing ok() in the loop ends a huge count at the first failed read.
            for (auto n = r.leb(); r.ok() && n > 0; --n) {
                if (r.byte() != 0x60) return tl::make_unexpected(std::string("unsupported type form"));
                WasmSignature sig;
                for (auto p = r.leb(); r.ok() && p > 0; --p) sig.params.push_back(static_cast<WasmType>(r.byte()));
                for (auto q = r.leb(); r.ok() && q > 0; --q) sig.results.push_back(static_cast<WasmType>(r.byte()));
                types.push_back(std::move(sig));
            }
        } else if (id == kImport) {
            for (auto n = r.leb(); r.ok() && n > 0; --n) {
                r.name();
                r.name();
                ++shape.import_count;
                switch (r.byte()) {
                    case kFunc: function_types.push_back(static_cast<std::uint32_t>(r.leb())); break;
                    case kTable: r.byte(); r.skip_limits(); break;
                    case kMem: {
                        bool shared = false;
                        r.skip_limits(&shared);
                        memory_shared.push_back(shared);
                        break;
                    }
                    case kGlobal: r.byte(); r.byte(); break;
                    case kTag: r.byte(); r.leb(); break;
                    // The length of an unknown kind is unknown, so the entries after it could not
                    // be located.
                    default: r.fail();
                }
            }
        } else if (id == kFunction) {
            for (auto n = r.leb(); r.ok() && n > 0; --n) function_types.push_back(static_cast<std::uint32_t>(r.leb()));
        } else if (id == kMemory) {
            for (auto n = r.leb(); r.ok() && n > 0; --n) {
                bool shared = false;
                r.skip_limits(&shared);
                memory_shared.push_back(shared);
            }
        } else if (id == kExport) {
            for (auto n = r.leb(); r.ok() && n > 0; --n) {
                auto name = r.name();
                const auto kind = r.byte();
                const auto index = r.leb();
                // With duplicate names the first export stays, as emplace does not overwrite.
                exports.emplace(std::move(name), Export{kind, index});
            }
        }
        if (!r.ok()) return tl::make_unexpected(fmt::format("section {} does not parse", id));
        pos = body + size;
    }

    if (auto memory = exports.find("memory"); memory != exports.end() && memory->second.kind == kMem) {
        shape.exports_plain_memory =
            memory->second.index < memory_shared.size() && !memory_shared[memory->second.index];
    }
    if (auto calc = exports.find("calculate"); calc != exports.end() && calc->second.kind == kFunc) {
        // Two steps, each bounds-checked: the export's index selects a type index, which selects
        // the signature. With function_types {0, 2}, index 1 yields types[2].
        if (calc->second.index >= function_types.size() || function_types[calc->second.index] >= types.size())
            return tl::make_unexpected(std::string("export calculate names no function"));
        shape.calculate = types[function_types[calc->second.index]];
    }
    if (auto stop = exports.find(kStopReasonExport); stop != exports.end() && stop->second.kind == kFunc) {
        const auto index = stop->second.index;
        // Unlike `calculate`, a bad index or another signature is no error here; the flag just
        // stays false.
        shape.exports_stop_reason = index < function_types.size() && function_types[index] < types.size() &&
                                    types[function_types[index]] == WasmSignature{{}, {WasmType::I32}};
    }
    return shape;
}

}  // namespace quintavo::runtime
