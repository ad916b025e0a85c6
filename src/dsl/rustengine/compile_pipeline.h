#pragma once
// The compile of one TDSL source into a .tbc file beside it: analysis,
// metadata, Rust generation, the kept copy of the generated code, the
// WebAssembly build, packing and protection, the output path and the write.
// A failing step ends the compile and becomes the report's one error, with
// its upper-case code and advice; the compile itself never fails otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "dsl/rustengine/service.h"

namespace quintavo::rustengine {

enum class DiagnosticSeverity : std::uint8_t { Error, Warning, Info };

struct DiagnosticLocation {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    friend bool operator==(const DiagnosticLocation&, const DiagnosticLocation&) = default;
};

struct CompileDiagnostic {
    std::string message;
    DiagnosticSeverity severity = DiagnosticSeverity::Error;
    DiagnosticLocation location;
    std::string error_code;
    std::vector<std::string> fixes;
};

// What a successful compile warns of: "SERIES_DROPPED" when a return gives
// more series than a result holds.
struct CompileWarning {
    std::string message;
    DiagnosticLocation location;
    std::string warning_code;
};

// Only the total time and the line count are measured; the other figures
// are always 0.
struct CompileStats {
    std::uint64_t compilation_time_ms = 0;
    std::uint64_t lexing_time_ms = 0;
    std::uint64_t parsing_time_ms = 0;
    std::uint64_t semantic_time_ms = 0;
    std::uint64_t codegen_time_ms = 0;
    std::uint32_t source_lines = 0;
    std::uint32_t instruction_count = 0;
};

struct CompileResult {
    bool success = false;  // true only when the .tbc file was written
    std::vector<CompileDiagnostic> errors;
    std::vector<CompileWarning> warnings;
    CompileStats stats;
    std::optional<std::string> output_file;
    std::optional<std::uint64_t> output_size;
};

// The pieces of the text split at each line feed, an empty last piece not
// counted: "" 0, "a" 1, "a\n" 1, "\n" 1, "a\n\nb" 3.
[[nodiscard]] std::uint32_t count_source_lines(std::string_view source);

// Runs the whole compile with the compiler's toolchain, keywords and keys;
// `file_path` is the source's path as the editor knows it (relative to the
// workspace root, or absolute inside it). Blocks for the compiler run; it
// changes nothing in `compiler` and may run on any thread, but builds are
// meant to run one at a time (the command holds the service exclusively).
[[nodiscard]] CompileResult compile_tdsl_to_tbc(const RustCompiler& compiler, std::string_view source,
                                                std::string_view file_path);

// The report as the page reads it: keys in field order, absent options and
// the absent output as null, severity by its variant name.
[[nodiscard]] Json compile_result_to_json(const CompileResult& result);

}  // namespace quintavo::rustengine
