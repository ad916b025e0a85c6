#pragma once
// The chart data's command bodies (dukascopy_fetch_historical and the chart
// loaders'), registered into the dispatcher.

#include "data/dukascopy.h"

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::connect {
class HttpClient;
}

namespace quintavo::data {

// The downloader's GET of a day file through the program's HTTP client.
[[nodiscard]] DayFetch http_day_fetch(const connect::HttpClient& client);

void register_data_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::data
