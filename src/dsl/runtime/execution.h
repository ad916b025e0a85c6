#pragma once
// The steps of running one compiled indicator file
// (IndicatorRuntime::load_and_execute_tbc) that keep nothing between calls:
// the file's path inside the workspace, the user's values converted to the
// declared parameter types, the chart's colours, the result record and its
// JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/json.h"
#include "dsl/runtime/calculate.h"
#include "dsl/runtime/candles.h"
#include "dsl/tbc/indicator_metadata.h"
#include "dsl/tbc/keys.h"

namespace quintavo::runtime {

struct ChartConfig {
    std::string display_type;
    std::string color;
    double line_width = 2.0;
    bool separate_window = false;
};

struct PerformanceMetadata {
    std::string compilation_type = "WASM";
    std::string performance_level = "High";
    double estimated_speedup = 10.0;
    bool uses_simd = true;
    bool memory_efficient = true;
};

struct IndicatorExecutionResult {
    bool success = true;
    std::vector<double> values;
    std::optional<std::vector<std::vector<double>>> series;
    std::optional<std::vector<std::string>> series_names;
    std::optional<std::vector<std::string>> series_colors;
    bool is_multi_series = false;
    SharedTimestamps timestamps;  // null: absent
    std::uint64_t execution_time_ms = 0;
    std::string symbol;
    std::string timeframe;
    std::string indicator_name;
    ChartConfig chart_config;
    PerformanceMetadata metadata;
    std::string name;
    std::string display_type = "line";
    std::string color;
    double line_width = 2.0;
    bool separate_window = false;
};

// The 18 keys in declaration order; non-finite floats and absent options as null.
[[nodiscard]] Json to_json(const IndicatorExecutionResult& result);

// The colours of a run's lines (never empty) and the first line's width.
struct LineStyleChoice {
    std::vector<std::string> colors;
    double line_width = 2.0;
};
inline constexpr std::string_view kDefaultIndicatorColor = "#FF6B35";

// From the caller's display overrides when there are any, else from the
// file's buffers.
[[nodiscard]] LineStyleChoice resolve_line_style(const std::optional<Json>& user_display,
                                                 const tbc::IndicatorDisplaySettings& stored);

// The result record from a run's output and the settled display values.
[[nodiscard]] IndicatorExecutionResult build_execution_result(CalculateOutput output, std::string symbol,
                                                              std::string timeframe, std::string indicator_name,
                                                              const LineStyleChoice& style, bool separate_window);

// The file name of `tbc_path` ("/" or "\" separated) without its extension,
// or "Unknown".
[[nodiscard]] std::string indicator_name_of(std::string_view tbc_path);

// The path inside the workspace that `tbc_path` names (relative to the root,
// or absolute inside it) when something exists there. Errors: "Failed to
// initialize filesystem: ...", "Invalid path: ...", "TBC file not found: ...".
[[nodiscard]] tl::expected<std::string, std::string> resolve_tbc_path(std::string_view tbc_path);

// Candle objects of a JSON array; an absent field reads as 0, a price or
// volume that is no number (null, as a NaN is written, or a text) as NaN, a
// timestamp that is no whole number of 0 or more as 0. Errors: "Failed to parse OHLCV JSON: ...", "No valid OHLCV data
// found in JSON".
[[nodiscard]] tl::expected<std::vector<OHLCV>, std::string> parse_ohlcv_json(std::string_view text);

using UserParameters = std::map<std::string, Json>;

// One value per declared parameter, in the file's order: the user's value
// converted to the declared type, else the stored default. An integer must
// fit 32 bits.
[[nodiscard]] tl::expected<std::vector<WasmParameter>, std::string> convert_parameters(
    const std::vector<tbc::ParameterDefinition>& definitions, const UserParameters& user);

}  // namespace quintavo::runtime
