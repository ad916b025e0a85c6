#pragma once
// A TcpService wired to a recording event sink and its own connection flag,
// a scripted broker server, and the diagnostic lines with the moment each
// was written. Durations are scaled down 50 times, so a 1 s back-off step
// takes 20 ms.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/connect/tcp/connection_manager.h"
#include "account/connect/tcp/tcp_service.h"
#include "tcp_service_access.h"
#include "account/trademanager/trade_manager.h"
#include "account_test_support.h"
#include "broker_server.h"
#include "support/log_capture.h"
#include "support/network_lanes.h"

namespace quintavo::testing {

using namespace std::chrono_literals;

using TimedLine = LogCapture::Line;

inline connect::TcpTimings scaled_timings() {
    connect::TcpTimings t;
    t.login_check_interval = 20ms;  // 50 checks: 1 s
    t.heartbeat_interval = 200ms;
    t.monitor_check_interval = 10ms;
    t.inactivity_limit = 600ms;
    t.first_retry_delay = 20ms;
    t.max_retry_delay = 600ms;
    return t;
}

// A market buy of EURUSD.
inline trademanager::OrderRequest market_buy(double quantity) {
    trademanager::OrderRequest r;
    r.symbol = "EURUSD";
    r.order_type = trademanager::OrderType::Market;
    r.quantity = quantity;
    return r;
}

class TcpConnectionTest : public ::testing::Test {
protected:
    TcpConnectionTest() {
        service->set_app_handle(sink);
        service->set_connection_status_ref(status);
        server.start();
    }
    ~TcpConnectionTest() override {
        // Every task of the service has ended when its stop completes.
        async::block_on(async::runtime(), service->stop());
        EXPECT_FALSE(service->manager_running());
    }

    void start(connect::TcpTimings timings = scaled_timings(), std::uint64_t account = 31) {
        service->start_with_credentials(server.address(), account, "secret", timings);
    }

    // Waits (bounded) until a line containing `part` has been written
    // `times` times.
    bool wait_for_line(std::string_view part, std::size_t times = 1, std::chrono::milliseconds limit = 10s) {
        return log_.wait_for(part, times, limit);
    }
    std::size_t count_lines(std::string_view part) { return log_.count(part); }
    std::vector<TimedLine> lines() { return log_.entries(); }
    // Whether lines containing `parts` were written in this order; others
    // may come in between.
    bool in_order(const std::vector<std::string>& parts) {
        const auto all = lines();
        auto at = all.begin();
        for (const auto& part : parts) {
            at = std::find_if(at, all.end(), [&](const TimedLine& l) { return l.text.find(part) != std::string::npos; });
            if (at == all.end()) return false;
            ++at;
        }
        return true;
    }
    std::vector<std::string> texts_with(std::string_view part) { return log_.lines_with(part); }
    std::vector<std::string> event_list() {
        std::vector<std::string> out;
        for (auto& e : sink->events())
            if (e.name != "ping_update") out.push_back(e.name + " " + e.payload.get<std::string>());
        return out;
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedFlag status = std::make_shared<Locked<bool>>(false);
    std::shared_ptr<connect::TcpService> service =
        connect::TcpService::create(quintavo::testing::network_lanes()->broker(),
                                    std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{}));
    BrokerServer server;

private:
    LogCapture log_;
};

}  // namespace quintavo::testing
