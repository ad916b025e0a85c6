#include "data/commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "account/connect/webrequest/http_client.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "data/chart_loader_commands.h"
#include "data/dukascopy.h"

namespace quintavo::data {

using command::CommandCall;
using command::CommandResult;

namespace {

async::Task<tl::expected<DayResponse, DayFailure>> get_day(connect::HttpClient client, DayRequest day) {
    connect::HttpRequest request;
    request.url = std::move(day.url);
    request.timeout = day.timeout;
    request.max_body_bytes = day.max_body_bytes;
    auto response = co_await client.request(std::move(request));
    if (!response) {
        DayFailure failure{response.error().stage == connect::HttpFailure::Stage::ReadingBody,
                           std::move(response.error().message)};
        co_return tl::make_unexpected(std::move(failure));
    }
    co_return DayResponse{response->status, std::move(response->body)};
}

async::Task<CommandResult> fetch_historical(CommandCall& call, std::string symbol, std::string interval,
                                            std::optional<std::int64_t> start_time,
                                            std::optional<std::int64_t> end_time, std::optional<std::int32_t> limit) {
    if (!call.services || !call.services->http) co_return tl::make_unexpected(command::state_not_managed(call.invocation.name));
    auto get = http_day_fetch(*call.services->http);
    auto bars = co_await fetch_dukascopy_history(std::move(get), dukascopy_base_url(), std::move(symbol), std::move(interval),
                                                 start_time, end_time, limit);
    if (!bars) co_return tl::make_unexpected(std::move(bars.error()));
    co_return std::move(*bars);
}

}  // namespace

DayFetch http_day_fetch(const connect::HttpClient& client) {
    return [client](DayRequest day) { return get_day(client, std::move(day)); };
}

void register_data_commands(command::Dispatcher& d) {
    d.task_typed<std::string, std::string, std::optional<std::int64_t>, std::optional<std::int64_t>,
                 std::optional<std::int32_t>>("dukascopy_fetch_historical", fetch_historical);
    register_chart_loader_commands(d);
}

}  // namespace quintavo::data
