/*
 * Turns a named indicator source into a WebAssembly module plus metadata on first request and
 * keeps the result in a static map for later calls. suite_indicator looks the name up under a lock
 * and calls build on a miss. build finds a toolchain, then analyses the source, extracts metadata,
 * generates Rust and compiles it. A failing step records a test failure and leaves the name out of
 * the result, so the caller gets an empty indicator instead.
 */
#include "suite_build.h"

#include <mutex>

#include <gtest/gtest.h>

#include "dsl/indicator_sources.h"
#include "dsl/rustengine/compiler.h"
#include "dsl/rustengine/rust_generator.h"
#include "dsl/semantic/analysis.h"
#include "support/temp_home.h"

namespace quintavo::runtime::test {
namespace {

// Only what a test asks for: under CTest every test is a process of its own.
std::map<std::string, BuiltIndicator> build(const std::string& wanted) {
    using namespace quintavo::dsl::testing;
    std::map<std::string, std::string_view> sources = {
        {"SMA", kSmaSource}, {"EMA", kEmaSource}, {"RSI", kRsiSource}, {"MACD", kMacdSource},
        {"Bollinger", kBollingerSource}};
    // A name outside this table leaves the map empty; the loop below then does nothing and
    // suite_indicator reports the name as not built.
    std::erase_if(sources, [&](const auto& entry) { return entry.first != wanted; });
    quintavo::testing::TempHome home;
    // Debian's compiler under the name detection looks for, as the test scripts arrange.
    const auto bin = home.root() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink("/usr/bin/rustc", bin / "rustc");
    auto toolchain =
        rustengine::detect_toolchain(rustengine::ToolchainSearch{bin.string(), home.local_data(), std::nullopt});
    if (!toolchain) {
        ADD_FAILURE() << toolchain.error();
        return {};
    }
    const rustengine::RustCompiler compiler{*toolchain, dsl::build_keyword_table(), {}};
    std::map<std::string, BuiltIndicator> built;
    for (const auto& [name, source] : sources) {
        auto program = dsl::analyze_tdsl(compiler.keywords, source);
        if (!program) {
            ADD_FAILURE() << name << ": " << dsl::to_string(program.error());
            continue;
        }
        // Metadata has to be read before the next line, which moves the program into the
        // generator.
        auto metadata = rustengine::extract_metadata_from_program(*program);
        auto rust = rustengine::generate_rust_source(std::move(*program));
        if (!metadata || !rust) {
            ADD_FAILURE() << name << ": no metadata or source";
            continue;
        }
        auto module = rustengine::compile_to_wasm(compiler, *rust);
        if (!module) {
            ADD_FAILURE() << name << ": " << module.error();
            continue;
        }
        built[name] = BuiltIndicator{std::move(*module), std::move(*metadata)};
    }
    return built;
}

}  // namespace

const BuiltIndicator& suite_indicator(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, BuiltIndicator> built;
    std::lock_guard lock(mutex);
    // A failed build adds no entry, so a later request for the same name tries again. Entries are
    // never erased, and map nodes stay put on merge, so returned references remain valid.
    if (!built.count(name)) built.merge(build(name));
    static const BuiltIndicator none;
    auto found = built.find(name);
    if (found == built.end()) {
        ADD_FAILURE() << name << " was not built";
        return none;
    }
    return found->second;
}

}  // namespace quintavo::runtime::test
