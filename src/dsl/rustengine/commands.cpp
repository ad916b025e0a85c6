#include "dsl/rustengine/commands.h"

#include "command/dispatcher.h"
#include "command/state.h"
#include "dsl/rustengine/compile_pipeline.h"
#include "dsl/rustengine/service.h"

namespace quintavo::rustengine {
namespace {

using command::CommandCall;
using command::CommandResult;

// Every compile failure is an answer with success false; only the
// dispatcher's argument errors fail the command.
async::Task<CommandResult> compile_and_save(CommandCall& call, std::string source, std::string file_path) {
    // Exclusive for the whole compile: compiles run one at a time and
    // executions wait for them.
    auto service = co_await call.services->dsl_service->write();
    // Like the build, a detection run again blocks this worker.
    service->compiler().retry_failed_detection();
    // The build blocks this worker until the compiler has ended.
    CompileResult result = compile_tdsl_to_tbc(service->compiler(), source, file_path);
    co_return compile_result_to_json(result);
}

}  // namespace

void register_rustengine_commands(command::Dispatcher& d) {
    d.task_typed<std::string, std::string>("dsl_compile_and_save_rust_code", compile_and_save);
}

}  // namespace quintavo::rustengine
