#pragma once
// The chart data's command bodies (dukascopy_fetch_historical), registered
// into the dispatcher.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::data {

void register_data_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::data
