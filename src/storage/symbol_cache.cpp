#include "storage/symbol_cache.h"

#include <system_error>

#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/number_text.h"
#include "core/utf8.h"
#include "platform/file_io.h"
#include "storage/file_io.h"
#include "storage/storage_paths.h"

namespace quintavo::storage {
namespace fs = std::filesystem;
namespace {

void append_string(std::string& out, const std::string& text) {
    // nlohmann escapes exactly as the file wants: \" \\ \b \f \n \r \t, other
    // controls as \u00xx, everything else as it stands. It throws on bad UTF-8.
    out += Json(text).dump();
}

void append_record(std::string& out, const SymbolCacheData& r) {
    const auto member = [&](std::string_view name) {
        out += "    \"";
        out += name;
        out += "\": ";
    };
    const auto number = [&](std::string_view name, double value, bool last = false) {
        member(name);
        append_json_number(out, value);
        out += last ? "\n" : ",\n";
    };
    out += "{\n";
    member("symbol");
    append_string(out, r.symbol);
    out += ",\n";
    member("symbol_type");
    append_string(out, r.symbol_type);
    out += ",\n";
    member("decimals");
    out += fmt::format("{},\n", r.decimals);
    number("tick_size", r.tick_size);
    number("bid", r.bid);
    number("ask", r.ask);
    number("last", r.last);
    number("change", r.change);
    number("volume", r.volume);
    number("high24h", r.high24h);
    number("low24h", r.low24h);
    member("timestamp");
    out += fmt::format("{}\n", r.timestamp);
    out += "  }";
}

}  // namespace

tl::expected<SymbolCache, std::string> parse_symbol_cache(std::string_view text) {
    return json::read_text<SymbolCache>(text);
}

tl::expected<std::string, std::string> format_symbol_cache(const SymbolCache& cache) {
    if (cache.empty()) return std::string("{}");
    std::string out = "{\n";
    try {
        for (const auto& [key, record] : cache) {
            if (out.size() > 2) out += ",\n";
            out += "  ";
            append_string(out, key);
            out += ": ";
            append_record(out, record);
        }
    } catch (const std::exception& e) {
        return tl::make_unexpected(fmt::format("Failed to serialize symbol cache: {}", e.what()));
    }
    out += "\n}";
    return out;
}

SymbolCache load_symbol_cache_sync(std::string_view provider) {
    const auto path = symbol_cache_path(provider);
    if (!path) return {};
    auto text = platform::read_regular_file(*path);
    if (!text || !utf8::is_valid(*text)) return {};
    auto cache = parse_symbol_cache(*text);
    if (!cache) return {};
    return std::move(*cache);
}

tl::expected<void, std::string> save_symbol_cache_sync(FileLocks& locks, std::string_view provider,
                                                       const SymbolCache& cache) {
    const auto path = symbol_cache_path(provider);
    if (!path) return tl::make_unexpected("Failed to write symbol cache: " + path.error());
    if (path->has_parent_path()) {
        // A folder that cannot be made shows up as the write's own failure.
        std::error_code ignored;
        fs::create_directories(path->parent_path(), ignored);
    }
    auto bytes = format_symbol_cache(cache);
    if (!bytes) return tl::make_unexpected(bytes.error());
    const auto lock = locks.lock(*path);
    auto written = platform::replace_file(*path, *bytes);
    if (!written) return tl::make_unexpected("Failed to write symbol cache: " + written.error());
    return {};
}

async::Task<SymbolCache> load_symbol_cache(std::string provider) {
    co_return co_await async::run_blocking([&] { return load_symbol_cache_sync(provider); });
}

async::Task<tl::expected<void, std::string>> save_symbol_cache(std::shared_ptr<FileLocks> locks, std::string provider,
                                                               SymbolCache cache) {
    co_return co_await async::run_blocking([&] { return save_symbol_cache_sync(*locks, provider, cache); });
}

}  // namespace quintavo::storage
