/*
 * Connects the back-test commands to the dispatcher. The two load commands take the provider from
 * the call, await a candle load with it and pass the outcome through answer, which makes JSON of
 * the candles or hands on the error text. run_backtest replies with a constant error.
 */
#include "tester/commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "command/dispatcher.h"
#include "command/state.h"
#include "dsl/runtime/candles.h"
#include "tester/backtest.h"

namespace quintavo::tester {
namespace {

using command::CommandCall;
using command::CommandResult;
using command::current_provider;

// Takes the result by value so that the list or the error text can be moved out. An empty list
// still counts as success.
CommandResult answer(tl::expected<std::vector<Candle>, std::string> candles) {
    if (!candles) return tl::make_unexpected(std::move(candles.error()));
    return runtime::candles_to_json(std::move(*candles));
}

async::Task<CommandResult> historical_up_to(CommandCall& call, std::string symbol, std::string timeframe,
                                            std::int64_t end_date, std::optional<std::uint64_t> limit) {
    auto provider = current_provider(call);
    // A provider error ends the command before a load is started. After this point call is no
    // longer touched: the load owns the moved arguments while the coroutine is suspended.
    if (!provider) co_return tl::make_unexpected(std::move(provider.error()));
    co_return answer(co_await load_historical_up_to(std::move(*provider), std::move(symbol), std::move(timeframe),
                                                    end_date, limit));
}

async::Task<CommandResult> simulation_range(CommandCall& call, std::string symbol, std::string timeframe,
                                            std::int64_t start_date, std::int64_t end_date) {
    auto provider = current_provider(call);
    if (!provider) co_return tl::make_unexpected(std::move(provider.error()));
    co_return answer(co_await load_simulation_range(std::move(*provider), std::move(symbol), std::move(timeframe),
                                                    start_date, end_date));
}

// The arguments are decoded (both required) before the answer.
async::Task<CommandResult> run_backtest(CommandCall&, Json, std::string) {
    co_return tl::make_unexpected(std::string(kBacktestUnavailable));
}

}  // namespace

void register_tester_commands(command::Dispatcher& d) {
    // The type list mirrors the handler's parameters after call, in order, so change both
    // together.
    d.task_typed<std::string, std::string, std::int64_t, std::optional<std::uint64_t>>("backtest_load_historical_up_to",
                                                                                      historical_up_to);
    // Both dates are the same type, so swapping them would still compile.
    d.task_typed<std::string, std::string, std::int64_t, std::int64_t>("backtest_load_simulation_range",
                                                                      simulation_range);
    d.task_typed<Json, std::string>("run_backtest", run_backtest);
}

}  // namespace quintavo::tester
