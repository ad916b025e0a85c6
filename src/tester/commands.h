#pragma once
// The back-test commands: backtest_load_historical_up_to,
// backtest_load_simulation_range and run_backtest.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::tester {

void register_tester_commands(command::Dispatcher& d);

}  // namespace quintavo::tester
