#pragma once
// The indicator commands: extract_indicator_metadata,
// execute_indicator_with_params and batch_execute_indicators.

namespace quintavo::app {
class Dispatcher;
}

namespace quintavo::rustengine {

void register_runtime_commands(app::Dispatcher& d);

}  // namespace quintavo::rustengine
