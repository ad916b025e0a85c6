// The real executable's broker session beside its other connections: a stop
// sent while a switch is under way ends the session that switch makes, and
// a market-data switch that fails leaves orders to the logged-in broker.
// Against a broker that keeps a book: every order's fate reaches the page
// (refused, not confirmed), a login cut short is retried, each login's
// history snapshot clears the page's rows, order fields are checked before
// anything is sent, and an account switch withdraws the old account.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "account/connect/tcp/broker_server.h"
#include "support/eventually.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {

using namespace std::chrono_literals;
using testing::BrokerServer;
using testing::IpcClient;
using testing::ProgramProcess;

const Json kCredentials = {{"account_number", "31"}, {"password", "secret"}};

Json tcp_switch(const BrokerServer& server) {
    return {{"providerId", "zephrel"}, {"tcpAddress", server.address()}, {"credentials", kCredentials}};
}

std::string dump(const std::optional<Json>& reply) { return reply ? reply->dump() : "no reply"; }

bool is_disconnected(const Json& message) {
    return message.value("event", Json()) == "global_connection_status" &&
           message.value("payload", Json()) == "disconnected";
}

// Two brokers, started: one never answers a login, the other accepts it.
struct SilentAndAccepting {
    SilentAndAccepting() {
        silent.set_login_reply(testing::LoginReply::Silent);
        silent.start();
        accepting.start();
    }
    BrokerServer silent;
    BrokerServer accepting;
};

// A loopback port nobody listens on.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class BrokerSession : public ::testing::Test {
protected:
    BrokerSession()
        : socket_(home_.root() / "quintavo.sock"),
          program_(testing::program_path(), {"--headless", "--ipc", socket_.string()}, home_.root()),
          client_(IpcClient::connect(socket_)) {}

    ~BrokerSession() override {
        program_.terminate();
        (void)program_.wait(60s);
    }

    // Until the program reads as connected: the login the switch started has
    // been acknowledged.
    bool logged_in() {
        return testing::eventually([&] {
            auto reply = client_->invoke("get_global_connection_status");
            return reply && reply->value("result", Json()) == true;
        });
    }

    std::string output() { return program_.output(); }

    // Switched to `broker`, which has acknowledged the login.
    void switch_and_log_in(const BrokerServer& broker) {
        auto reply = client_->invoke("rust_tcp_switch_provider", tcp_switch(broker));
        ASSERT_TRUE(reply && reply->contains("result")) << dump(reply) << output();
        ASSERT_TRUE(logged_in()) << output();
    }

    // Reads what the program sends until the page hears "disconnected".
    void wait_for_disconnected() {
        for (;;) {
            auto message = client_->receive(60s);
            ASSERT_TRUE(message) << output();
            if (is_disconnected(*message)) return;
        }
    }

    // The next event `name` whose payload `want` accepts, from those that
    // arrived already or arrive within 30 s; the events passed over are kept.
    std::optional<Json> await_event(std::string_view name, const std::function<bool(const Json&)>& want = {}) {
        auto matches = [&](const Json& m) {
            return m.value("event", Json()) == name && (!want || want(m.value("payload", Json())));
        };
        auto& kept = client_->events();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (!matches(*it)) continue;
            auto payload = it->value("payload", Json());
            kept.erase(it);
            return payload;
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = client_->receive(1s);
            if (!message) continue;
            if (matches(*message)) return message->value("payload", Json());
            if (message->contains("event")) kept.push_back(*message);
        }
        return std::nullopt;
    }

    // The order's answer.
    std::optional<Json> order(const Json& params) { return client_->invoke("order", {{"params", params}}); }

    // Switched to `silent`, whose login has arrived and is never answered.
    void switch_to_unanswered(const BrokerServer& silent) {
        auto reply = client_->invoke("rust_tcp_switch_provider", tcp_switch(silent));
        ASSERT_TRUE(reply && reply->contains("result")) << dump(reply) << output();
        ASSERT_TRUE(silent.wait_until(
            [](const auto& frames) { return testing::count_of<connect::Login>(frames) == 1; }, 60s))
            << output();
    }

    testing::TempHome home_;
    std::filesystem::path socket_;
    ProgramProcess program_;
    std::optional<IpcClient> client_;
};

// The first switch's login is never answered, so the second switch is
// still retiring that service when the stop arrives. The stop waits for
// the switch and ends the session it made: nothing stays registered, the
// server sees that session closed.
TEST_F(BrokerSession, AStopSentDuringASwitchEndsTheSessionThatSwitchMade) {
    ASSERT_TRUE(client_) << output();
    SilentAndAccepting brokers;
    auto& [silent, accepting] = brokers;
    ASSERT_NO_FATAL_FAILURE(switch_to_unanswered(silent));

    // The replaced service reports its disconnection while the switch
    // retires it, under the switch's lock: the stop goes out then.
    constexpr long kSwitch = 1000, kStop = 1001;
    client_->send({{"id", kSwitch}, {"cmd", "rust_tcp_switch_provider"}, {"args", tcp_switch(accepting)}});
    std::optional<Json> switched, stopped;
    for (bool sent = false; !switched || !stopped;) {
        auto message = client_->receive(60s);
        ASSERT_TRUE(message) << output();
        if (!sent && is_disconnected(*message)) {
            client_->send({{"id", kStop}, {"cmd", "rust_tcp_stop"}, {"args", Json::object()}});
            sent = true;
        }
        if (message->value("id", Json()) == kSwitch) switched = message;
        if (message->value("id", Json()) == kStop) stopped = message;
    }
    EXPECT_TRUE(switched->contains("result")) << switched->dump();
    EXPECT_TRUE(stopped->contains("result")) << stopped->dump();

    auto reply = client_->invoke("get_tcp_ping_time");
    ASSERT_TRUE(reply) << output();
    EXPECT_EQ(reply->value("error", Json()), Json("TCP service not available or not connected"))
        << "a service stayed registered: " << reply->dump();
    EXPECT_TRUE(testing::eventually([&] { return accepting.open_connections() == 0; })) << output();
    EXPECT_EQ(silent.open_connections(), 0u);
    reply = client_->invoke("get_global_connection_status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("result", Json()), false) << reply->dump();
}

// The same switch under way when the program is told to quit: the exit
// waits for it and stops the session it made, so both connection managers,
// the replaced one's and the new one's, end in order before the program
// does.
TEST_F(BrokerSession, AnExitDuringASwitchStopsTheSessionThatSwitchMade) {
    ASSERT_TRUE(client_) << output();
    SilentAndAccepting brokers;
    auto& [silent, accepting] = brokers;
    ASSERT_NO_FATAL_FAILURE(switch_to_unanswered(silent));

    client_->send({{"id", 1000}, {"cmd", "rust_tcp_switch_provider"}, {"args", tcp_switch(accepting)}});
    ASSERT_NO_FATAL_FAILURE(wait_for_disconnected());
    program_.terminate();
    ASSERT_EQ(program_.wait(60s), 0) << output();
    const auto out = output();
    std::size_t ended = 0;
    for (auto at = out.find("🛑 TCP: Retry loop ended"); at != std::string::npos;
         at = out.find("🛑 TCP: Retry loop ended", at + 1))
        ++ended;
    EXPECT_EQ(ended, 2u) << out;
    EXPECT_EQ(accepting.open_connections(), 0u);
}

// A broker that closes its socket ends the session on the read, not at a
// later heartbeat: the page hears "disconnected", the flag reads false and
// the reconnect's login arrives (left unanswered, so the flag stays false).
TEST_F(BrokerSession, ABrokerThatClosesItsSocketEndsTheSessionAtOnce) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    broker.start();
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(broker));

    broker.set_login_reply(testing::LoginReply::Silent);
    broker.close_connection();
    ASSERT_NO_FATAL_FAILURE(wait_for_disconnected());
    ASSERT_TRUE(broker.wait_until(
        [](const auto& frames) { return testing::count_of<connect::Login>(frames) == 2; }, 60s))
        << "the reconnect: " << output();
    auto reply = client_->invoke("get_global_connection_status");
    ASSERT_TRUE(reply) << output();
    EXPECT_EQ(reply->value("result", Json()), false) << reply->dump();
    const auto out = output();
    EXPECT_NE(out.find("❌ TCP: Reader ended - connection lost"), std::string::npos) << out;
    EXPECT_EQ(out.find("❌ TCP: Failed to send heartbeat"), std::string::npos) << out;
}

// With the broker logged in, a switch of the market data to a WebSocket
// endpoint that is not there clears the market data's flag; an order still
// goes to the broker.
TEST_F(BrokerSession, AFailedWebSocketSwitchLeavesOrdersToTheLoggedInBroker) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    broker.start();
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(broker));

    auto reply = client_->invoke("initialize_rust_websocket");
    ASSERT_TRUE(reply && reply->contains("result")) << dump(reply);
    const std::string absent = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws";
    reply = client_->invoke("switch_provider", {{"providerId", "binance"}, {"websocketUrl", absent}});
    ASSERT_TRUE(reply && reply->contains("result")) << dump(reply);

    const Json order = {{"symbol", "EURUSD"}, {"side", "BUY"}, {"order", "Market"}, {"quantity", 0.5}};
    reply = client_->invoke("order", {{"params", order}});
    ASSERT_TRUE(reply) << output();
    EXPECT_EQ(reply->value("result", Json()), Json("Market BUY order submitted: 0.5 EURUSD")) << reply->dump();
    EXPECT_TRUE(broker.wait_until(
        [](const auto& frames) { return testing::count_of<connect::TcpPlaceOrder>(frames) == 1; }))
        << output();
}

// A broker that keeps account 31's book: EURUSD and GBPUSD traded, one
// EURUSD position (5001) and one pending order (6001), 10,000 USD and 500 EUR.
void open_account(BrokerServer& broker, std::uint64_t account = 31) {
    broker.keep_book(true);
    broker.with_book([&](testing::BrokerBook& book) {
        book.set_price("EURUSD", 1.1);
        book.set_price("GBPUSD", 1.3);
        auto& a = book.account(account);
        a.balances = {{"USD", 10000}, {"EUR", 500}};
        a.positions.push_back(connect::LivePosition{5001, account, "EURUSD", connect::WireSide::Long, 2, 1.1, 1.1});
        a.orders.push_back(connect::PendingOrder{6001, account, "GBPUSD", connect::PendingOrderKind::Limit,
                                                 connect::WireSide::Short, 1, 1.35});
        return std::vector<connect::BinaryMessage>{};
    });
    broker.start();
}

bool status_is(const Json& report, const char* status) { return report.value("status", Json()) == status; }

// The broker refuses an order three ways: a position that is not there (its
// stop loss change), a symbol it does not trade, and an Error about the
// account's authentication level. Each refusal reaches the page naming the
// order and the broker's reason; the session stays, and an accepted order
// is told too.
TEST_F(BrokerSession, ARefusedOrderReachesThePageNamingTheOrderAndTheBrokersReason) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    open_account(broker);
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(broker));

    const struct {
        const char* name;
        Json params;
        std::optional<connect::Error> error;  // the broker refuses with this whatever the order
        Json want;                            // what the report holds besides its status
    } cases[] = {
        {"StopLossOfAClosedPosition",
         {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "modify_sl"}, {"quantity", 0},
          {"modify_target", "position"}, {"position_id", 999}, {"new_stop_loss", 1.05}},
         std::nullopt,
         {{"reason", "Position 999 not found"}, {"code", 404}, {"order_type", "ModifyStopLoss"},
          {"command", "modify_position_sl"}, {"symbol", "EURUSD"}, {"position_id", "999"}, {"new_stop_loss", 1.05}}},
        {"SymbolNotTraded",
         {{"symbol", "XAUXAG"}, {"side", "sell"}, {"order", "market"}, {"quantity", 3}},
         std::nullopt,
         {{"reason", "Symbol XAUXAG is not traded"}, {"order_type", "Market"}, {"command", "direct_sell"},
          {"symbol", "XAUXAG"}, {"side", "sell"}, {"quantity", 3}}},
        {"AuthenticationLevel",
         {{"symbol", "GBPUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 4}},
         connect::Error{403, "Authentication level too low for this instrument", 0},
         {{"reason", "Authentication level too low for this instrument"}, {"code", 403}, {"command", "direct_buy"},
          {"symbol", "GBPUSD"}, {"quantity", 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) broker.with_book([&](testing::BrokerBook& book) {
            book.refuse_next(*c.error);
            return std::vector<connect::BinaryMessage>{};
        });
        auto reply = order(c.params);
        ASSERT_TRUE(reply) << output();
        EXPECT_NE(reply->value("result", std::string()).find(" order submitted: "), std::string::npos) << reply->dump();
        auto report = await_event("order_update", [](const Json& p) { return p.contains("reason"); });
        ASSERT_TRUE(report) << output();
        EXPECT_EQ(report->value("status", Json()), "Rejected") << report->dump();
        for (auto it = c.want.begin(); it != c.want.end(); ++it)
            EXPECT_EQ((*report)[it.key()], it.value()) << it.key() << " in " << report->dump();
    }
    // Refusals end no session: still the first connection, still logged in.
    auto accepted = order({{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.25}});
    ASSERT_TRUE(accepted) << output();
    auto report = await_event("order_update", [](const Json& p) { return p.contains("reason"); });
    ASSERT_TRUE(report) << output();
    EXPECT_TRUE(status_is(*report, "Accepted")) << report->dump();
    EXPECT_EQ(broker.connections(), 1u) << output();
    EXPECT_TRUE(logged_in());
    EXPECT_EQ(output().find("Retry loop ended"), std::string::npos);
}

// The broker drops the connection at an order: once having read it and
// thrown it away, once having executed it without answering. Both are told
// to the page as not confirmed; the session comes back, and its login's
// lists show what the broker did. Nothing is sent again.
TEST_F(BrokerSession, AnOrderOfASessionThatEndsBeforeItsAnswerIsToldNotConfirmed) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    open_account(broker);
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(broker));

    const struct {
        const char* name;
        testing::OrderDrop drop;
        double quantity;
        bool executed;
    } cases[] = {{"Unread", testing::OrderDrop::Unread, 0.5, false},
                 {"ExecutedUnanswered", testing::OrderDrop::Unanswered, 0.75, true}};
    std::size_t logins = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client_->events().clear();
        broker.drop_at_next_order(c.drop);
        auto reply = order({{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", c.quantity}});
        ASSERT_TRUE(reply && reply->contains("result")) << output();
        auto report = await_event("order_update", [&](const Json& p) { return p.value("quantity", 0.0) == c.quantity; });
        ASSERT_TRUE(report) << output();
        EXPECT_TRUE(status_is(*report, "NotConfirmed")) << report->dump();
        EXPECT_EQ(report->value("command", Json()), "direct_buy");
        ++logins;
        ASSERT_TRUE(broker.wait_until([&](const auto& f) { return testing::count_of<connect::Login>(f) == logins; }, 30s))
            << output();
        ASSERT_TRUE(logged_in()) << output();
        // The new login's list is the truth about the order.
        auto listed = await_event("positions_batch_update", [&](const Json& p) {
            return p.value("position_count", 0) == (c.executed ? 2 : 1);
        });
        ASSERT_TRUE(listed) << output();
    }
    EXPECT_EQ(testing::count_of<connect::TcpPlaceOrder>(broker.received()), 2u) << "no order is sent twice";
    const auto book = broker.book();
    ASSERT_EQ(book.orders_read().size(), 1u);
    EXPECT_EQ(std::get<connect::TcpPlaceOrder>(book.orders_read()[0].message).quantity, 0.75);
}

// The broker closes its socket right after reading the login (a restart at
// that moment): the page is told, and the login is tried again after the
// back-off, not given up as refused credentials.
TEST_F(BrokerSession, ALoginCutShortIsRetriedAfterTheBackOff) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    broker.set_login_reply(testing::LoginReply::Close);
    broker.start();
    auto reply = client_->invoke("rust_tcp_switch_provider", tcp_switch(broker));
    ASSERT_TRUE(reply && reply->contains("result")) << dump(reply) << output();
    auto told = await_event("connection_error");
    ASSERT_TRUE(told) << output();
    EXPECT_EQ(*told, "Connection closed by the broker before the login was answered");
    broker.set_login_reply(testing::LoginReply::Accept);
    ASSERT_TRUE(logged_in()) << output();
    EXPECT_GE(testing::count_of<connect::Login>(broker.received()), 2u);
    const auto out = output();
    EXPECT_NE(out.find("⏰ TCP: Waiting 1s before next connection attempt"), std::string::npos) << out;
    EXPECT_EQ(out.find("Retry loop ended"), std::string::npos) << out;
    EXPECT_EQ(out.find("Authentication failed"), std::string::npos) << out;
}

// Each login's history snapshot reaches the page with should_clear, so a
// reconnect does not list every closed position again.
TEST_F(BrokerSession, EachLoginsHistorySnapshotClearsThePagesRows) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    open_account(broker);
    broker.with_book([](testing::BrokerBook& book) {
        book.account(31).closed.push_back(connect::ClosedPosition{4001, 31, "EURUSD", connect::WireSide::Long, 1, 1.0, 1.1, 0.1});
        return std::vector<connect::BinaryMessage>{};
    });
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(broker));
    for (int login = 1; login <= 2; ++login) {
        SCOPED_TRACE(login);
        auto history = await_event("history_update");
        ASSERT_TRUE(history) << output();
        EXPECT_EQ(history->value("should_clear", Json()), true) << history->dump();
        EXPECT_EQ((*history)["closed_positions"].size(), 1u);
        if (login == 1) broker.close_connection();
    }
}

// Order fields the broker must never see are refused before sending, with
// a text that says what is wrong; no order frame reaches the broker.
TEST_F(BrokerSession, OrderFieldsAreCheckedBeforeAnythingIsSent) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    open_account(broker);
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(broker));
    const Json market = {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 1}};
    const Json limit = {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "limit"}, {"quantity", 1}, {"price", 1.05}};
    const Json modify_sl = {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "modify_sl"}, {"quantity", 0},
                            {"modify_target", "position"}, {"position_id", 5001}};
    auto with = [](Json params, const Json& changes) {
        params.update(changes);
        return params;
    };
    const struct {
        const char* name;
        Json params;
        std::string error;
    } cases[] = {
        {"NegativeQuantity", with(market, {{"quantity", -5}}),
         "Invalid quantity -5: it must be a positive, finite number below 1e15"},
        {"ZeroQuantity", with(market, {{"quantity", 0}}),
         "Invalid quantity 0: it must be a positive, finite number below 1e15"},
        {"HugeQuantity", with(market, {{"quantity", 1e308}}),
         "Invalid quantity 1e+308: it must be a positive, finite number below 1e15"},
        {"NegativePrice", with(limit, {{"price", -1}}),
         "Invalid price -1: it must be a positive, finite number below 1e15"},
        {"ZeroPrice", with(limit, {{"price", 0}}), "Invalid price 0: it must be a positive, finite number below 1e15"},
        {"NegativeStopLoss", with(market, {{"stop_loss", -3}}),
         "Invalid stop_loss -3: it must be a positive, finite number below 1e15"},
        {"HugeTakeProfit", with(market, {{"take_profit", 1e300}}),
         "Invalid take_profit 1e+300: it must be a positive, finite number below 1e15"},
        {"EmptySymbol", with(market, {{"symbol", ""}}), "Invalid symbol: the symbol is empty"},
        {"SymbolWithNul", with(market, {{"symbol", std::string("EUR\0USD", 7)}}),
         "Invalid symbol: it contains control characters"},
        {"StopLossChangeWithoutLevel", modify_sl, "ModifyStopLoss requires new_stop_loss"},
        {"NegativeNewStopLoss", with(modify_sl, {{"new_stop_loss", -1}}),
         "Invalid new_stop_loss -1: it must be a positive, finite number below 1e15"},
        {"TakeProfitChangeWithoutLevel", with(modify_sl, {{"order", "modify_tp"}}),
         "ModifyTakeProfit requires new_take_profit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = order(c.params);
        ASSERT_TRUE(reply) << output();
        EXPECT_EQ(reply->value("error", Json()), c.error) << reply->dump();
    }
    // The same channel still carries a good order, and it alone arrives.
    auto reply = order(with(market, {{"quantity", 2}}));
    ASSERT_TRUE(reply && reply->contains("result")) << dump(reply);
    ASSERT_TRUE(broker.wait_until([](const auto& f) { return testing::count_of<connect::TcpPlaceOrder>(f) == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testing::count_of<connect::TcpPlaceOrder>(broker.received()) +
                  testing::count_of<connect::TcpModifyOrder>(broker.received()),
              1u);
}

// A switch to another account withdraws what the page showed of the first:
// empty order and position lists and each balance "held" false, so the USD
// of the first account is not shown under the second, which holds EUR only.
TEST_F(BrokerSession, AnAccountSwitchWithdrawsThePreviousAccountsBalancesAndLists) {
    ASSERT_TRUE(client_) << output();
    BrokerServer first;
    open_account(first, 31);
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(first));
    auto usd = await_event("balance_update", [](const Json& p) { return p.value("asset", Json()) == "USD"; });
    ASSERT_TRUE(usd) << output();
    EXPECT_EQ(usd->value("total", Json()), 10000.0);

    BrokerServer second;
    second.keep_book(true);
    second.with_book([](testing::BrokerBook& book) {
        book.account(32).balances = {{"EUR", 700}};
        return std::vector<connect::BinaryMessage>{};
    });
    second.start();
    auto reply = client_->invoke(
        "rust_tcp_switch_provider",
        {{"providerId", "zephrel"}, {"tcpAddress", second.address()},
         {"credentials", {{"account_number", "32"}, {"password", "secret"}}}});
    ASSERT_TRUE(reply && reply->contains("result")) << dump(reply) << output();
    for (const char* asset : {"USD", "EUR"}) {
        auto gone = await_event("balance_update", [&](const Json& p) {
            return p.value("asset", Json()) == asset && p.value("held", Json()) == false;
        });
        ASSERT_TRUE(gone) << asset << output();
        EXPECT_FALSE(gone->contains("total")) << gone->dump();
    }
    auto positions = await_event("positions_batch_update", [](const Json& p) { return p.value("position_count", 1) == 0; });
    EXPECT_TRUE(positions) << output();
    auto orders = await_event("orders_batch_update", [](const Json& p) { return p.value("order_count", 1) == 0; });
    EXPECT_TRUE(orders) << output();
    // The second account's own figure follows.
    auto eur = await_event("balance_update", [](const Json& p) {
        return p.value("asset", Json()) == "EUR" && p.value("total", Json()) == 700.0;
    });
    ASSERT_TRUE(eur) << output();
}

}  // namespace
}  // namespace quintavo
