#pragma once
// The compile and execute commands as the page calls them: through the
// dispatcher on the headless backend, with Debian's rustc doing the build.

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "command/state.h"
#include "core/json.h"
#include "dsl/runtime/candles.h"
#include "dsl/runtime/commands.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/rustengine/commands.h"
#include "dsl/rustengine/compile_pipeline.h"
#include "dsl/tbc/tbc_file.h"
#include "support/command_app.h"
#include "support/temp_home.h"
#include "toolchain_support.h"

namespace quintavo::rustengine::test {

namespace fs = std::filesystem;

inline constexpr std::string_view kCommand = "dsl_compile_and_save_rust_code";

class CompileCommands : public ::testing::Test {
protected:
    using Outcome = quintavo::testing::CommandApp::Outcome;
    // The real compiler, found the way start-up finds it.
    RustCompiler real_compiler() {
        return create_compiler_service(ToolchainSearch{test::real_rustc_folder(home.root() / "bin").string(),
                                                       home.local_data(), std::nullopt});
    }

    void start(RustCompiler compiler) {
        command::AppServices services;
        services.dsl_service = std::make_shared<command::DslService>(
            RustEngineService(std::move(compiler), tbc::tbc_keys_from_settings()));
        services.candle_cache = std::make_shared<runtime::GlobalCandleCache>();
        services.indicator_runtime = std::make_shared<runtime::IndicatorRuntime>();
        commands_.build(std::make_shared<command::AppState>(std::move(services)));
    }

    Outcome call(Json args) { return commands_.call(std::string(kCommand), std::move(args), std::chrono::minutes(3)); }

    // Sends a command without waiting; the answer arrives in the future.
    std::future<Outcome> send(std::string name, Json args) {
        auto answer = std::make_shared<std::promise<Outcome>>();
        auto future = answer->get_future();
        commands_.backend().invoke(std::move(name), std::move(args),
                                   [answer](bool ok, Json value) { answer->set_value(Outcome{ok, std::move(value)}); });
        return future;
    }
    Json compile(std::string_view source, const std::string& file_path) {
        auto outcome = call({{"source", source}, {"filePath", file_path}});
        EXPECT_TRUE(outcome.ok) << outcome.value;
        return outcome.value;
    }

    fs::path workspace() const { return home.documents() / "Quintavo" / "trading"; }

    // The execute command over `candles` (as the page sends them).
    Outcome execute(const std::string& tbc, Json parameters, const std::string& candles,
                    const std::string& symbol = "RUN") {
        return commands_.call("execute_indicator_with_params", {{"tbcPath", tbc},
                                                               {"userParameters", std::move(parameters)},
                                                               {"symbol", symbol},
                                                               {"timeframe", "M1"},
                                                               {"ohlcvData", candles}});
    }
    // The record of an execution that succeeded.
    static Json record_of(const Outcome& run) {
        EXPECT_TRUE(run.ok && run.value.is_string()) << run.value;
        return run.ok && run.value.is_string() ? Json::parse(run.value.get<std::string>()) : Json();
    }

    // Every file under the home folder, so a test can tell that nothing was written.
    std::vector<std::string> tbc_files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(home.root()))
            if (entry.path().extension() == ".tbc") out.push_back(entry.path().string());
        return out;
    }

    quintavo::testing::TempHome home;
    quintavo::testing::CommandApp commands_{[](command::Dispatcher& d) {
                                                register_rustengine_commands(d);
                                                runtime::register_runtime_commands(d);
                                            },
                                            4};
};

}  // namespace quintavo::rustengine::test
