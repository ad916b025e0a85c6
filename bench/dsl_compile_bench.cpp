// What the compile command adds to the compiler run: the whole command
// through the dispatcher (analysis, generation, the kept copy, the build in
// a fresh folder, protection, the .tbc write) against bare rustc with the
// same arguments on the same generated file. Wall time: the work is a child
// process. Run with Debian's rustc reachable as /usr/bin/rustc.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "command/dispatcher.h"
#include "command/state.h"
#include "core/paths.h"
#include "dsl/indicator_sources.h"
#include "dsl/rustengine/commands.h"
#include "dsl/rustengine/rust_generator.h"
#include "dsl/rustengine/service.h"
#include "dsl/semantic/analysis.h"
#include "framework/app.h"
#include "framework/headless_backend.h"
#include "platform/child_process.h"

namespace {
namespace fs = std::filesystem;
using namespace quintavo;

// HOME, the XDG folders and TMPDIR in a folder of the benchmark's own, so
// that the command's files land there; removed at exit.
struct BenchHome {
    BenchHome() {
        std::string pattern = (fs::temp_directory_path() / "quintavo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DOCUMENTS_DIR", (root / "Documents").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / ".local" / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        fs::create_directories(root / "tmp");
        fs::create_directories(root / "Documents" / "Quintavo" / "trading");
        fs::create_directories(root / "bin");
        fs::create_symlink("/usr/bin/rustc", root / "bin" / "rustc");
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

BenchHome& bench_home() {
    static BenchHome home;
    return home;
}

rustengine::RustCompiler real_compiler() {
    const auto& home = bench_home();
    return rustengine::create_compiler_service(
        rustengine::ToolchainSearch{(home.root / "bin").string(), home.root / ".local" / "share", std::nullopt});
}

void BM_CompileCommand(benchmark::State& state) {
    bench_home();
    async::Runtime runtime(2);
    auto dispatcher = std::make_shared<command::Dispatcher>(runtime);
    rustengine::register_rustengine_commands(*dispatcher);
    command::AppServices services;
    services.dsl_service = std::make_shared<command::DslService>(
        rustengine::RustEngineService(real_compiler(), tbc::tbc_keys_from_settings()));
    auto backend_owner = std::make_unique<framework::HeadlessBackend>();
    auto* backend = backend_owner.get();
    framework::Builder builder;
    builder.manage(std::make_shared<command::AppState>(std::move(services)));
    builder.invoke_handler([dispatcher](framework::Invocation call) { return (*dispatcher)(std::move(call)); });
    auto app = std::move(*builder.build(framework::AppContext{}, std::move(backend_owner)));

    const Json args = {{"source", dsl::testing::kSmaSource}, {"filePath", "sma.tdsl"}};
    for (auto _ : state) {
        auto outcome = backend->invoke_and_wait("dsl_compile_and_save_rust_code", args, std::chrono::minutes(5));
        if (!outcome || !outcome->ok || outcome->value["success"] != true) {
            state.SkipWithError("the compile failed");
            break;
        }
    }
    app.reset();
    runtime.stop();
}
BENCHMARK(BM_CompileCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BareRustc(benchmark::State& state) {
    const auto& home = bench_home();
    auto program = dsl::analyze_tdsl(dsl::build_keyword_table(), dsl::testing::kSmaSource);
    if (!program) {
        state.SkipWithError("the analysis failed");
        return;
    }
    auto code = rustengine::generate_rust_source(std::move(*program));
    if (!code) {
        state.SkipWithError("the generation failed");
        return;
    }
    const fs::path folder = home.root / "bare";
    fs::create_directories(folder / "src");
    const fs::path lib_rs = folder / "src" / "lib.rs";
    {
        std::FILE* f = std::fopen(lib_rs.c_str(), "wb");
        std::fwrite(code->data(), 1, code->size(), f);
        std::fclose(f);
    }
    auto sysroot = rustengine::toolchain_sysroot(real_compiler().toolchain);
    if (!sysroot) {
        state.SkipWithError("no sysroot");
        return;
    }
    platform::ProcessRequest request;
    request.program = "/usr/bin/rustc";
    request.args = {"--sysroot", paths::path_to_string(*sysroot), "--target", "wasm32-unknown-unknown",
                    "--crate-type", "cdylib", "-C", "opt-level=3", "-C", "target-feature=+simd128", "-C",
                    "panic=abort", "-C", "lto=thin", "-o", (folder / "tdsl_indicator.wasm").string(),
                    lib_rs.string()};
    request.working_dir = folder;
    request.timeout = std::chrono::minutes(5);
    for (auto _ : state) {
        auto run = platform::run_process(request);
        if (!run || run->exit_code != 0) {
            state.SkipWithError("rustc failed");
            break;
        }
    }
}
BENCHMARK(BM_BareRustc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
