#include "command/make_session.h"

#include "account/connect/session/session.h"
#include "data/chart_loader_lookup.h"

namespace quintavo::command {

void make_session(AppServices& services, const connect::TcpTimings& tcp_timings) {
    services.session = std::make_shared<connect::Session>(connect::SessionParts{
        services.network_lanes, data::chart_loader_lookup(services.chart_loaders), services.connection_status,
        services.current_provider, services.history_store, services.market_send_times, services.http, tcp_timings});
}

void make_session(AppServices& services) { make_session(services, connect::TcpTimings{}); }

}  // namespace quintavo::command
