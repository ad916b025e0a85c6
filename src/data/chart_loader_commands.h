#pragma once
// The chart loaders' commands over the registry start-up made.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::data {

void register_chart_loader_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::data
