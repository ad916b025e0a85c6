#pragma once
// The indicator commands: extract_indicator_metadata,
// execute_indicator_with_params and batch_execute_indicators.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::runtime {

void register_runtime_commands(command::Dispatcher& d);

}  // namespace quintavo::runtime
