/*
 * Executes a compiled indicator file on candles and shapes the outcome into the record the page
 * draws. A path is first confined to the workspace, then the file is opened, checked, decrypted
 * and decoded, or taken from the runtime's cache of decoded files when its stamp or its bytes
 * prove it unchanged. The file's metadata then drives the parameter conversion and the line style,
 * the module is calculated, and the output is combined with both into one result. Metadata
 * extraction shares the same path and cache but stops after decoding. Failures are returned as
 * text, with a prefix for several of the stages.
 */
#include "dsl/runtime/execution.h"

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <sodium.h>
#include <time.h>

#include "core/log.h"
#include "core/paths.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/runtime/runtime_caches.h"
#include "dsl/tbc/tbc_file.h"
#include "dsl/tbc/workspace_paths.h"
#include "platform/file_io.h"

namespace quintavo::runtime {
namespace fs = std::filesystem;
namespace {

// JSON has no NaN or infinity, so null stands for them. parse_ohlcv_json reads a null price back
// as NaN, which keeps a gap distinct from a real 0.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A value that is not finite still takes its place as null, so the positions in the array match
// those in the vector.
Json numbers(const std::vector<double>& values) {
    Json out = Json::array();
    for (double v : values) out.push_back(number_or_null(v));
    return out;
}

// An absent value is written as null instead of leaving the member out, so a reader finds the same
// members in both cases.
template <class T, class F>
Json optional_json(const std::optional<T>& value, F write) {
    return value ? write(*value) : Json(nullptr);
}

Json texts(const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

// Container, protection and payload, with the caller's prefix for the last.
tl::expected<tbc::IndicatorBytecode, std::string> decode_tbc(const tbc::TbcKeys& keys,
                                                             std::span<const std::uint8_t> file,
                                                             std::string_view payload_prefix) {
    auto container = tbc::decode_secure_tbc_file(file);
    if (!container) return tl::make_unexpected("Failed to deserialize TBC file: " + container.error());
    auto payload = tbc::unprotect_native_module(keys, *container);
    if (!payload) return tl::make_unexpected("Failed to decrypt TBC file: " + payload.error().to_string());
    auto bytecode = tbc::decode_indicator_bytecode(*payload);
    // The two callers word a failure of this last stage differently, hence the prefix; the earlier
    // stages have fixed texts that tell which of them failed.
    if (!bytecode) return tl::make_unexpected(std::string(payload_prefix) + bytecode.error());
    return std::move(*bytecode);
}

// The digest is a member of the cache key with a size fixed elsewhere. A change to that size stops
// the build here instead of changing the hash length unnoticed.
static_assert(std::tuple_size_v<decltype(DecodedFileKey::keys_digest)> == crypto_generichash_BYTES);

// An unkeyed hash over the three keys in a fixed order. It lets the cache tell files decoded under
// different keys apart without storing the keys in its own key. The length given at the start and
// at the end of the hash has to be the same.
decltype(DecodedFileKey::keys_digest) digest_of(const tbc::TbcKeys& keys) {
    decltype(DecodedFileKey::keys_digest) out{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, out.size());
    for (const auto* key : {&keys.master_key, &keys.signing_key, &keys.verification_key})
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(key->data()), key->size());
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
}

using DecodedFileHandle = std::shared_ptr<const DecodedFile>;

// The seconds are widened to 64 bits before the multiplication, so the product is not computed in
// a narrower type. For example, 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A compiled file opened for reading, as the system tells of it before it
// is read, and whether its stamp can stand for its bytes: its last change
// lies at least the settle time before the moment it was looked at, so any
// change from then on gives it another ctime.
struct OpenedTbc {
    // Kept open between the look at its status and the read, so the bytes come from the file that
    // was stamped even if the path has since been given to another one.
    platform::OpenedFile file;
    FileStamp stamp;
    bool settled = false;
};

tl::expected<OpenedTbc, std::string> open_compiled_file(const std::string& path, std::uint64_t max_bytes,
                                                        std::chrono::milliseconds settle_time) {
    // The clock is read before the file is opened. Read afterwards, it would count the time spent
    // opening as settling time, and a fresh change could pass as settled.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto opened = platform::open_for_reading(path, max_bytes);
    if (!opened) return tl::make_unexpected("Failed to read TBC file: " + opened.error().message);
    const auto& st = opened->status;
    OpenedTbc out{std::move(*opened), {}, false};
    out.stamp = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size), nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
    const auto settle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settle_time).count();
    // With a settle time of 100 ms and the clock at 5000 ms, a last change at 4900 ms counts as
    // settled and one at 4901 ms does not. A ctime in the future is not settled either, as long as
    // the settle time is not negative.
    out.settled = out.stamp.ctime_ns <= nanoseconds_of(now) - settle_ns;
    return out;
}

tl::expected<std::string, std::string> read_compiled_file(RuntimeCaches& caches, const OpenedTbc& opened,
                                                          std::uint64_t max_bytes) {
    // Counted before the read, so a failed attempt counts as well. A call served by its stamp
    // alone does not come here.
    ++caches.file_reads;
    auto bytes = platform::read_opened(opened.file, max_bytes);
    if (!bytes) return tl::make_unexpected("Failed to read TBC file: " + bytes.error().message);
    return std::move(*bytes);
}

tl::expected<DecodedFileHandle, std::string> decode_file(RuntimeCaches& caches, const tbc::TbcKeys& keys,
                                                         std::string bytes, const OpenedTbc& opened,
                                                         std::string_view payload_prefix) {
    // The view points into bytes, so decoding has to finish before bytes is moved into the
    // DecodedFile below.
    const std::span view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto decoded = decode_tbc(keys, view, payload_prefix);
    if (!decoded) return tl::make_unexpected(decoded.error());
    // The key is derived while decoded still owns the module bytes; the next statement moves them
    // away.
    auto module_key = module_key_of(caches, decoded->module_bytes);
    // The raw bytes are kept beside the decoded form for the later comparison in open_tbc. An
    // unsettled stamp is stored as empty, which equals no real stamp, so the next call has to
    // compare bytes.
    return std::make_shared<const DecodedFile>(
        DecodedFile{std::move(bytes), std::move(*decoded), std::move(module_key),
                    opened.settled ? std::optional(opened.stamp) : std::nullopt});
}

// What a file decodes to depends only on its bytes and the keys, so a
// decoded file serves a call only for the same bytes and keys as when it
// was decoded: known by the file's stamp when the one it was read with had
// settled and is still the file's, else by reading the file and comparing
// every byte; any other bytes go through the full check and decryption
// again. Only successful decodes are kept, and the requests of one batch on
// the same file decode it once.
tl::expected<DecodedFileHandle, std::string> open_tbc(RuntimeCaches& caches, const tbc::TbcKeys& keys,
                                                      const std::string& path, std::uint64_t max_bytes,
                                                      std::chrono::milliseconds settle_time,
                                                      std::string_view payload_prefix) {
    // The file is opened on a cache hit too, because the key and the stamp check need its current
    // status. The contents are read only when one of them asks for it.
    auto opened = open_compiled_file(path, max_bytes, settle_time);
    if (!opened) return tl::make_unexpected(opened.error());
    // The ctime and inode are left out of the key on purpose of lookup: a file rewritten with the
    // same size and mtime still finds its old entry, and the stamp check below then notices the
    // difference.
    const DecodedFileKey key{path, static_cast<std::uintmax_t>(opened->stamp.size), opened->stamp.mtime_ns,
                             digest_of(keys)};
    // Tells a load done by this call from an entry that was already there. After its own load the
    // bytes came from the file opened above, so there is nothing left to compare.
    bool loaded_here = false;
    auto file = caches.decoded_files.get_or_load(key, [&]() -> tl::expected<DecodedFileHandle, std::string> {
        loaded_here = true;
        auto bytes = read_compiled_file(caches, *opened, max_bytes);
        if (!bytes) return tl::make_unexpected(bytes.error());
        return decode_file(caches, keys, std::move(*bytes), *opened, payload_prefix);
    });
    if (!file) return tl::make_unexpected(file.error());
    // The stamp comparison covers device, inode, size, mtime and ctime. If a file was replaced by
    // one of equal size and mtime, its ctime or inode differs and the call goes on to read the
    // bytes.
    if (loaded_here || (*file)->settled == opened->stamp) return std::move(*file);
    // Decoded from bytes of the same size and time: these bytes decide.
    auto bytes = read_compiled_file(caches, *opened, max_bytes);
    if (!bytes) return tl::make_unexpected(bytes.error());
    if (*bytes == (*file)->bytes) {
        // An unsettled stamp must not be recorded: another change soon after could leave the ctime
        // the same, and the old decode would then be served for new bytes. The entry stays as it
        // is, and the next call compares again.
        if (!opened->settled) return std::move(*file);
        // Known by this stamp from now on.
        auto known = std::make_shared<DecodedFile>(**file);
        // The stamp goes on a copy because the cached object is shared as const and other calls
        // may be reading it. Inserting the copy under the same key puts it in the old one's place.
        known->settled = opened->stamp;
        caches.decoded_files.insert(key, known);
        return known;
    }
    auto fresh = decode_file(caches, keys, std::move(*bytes), *opened, payload_prefix);
    // A failed decode leaves the old entry where it is. That entry still has to pass the stamp or
    // byte check before it serves a call.
    if (fresh) caches.decoded_files.insert(key, *fresh);
    return fresh;
}

// Checks a value from the page against the declared kind without converting between kinds. A
// Double accepts the integer 3, but an Int refuses 3.0, and the text "3" is refused for both.
tl::expected<tbc::ParamValue, std::string> convert_value(const tbc::ParameterDefinition& definition,
                                                         const Json& value) {
    const auto refused = [&](std::string_view kind) {
        return tl::make_unexpected(fmt::format("Invalid {} for parameter '{}'", kind, definition.name));
    };
    switch (definition.param_type) {
        case tbc::ParameterType::Int: {
            // A value beyond 32 bits would reach the module as a different number.
            constexpr auto lo = std::numeric_limits<std::int32_t>::min();
            constexpr auto hi = std::numeric_limits<std::int32_t>::max();
            // Unsigned values are tested first because is_number_integer is true for them as well.
            // Read as signed, 18446744073709551615 would turn into -1 and pass the range check
            // below.
            if (value.is_number_unsigned()) {
                const auto n = value.get<std::uint64_t>();
                // 2147483647 is the largest value accepted; 2147483648 is refused rather than
                // wrapped to a negative number.
                if (n > static_cast<std::uint64_t>(hi)) return refused("integer");
                // The alternative is named by its index, so no implicit conversion can choose
                // another one. The indices 0 to 3 stand for integer, double, string and bool, and
                // have to follow the order of the alternatives in ParamValue.
                return tbc::ParamValue(std::in_place_index<0>, static_cast<std::int32_t>(n));
            }
            if (value.is_number_integer()) {
                const auto n = value.get<std::int64_t>();
                if (n < lo || n > hi) return refused("integer");
                return tbc::ParamValue(std::in_place_index<0>, static_cast<std::int32_t>(n));
            }
            return refused("integer");
        }
        case tbc::ParameterType::Double:
            if (!value.is_number()) return refused("double");
            return tbc::ParamValue(std::in_place_index<1>, value.get<double>());
        case tbc::ParameterType::String:
            if (!value.is_string()) return refused("string");
            return tbc::ParamValue(std::in_place_index<2>, value.get<std::string>());
        case tbc::ParameterType::Bool:
            if (!value.is_boolean()) return refused("boolean");
            return tbc::ParamValue(std::in_place_index<3>, value.get<bool>());
    }
    // Reached when param_type holds a value outside the four cases above.
    return refused("value");
}

}  // namespace

// Colour, line width and window flag are written both at the top level and inside chart_config,
// and the indicator's name under two members. build_execution_result fills each pair from one
// value, so they agree for the records it makes.
Json to_json(const IndicatorExecutionResult& r) {
    Json out = Json::object();
    out["success"] = r.success;
    out["values"] = numbers(r.values);
    // Each series becomes an inner array of its own, with null for values that are not finite.
    out["series"] = optional_json(r.series, [](const auto& all) {
        Json list = Json::array();
        for (const auto& s : all) list.push_back(numbers(s));
        return list;
    });
    out["series_names"] = optional_json(r.series_names, texts);
    out["series_colors"] = optional_json(r.series_colors, texts);
    out["is_multi_series"] = r.is_multi_series;
    out["timestamps"] = r.timestamps ? Json(*r.timestamps) : Json(nullptr);
    out["execution_time_ms"] = r.execution_time_ms;
    out["symbol"] = r.symbol;
    out["timeframe"] = r.timeframe;
    out["indicator_name"] = r.indicator_name;
    Json chart = Json::object();
    chart["display_type"] = r.chart_config.display_type;
    chart["color"] = r.chart_config.color;
    chart["line_width"] = number_or_null(r.chart_config.line_width);
    chart["separate_window"] = r.chart_config.separate_window;
    out["chart_config"] = std::move(chart);
    Json meta = Json::object();
    meta["compilation_type"] = r.metadata.compilation_type;
    meta["performance_level"] = r.metadata.performance_level;
    meta["estimated_speedup"] = r.metadata.estimated_speedup;
    meta["uses_simd"] = r.metadata.uses_simd;
    meta["memory_efficient"] = r.metadata.memory_efficient;
    out["metadata"] = std::move(meta);
    out["name"] = r.name;
    out["display_type"] = r.display_type;
    out["color"] = r.color;
    out["line_width"] = number_or_null(r.line_width);
    out["separate_window"] = r.separate_window;
    return out;
}

// The user's settings replace the stored ones as a whole. If they are present but have no buffers
// array, the stored colours are not consulted and the default colour is used.
LineStyleChoice resolve_line_style(const std::optional<Json>& user_display,
                                   const tbc::IndicatorDisplaySettings& stored) {
    LineStyleChoice style;
    // Of the stored buffers only the colour is taken; the width stays at the initial value of
    // LineStyleChoice.
    if (!user_display) {
        for (const auto& b : stored.buffers) style.colors.push_back(b.color);
    } else if (const Json* buffers = find_member(*user_display, "buffers"); buffers && buffers->is_array()) {
        for (const auto& element : *buffers) {
            if (!element.is_object()) continue;
            if (const Json* color = find_member(element, "color"); color && color->is_string())
                style.colors.push_back(color->get<std::string>());
            // The first line's width: read while exactly one colour is known.
            if (style.colors.size() == 1) {
                // A width that is absent or not a number counts as 2.0.
                const Json* width = find_member(element, "width");
                style.line_width = width && width->is_number() ? width->get<double>() : 2.0;
            }
        }
    }
    // Guarantees at least one colour. build_execution_result takes the front of this list, which
    // is undefined for an empty vector.
    if (style.colors.empty()) style.colors.emplace_back(kDefaultIndicatorColor);
    return style;
}

IndicatorExecutionResult build_execution_result(CalculateOutput output, std::string symbol, std::string timeframe,
                                                std::string indicator_name, const LineStyleChoice& style,
                                                bool separate_window) {
    IndicatorExecutionResult r;
    r.values = std::move(output.values);
    r.is_multi_series = output.is_multi_series;
    if (output.series) {
        if (output.is_multi_series) {
            std::vector<std::string> colors;
            // A multi-series result gets one colour for each series, with black where the style
            // runs out: three series and two colours give the third "#000000". Surplus colours are
            // dropped. This loop needs the series count, so it has to run before the series are
            // moved into the result.
            for (std::size_t i = 0; i < output.series->size(); ++i)
                colors.push_back(i < style.colors.size() ? style.colors[i] : "#000000");
            r.series_colors = std::move(colors);
        }
        r.series = std::move(output.series);
    }
    r.series_names = std::move(output.series_names);
    r.timestamps = std::move(output.timestamps);
    const double total = output.compile_time_ms + output.call_time_ms;
    // The negated test also catches NaN, which together with negative totals becomes 0. The upper
    // limit is rounded to 2^64 as a double, so a total below it fits the integer type; converting
    // one outside the range would be undefined. A total of 12.9 ms is stored as 12.
    if (!(total > 0)) r.execution_time_ms = 0;
    else if (total >= 18446744073709551615.0) r.execution_time_ms = std::numeric_limits<std::uint64_t>::max();
    else r.execution_time_ms = static_cast<std::uint64_t>(total);
    r.symbol = std::move(symbol);
    r.timeframe = std::move(timeframe);
    // Copied here because the next line moves the name away; swapping the two would leave name
    // unspecified.
    r.name = indicator_name;
    r.indicator_name = std::move(indicator_name);
    r.color = style.colors.front();
    r.line_width = style.line_width;
    r.separate_window = separate_window;
    // Built last from the fields just set, so the nested chart settings repeat the top-level ones.
    r.chart_config = ChartConfig{r.is_multi_series ? "bands" : "line", r.color, r.line_width, separate_window};
    return r;
}

// Accepts both kinds of slash and removes only the last extension: "a/rsi.v2.tbc" gives "rsi.v2".
// A path ending in a slash gives "Unknown".
std::string indicator_name_of(std::string_view tbc_path) {
    const auto slash = tbc_path.find_last_of("/\\");
    const auto file = slash == std::string_view::npos ? tbc_path : tbc_path.substr(slash + 1);
    if (file.empty() || file == "." || file == "..") return "Unknown";
    const auto dot = file.rfind('.');
    // A leading dot does not start an extension, so ".tbc" keeps its whole name instead of
    // becoming empty.
    if (dot == std::string_view::npos || dot == 0) return std::string(file);
    return std::string(file.substr(0, dot));
}

tl::expected<std::string, std::string> resolve_tbc_path(std::string_view tbc_path) {
    auto root = tbc::workspace_dir();
    if (!root) return tl::make_unexpected("Failed to initialize filesystem: " + root.error());
    // Outside input: confined to the workspace.
    auto relative = tbc::workspace_relative(tbc_path, *root);
    if (!relative) return tl::make_unexpected(relative.error());
    // Works on the relative form made above, and its result is the path that is checked and opened
    // from here on. Using tbc_path itself after this point would bypass the confinement.
    auto confined = paths::confine(*root, *relative);
    if (!confined) return tl::make_unexpected(confined.error());
    const auto path = confined->string();
    std::error_code ec;
    (void)fs::status(*confined, ec);
    // Only the error of the status call matters. A path that cannot be examined for some other
    // reason, such as missing permission, is reported as not found too, and the kind of file is
    // not checked.
    if (ec) return tl::make_unexpected("TBC file not found: " + path);
    return path;
}

tl::expected<std::vector<OHLCV>, std::string> parse_ohlcv_json(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return tl::make_unexpected("Failed to parse OHLCV JSON: " + parsed.error());
    std::vector<OHLCV> candles;
    // Valid JSON of another type skips this block and ends in the same error as an empty list.
    if (parsed->is_array()) {
        candles.reserve(parsed->size());
        for (const auto& element : *parsed) {
            if (!element.is_object()) continue;
            OHLCV c;
            if (const Json* t = find_member(element, "timestamp")) {
                // A negative, fractional or textual timestamp is ignored, but the candle is kept
                // with the timestamp it was created with.
                if (t->is_number_unsigned()) c.timestamp = t->get<std::uint64_t>();
                else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) c.timestamp = t->get<std::uint64_t>();
            }
            // A price that is there but no number (null, which is how a NaN
            // is written, a text, ...) is missing: NaN, never 0. An absent
            // member is 0.
            auto number = [&](const char* key) {
                const Json* v = find_member(element, key);
                if (!v) return 0.0;
                return v->is_number() ? v->get<double>() : std::numeric_limits<double>::quiet_NaN();
            };
            c.open = number("open");
            c.high = number("high");
            c.low = number("low");
            c.close = number("close");
            c.volume = number("volume");
            candles.push_back(c);
        }
    }
    // One object is enough to succeed, even an empty one, while elements that are not objects are
    // dropped. A successful result therefore holds at least one candle.
    if (candles.empty()) return tl::make_unexpected(std::string("No valid OHLCV data found in JSON"));
    return candles;
}

// The output follows the order of the definitions, with one entry for each, whatever order the
// user's values came in. Names that no definition knows are ignored, and the first refused value
// ends the conversion with its error.
tl::expected<std::vector<WasmParameter>, std::string> convert_parameters(
    const std::vector<tbc::ParameterDefinition>& definitions, const UserParameters& user) {
    std::vector<WasmParameter> out;
    out.reserve(definitions.size());
    for (const auto& definition : definitions) {
        auto given = user.find(definition.name);
        if (given == user.end()) {
            // Stored defaults pass as they are, even of another kind.
            out.push_back({definition.name, definition.default_value});
            continue;
        }
        auto value = convert_value(definition, given->second);
        if (!value) return tl::make_unexpected(value.error());
        out.push_back({definition.name, std::move(*value)});
    }
    return out;
}

// The prepared series, when given, replaces the candles as input to the calculation. Symbol and
// timeframe still label the result in both cases.
tl::expected<IndicatorExecutionResult, std::string> IndicatorRuntime::load_and_execute_tbc(
    const tbc::TbcKeys& keys, std::string_view tbc_path, UserParameters user_parameters,
    std::optional<Json> user_display_settings, std::string_view symbol, std::string_view timeframe,
    std::span<const OHLCV> candles, std::optional<std::int32_t> start_index, const PreparedSeries* prepared) {
    auto path = resolve_tbc_path(tbc_path);
    if (!path) return tl::make_unexpected(path.error());
    auto file = open_tbc(*caches_, keys, *path, max_file_bytes_, file_settle_time_,
                         "Failed to deserialize IndicatorBytecode: ");
    if (!file) return tl::make_unexpected(file.error());
    // This reference points into the decoded file, so the handle in file has to stay alive until
    // the result is built. Holding it also keeps the object alive if another call replaces the
    // cache entry meanwhile.
    const auto& metadata = (*file)->bytecode.metadata;
    const KnownModule module{(*file)->bytecode.module_bytes, (*file)->module_key};
    const auto style = resolve_line_style(user_display_settings, metadata.display_settings);
    // Runs before the calculation, so a value of the wrong kind is refused without starting the
    // module.
    auto parameters = convert_parameters(metadata.parameters, user_parameters);
    if (!parameters) return tl::make_unexpected(parameters.error());
    auto output = prepared ? calculate_known(module, *prepared, *parameters, start_index.value_or(0), tbc_path,
                                             metadata.return_type)
                           : calculate_known(module, candles, *parameters, symbol, timeframe, start_index.value_or(0),
                                             tbc_path, metadata.return_type);
    if (!output) return tl::make_unexpected("Execution failed: " + output.error());
    return build_execution_result(std::move(*output), std::string(symbol), std::string(timeframe),
                                  indicator_name_of(tbc_path), style, metadata.display_settings.separate_window);
}

// Does its file work on the calling thread, which is why the metadata command hands it to
// run_blocking. It uses the same cache key as execution, so a file decoded here can serve a later
// execution under the same keys.
tl::expected<tbc::IndicatorMetadata, std::string> IndicatorRuntime::extract_tbc_metadata_sync(
    const tbc::TbcKeys& keys, std::string_view tbc_path) {
    logf("📊 RustExecutor: Extracting metadata from {}", tbc_path);
    auto path = resolve_tbc_path(tbc_path);
    if (!path) return tl::make_unexpected(path.error());
    auto file = open_tbc(*caches_, keys, *path, max_file_bytes_, file_settle_time_,
                         "Invalid .tbc file format. Please recompile your TDSL file to generate a new .tbc with "
                         "metadata. Error: ");
    if (!file) return tl::make_unexpected(file.error());
    // A copy, because the decoded file is shared and const while the caller receives metadata of
    // its own.
    auto metadata = (*file)->bytecode.metadata;
    logf("✅ RustExecutor: Successfully extracted metadata for indicator '{}'", metadata.name);
    logf("🔧 RustExecutor: Found {} parameters", metadata.parameters.size());
    for (const auto& p : metadata.parameters)
        logf("   - {}: {} = {}", p.name, to_string(p.param_type), tbc::to_string(p.default_value));
    return metadata;
}

}  // namespace quintavo::runtime
