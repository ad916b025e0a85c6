/*
 * Turns one strategy source into a saved container file and a report that holds either one error
 * or a path with a size. compile_tdsl_to_tbc starts the clock and hands the work to a second
 * thread, which it waits for. There each step of run_pipeline takes what the one before produced:
 * the program feeds the metadata and the generator, the generated text feeds the build, and module
 * and metadata are packed, protected and written. Failure travels as a CompileDiagnostic in a
 * tl::expected, so the first failing step ends the run. The template specializations ahead of that
 * code give the report its JSON shape.
 */
#include "dsl/rustengine/compile_pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include <pthread.h>

#include <fmt/format.h>

#include "core/json_codec.h"
#include "core/log.h"
#include "core/paths.h"
#include "dsl/rustengine/compiler.h"
#include "dsl/rustengine/metadata.h"
#include "dsl/rustengine/rust_generator.h"
#include "dsl/semantic/analysis.h"
#include "dsl/tbc/tbc_file.h"
#include "platform/file_io.h"

namespace quintavo {

// These texts are what the page receives for a severity. They are separate from the enumerator
// names, so renaming an enumerator in C++ leaves the report unchanged.
template <>
struct json::EnumTraits<rustengine::DiagnosticSeverity> {
    // The size is written by hand: a fourth severity needs a new row and the 3 raised with it,
    // since a std::array with too many initializers does not compile.
    static constexpr std::array<Variant<rustengine::DiagnosticSeverity>, 3> variants = {{
        {"Error", rustengine::DiagnosticSeverity::Error},
        {"Warning", rustengine::DiagnosticSeverity::Warning},
        {"Info", rustengine::DiagnosticSeverity::Info},
    }};
};

// Each key text is paired with a member pointer, so a member can be renamed without changing the
// JSON, while reordering the tuple changes the order of the keys.
template <>
struct json::RecordTraits<rustengine::DiagnosticLocation> {
    using T = rustengine::DiagnosticLocation;
    static constexpr std::string_view name = "DiagnosticLocation";
    static constexpr auto fields = std::make_tuple(json::field("line", &T::line), json::field("column", &T::column),
                                                   json::field("offset", &T::offset),
                                                   json::field("length", &T::length));
};

template <>
struct json::RecordTraits<rustengine::CompileDiagnostic> {
    using T = rustengine::CompileDiagnostic;
    static constexpr std::string_view name = "CompileDiagnostic";
    static constexpr auto fields =
        std::make_tuple(json::field("message", &T::message), json::field("severity", &T::severity),
                        json::field("location", &T::location), json::field("error_code", &T::error_code),
                        json::field("fixes", &T::fixes));
};

template <>
struct json::RecordTraits<rustengine::CompileWarning> {
    using T = rustengine::CompileWarning;
    static constexpr std::string_view name = "CompileWarning";
    static constexpr auto fields = std::make_tuple(json::field("message", &T::message),
                                                   json::field("location", &T::location),
                                                   json::field("warning_code", &T::warning_code));
};

template <>
struct json::RecordTraits<rustengine::CompileStats> {
    using T = rustengine::CompileStats;
    static constexpr std::string_view name = "CompileStats";
    static constexpr auto fields = std::make_tuple(
        json::field("compilation_time_ms", &T::compilation_time_ms), json::field("lexing_time_ms", &T::lexing_time_ms),
        json::field("parsing_time_ms", &T::parsing_time_ms), json::field("semantic_time_ms", &T::semantic_time_ms),
        json::field("codegen_time_ms", &T::codegen_time_ms), json::field("source_lines", &T::source_lines),
        json::field("instruction_count", &T::instruction_count));
};

// The specializations for the nested records stand before this one, and all of them before the
// json::write call at the end, because a template must be specialized before the first use that
// would instantiate it.
template <>
struct json::RecordTraits<rustengine::CompileResult> {
    using T = rustengine::CompileResult;
    static constexpr std::string_view name = "CompileResult";
    static constexpr auto fields =
        std::make_tuple(json::field("success", &T::success), json::field("errors", &T::errors),
                        json::field("warnings", &T::warnings), json::field("stats", &T::stats),
                        json::field("output_file", &T::output_file), json::field("output_size", &T::output_size));
};

namespace rustengine {
namespace {

using Clock = std::chrono::steady_clock;

// Where the failure points: analysis names the token it knows (else, like
// generation and the build, the source's start), the packing steps nothing.
constexpr DiagnosticLocation kAtSource{1, 1, 0, 1};
// Line and column 0 lie outside the numbering from 1 that kAtSource uses, so this value cannot be
// mistaken for the first character.
constexpr DiagnosticLocation kNowhere{0, 0, 0, 0};

// The token a diagnostic names, or the source's start when none is known.
DiagnosticLocation location_of(const std::optional<dsl::TokenPosition>& position) {
    if (!position) return kAtSource;
    // Clamps where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
    const auto narrow = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
    // The length is fixed at 1, so the mark covers the start of the token and not its whole width.
    return DiagnosticLocation{narrow(position->line), narrow(position->column), narrow(position->offset), 1};
}

// The severity is fixed at Error because a step that builds one of these returns it and ends the
// compile. The strings and fixes are taken by value and moved on, so callers can pass temporaries
// without a copy.
CompileDiagnostic diagnostic(std::string message, std::string code, DiagnosticLocation location,
                             std::vector<std::string> fixes) {
    return CompileDiagnostic{std::move(message), DiagnosticSeverity::Error, location, std::move(code),
                             std::move(fixes)};
}

// The report's message for a failed build: only the System toolchain with
// the target passes the compiler's output on; the others name the toolchain.
std::string native_failure_message(const ToolchainKind& toolchain, const std::string& cause) {
    // Only the first branch uses `cause`. The other texts leave it out, and run_pipeline logs it
    // before calling here, so the compiler's output can still be found in the log.
    if (const auto* system = std::get_if<SystemToolchain>(&toolchain)) {
        if (system->has_wasm) return "WASM compilation failed using system toolchain: " + cause;
        return "WASM compilation failed. The system has Rust at " + paths::path_to_string(system->rust_path) +
               " but WASM target is not available. Please install using 'rustup target add "
               "wasm32-unknown-unknown' or ensure embedded toolchain is properly installed.";
    }
    if (const auto* embedded = std::get_if<EmbeddedToolchain>(&toolchain))
        return "WASM compilation failed. Using embedded toolchain at " + paths::path_to_string(embedded->path) +
               ". Please verify the embedded toolchain is properly installed.";
    // Whatever is neither of the two kinds above must be the mixed one: std::get throws
    // std::bad_variant_access for another alternative, so a new kind needs its own branch before
    // this line.
    const auto& mixed = std::get<MixedToolchain>(toolchain);
    return "WASM compilation failed. Using system Rust at " + paths::path_to_string(mixed.rust_path) +
           " with embedded WASM libraries at " + paths::path_to_string(mixed.embedded_wasm_path) +
           ". Please verify the embedded toolchain is properly installed.";
}

// Borrows the bytes without copying them, so the view is valid only while `bytes` lives and is not
// resized. The size is passed along, so zero bytes inside the container do not cut it short.
std::string_view as_text(const tbc::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Has to run before the metadata is moved into the bytecode record; afterwards there would be
// nothing dependable left to print.
void log_metadata(const tbc::IndicatorMetadata& metadata) {
    logf("✅ RustCompiler: Successfully extracted metadata for indicator '{}'", metadata.name);
    logf("🔧 RustCompiler: Found {} parameters", metadata.parameters.size());
    for (const auto& p : metadata.parameters)
        logf("   - {}: {} = {}", p.name, to_string(p.param_type), tbc::to_string(p.default_value));
}

// Steps 1 to 10; the file's path and size (and what the report warns of)
// on success, the step's diagnostic otherwise.
struct Written {
    std::string path;
    // Bytes of the finished container, after packing and protection, not of the WebAssembly module
    // inside it.
    std::uint64_t size = 0;
    std::vector<CompileWarning> warnings;
};

// The series of a return that no result holds: the executor never reads them.
std::optional<CompileWarning> dropped_series_warning(const dsl::TypedProgram& program) {
    // The first indicator decides: the loop returns at it whether or not it drops a series, and
    // skips items of other kinds before it. A program without an indicator gives no warning.
    for (const auto& item : program.items) {
        const auto* indicator = item.as<dsl::TypedIndicator>();
        if (!indicator) continue;
        const auto dropped = dropped_series(indicator->calculate);
        if (dropped.empty()) return std::nullopt;
        std::string names;
        // Joins the names as a sentence would: a, b, c gives "a, b and c", two give "a and b". The
        // k == 0 test comes first so that a single name, which is also the last one, gets no " and
        // " in front.
        for (std::size_t k = 0; k < dropped.size(); ++k)
            names += (k == 0 ? "" : k + 1 == dropped.size() ? " and " : ", ") + dropped[k];
        // The number of returned series is worked out as the kept ones plus the dropped ones: with
        // two dropped it is kResultSeries + 2, and the verb becomes "are".
        return CompileWarning{fmt::format("Indicator '{}' returns {} series; a result holds {}, so {} {} dropped",
                                          indicator->name, kResultSeries + dropped.size(), kResultSeries, names,
                                          dropped.size() == 1 ? "is" : "are"),
                              location_of(widest_return_position(indicator->calculate)), "SERIES_DROPPED"};
    }
    return std::nullopt;
}

// Must be called with views that stay valid until it returns, as it copies neither the source nor
// the path up front. Nothing is written to the output path before all earlier steps have
// succeeded, so a failed compile leaves an existing file there as it was.
tl::expected<Written, CompileDiagnostic> run_pipeline(const RustCompiler& compiler, std::string_view source,
                                                      std::string_view file_path) {
    auto program = dsl::analyze_tdsl(compiler.keywords, source);
    if (!program)
        return tl::make_unexpected(diagnostic("TDSL analysis failed: " + dsl::to_string(program.error()),
                                              "ANALYSIS_FAILED", location_of(program.error().position),
                                              {"Check TDSL syntax and semantics"}));
    logf("🔍 RustCompiler: Successfully analyzed TDSL, found {} items", program->items.size());

    auto metadata = extract_metadata_from_program(*program);
    if (!metadata)
        return tl::make_unexpected(diagnostic("Metadata extraction failed: " + metadata.error(),
                                              "METADATA_EXTRACTION_FAILED", kNowhere,
                                              {"Check indicator structure and parameters"}));
    log_metadata(*metadata);
    std::vector<CompileWarning> warnings;
    // The warning reaches the report only if every later step succeeds, because a diagnostic
    // carries no warnings. The log line keeps it in either case.
    if (auto dropped = dropped_series_warning(*program)) {
        logf("⚠️ RustCompiler: {}", dropped->message);
        warnings.push_back(std::move(*dropped));
    }

    // The program is given away here, so whatever reads it, such as the metadata and the
    // dropped-series check, has to come earlier.
    auto code = generate_rust_source(std::move(*program));
    if (!code)
        return tl::make_unexpected(diagnostic("Rust code generation failed: " + code.error(),
                                              "RUST_GENERATION_FAILED", kAtSource, {"Check TDSL syntax and semantics"}));

    // The copy is for the user to read; failing to keep it stops nothing.
    if (auto saved = save_generated_copy(*code))
        logf("✅ WASM Compiler: Saved generated Rust code to: {}", paths::path_to_string(*saved));
    else
        logf("⚠️ WASM Compiler: Failed to save Rust code: {}", saved.error());

    log_line("🔧 WASM Compiler: Compiling Rust code to WebAssembly");
    // No timeout is passed, so the build gets the default kBuildTimeout of 120 seconds.
    auto module = compile_to_wasm(compiler, *code);
    if (!module) {
        logf("❌ WASM Compiler: Compilation failed: {}", module.error());
        return tl::make_unexpected(
            diagnostic("Native compilation failed: " + native_failure_message(compiler.toolchain, module.error()),
                       "NATIVE_COMPILATION_FAILED", kAtSource, {"Check generated Rust code", "Ensure rustc is available"}));
    }

    // The encodings cannot fail on the records built above, so the
    // BYTECODE_SERIALIZATION_FAILED and SECURE_SERIALIZATION_FAILED steps
    // have no failing path here.
    const tbc::Bytes payload =
        tbc::encode_indicator_bytecode(tbc::IndicatorBytecode{std::move(*module), std::move(*metadata)});

    auto secured = tbc::protect_native_module(compiler.keys, payload);
    if (!secured)
        return tl::make_unexpected(diagnostic("Secure TBC creation failed: " + secured.error().to_string(),
                                              "SECURE_TBC_CREATION_FAILED", kNowhere,
                                              {"Check security configuration and encryption keys"}));

    auto output = compiler.tbc_output_path(file_path);
    if (!output)
        return tl::make_unexpected(diagnostic("Failed to resolve output path: " + output.error(),
                                              "PATH_RESOLUTION_FAILED", kNowhere,
                                              {"Check workspace configuration and file permissions"}));

    // Kept in a named local because as_text only borrows it for the write and its size is needed
    // again for the result.
    const tbc::Bytes container = tbc::encode_secure_tbc_file(*secured);

    // Through a temporary file beside it and a rename: a reader (or the
    // executor) never sees a torn file, and the watcher ignores the
    // temporary's name. Missing folders are not created.
    if (auto written = platform::replace_file(*output, as_text(container)); !written)
        return tl::make_unexpected(diagnostic("Failed to save Rust TBC file: " + written.error(), "FILE_SAVE_FAILED",
                                              kNowhere, {"Check file permissions and disk space"}));
    const std::string shown = paths::path_to_string(*output);
    logf("✅ Native Compiler: Successfully saved secure encrypted TBC file: {}", shown);
    return Written{shown, container.size(), std::move(warnings)};
}

// The checker, the metadata and the generator walk the tree recursively, a
// level of stack or more per level of the tree: a tree at the parser's bound
// (dsl::kMaxTreeDepth) needs more than a worker thread's stack, several times
// more in sanitizer builds. The pipeline runs on a thread of its own with
// room for it; only the pages it touches are committed.
constexpr std::size_t kPipelineStack = std::size_t(128) << 20;

// What the two threads share. The pointer and views are borrowed from the caller, which stays
// blocked in pthread_join while the job runs, so they remain valid and no lock is needed. After
// the join either `outcome` or `failure` is set.
struct PipelineJob {
    const RustCompiler* compiler;
    std::string_view source;
    std::string_view file_path;
    std::optional<tl::expected<Written, CompileDiagnostic>> outcome;
    std::exception_ptr failure;
};

// An exception must not leave a thread's entry function, as that would end the process. It is
// caught here, carried across in the job and thrown again on the calling thread.
void* run_pipeline_job(void* arg) {
    auto* job = static_cast<PipelineJob*>(arg);
    try {
        job->outcome.emplace(run_pipeline(*job->compiler, job->source, job->file_path));
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

// Uses pthreads directly because std::thread offers no way to choose the stack size. For the
// caller it behaves like a plain call to run_pipeline, exceptions included.
tl::expected<Written, CompileDiagnostic> run_pipeline_on_large_stack(const RustCompiler& compiler,
                                                                     std::string_view source,
                                                                     std::string_view file_path) {
    PipelineJob job{&compiler, source, file_path, std::nullopt, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kPipelineStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_pipeline_job, &job);
    pthread_attr_destroy(&attr);
    // No thread was started, so the job is untouched and the pipeline runs on the caller's own
    // stack instead.
    if (rc != 0) return run_pipeline(compiler, source, file_path);
    // `job` lives in this frame, so returning before the join would leave the thread with dangling
    // pointers. The join also makes the thread's writes visible here.
    pthread_join(thread, nullptr);
    // Tested before `outcome` is read: after an exception the optional is empty, and dereferencing
    // it would be undefined.
    if (job.failure) std::rethrow_exception(job.failure);
    return std::move(*job.outcome);
}

}  // namespace

std::uint32_t count_source_lines(std::string_view source) {
    std::uint32_t lines = 0;
    for (char c : source)
        if (c == '\n') ++lines;
    // Counts a last line that has no line feed: "a\r\nb" has one feed and ends in 'b', so 2. The
    // empty test also guards back(), which is undefined on an empty view.
    if (!source.empty() && source.back() != '\n') ++lines;
    return lines;
}

CompileResult compile_tdsl_to_tbc(const RustCompiler& compiler, std::string_view source,
                                  std::string_view file_path) {
    const auto started = Clock::now();
    auto outcome = run_pipeline_on_large_stack(compiler, source, file_path);

    CompileResult result;
    // The cast drops the fraction, so 1999.7 ms is reported as 1999. Both figures are set before
    // the outcome is looked at, so a failed compile has them too.
    result.stats.compilation_time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    result.stats.source_lines = count_source_lines(source);
    if (!outcome) {
        // `success` keeps its default false and the output fields stay empty, which is how the
        // report shows that no file was written.
        result.errors.push_back(std::move(outcome.error()));
        return result;
    }
    result.success = true;
    result.output_file = std::move(outcome->path);
    result.output_size = outcome->size;
    result.warnings = std::move(outcome->warnings);
    return result;
}

Json compile_result_to_json(const CompileResult& result) { return json::write(result); }

}  // namespace rustengine
}  // namespace quintavo
