#pragma once
// The session of the page's connection services, made from what start-up
// made once.

#include "command/state.h"

namespace quintavo::connect {
struct TcpTimings;
}

namespace quintavo::command {

// Makes `services.session` from the members beside it: the connections'
// lanes, a lookup over the chart-loader registry, the connection flag, the
// provider text, the history store, the market orders' send times and the
// HTTP client. Start-up calls it once, after filling those in (a test
// fixture likewise).
// `tcp_timings`: the broker sessions' durations (tests shorten them).
void make_session(AppServices& services, const connect::TcpTimings& tcp_timings);
void make_session(AppServices& services);

}  // namespace quintavo::command
