#include "data/commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "command/dispatcher.h"
#include "command/state.h"
#include "data/dukascopy.h"

namespace quintavo::data {

using command::CommandCall;
using command::CommandResult;

namespace {

async::Task<CommandResult> fetch_historical(CommandCall& call, std::string symbol, std::string interval,
                                            std::optional<std::int64_t> start_time,
                                            std::optional<std::int64_t> end_time, std::optional<std::int32_t> limit) {
    if (!call.services || !call.services->http) co_return tl::make_unexpected(command::state_not_managed(call.invocation.name));
    const connect::HttpClient client = *call.services->http;
    auto bars = co_await fetch_dukascopy_history(client, dukascopy_base_url(), std::move(symbol), std::move(interval),
                                                 start_time, end_time, limit);
    if (!bars) co_return tl::make_unexpected(std::move(bars.error()));
    co_return std::move(*bars);
}

}  // namespace

void register_data_commands(command::Dispatcher& d) {
    d.task_typed<std::string, std::string, std::optional<std::int64_t>, std::optional<std::int64_t>,
                 std::optional<std::int32_t>>("dukascopy_fetch_historical", fetch_historical);
}

}  // namespace quintavo::data
