// The FXCM adapter behind a real connection: npm's stock socket.io 4 server
// checks the access token, takes the subscription and emits quotes.
#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/webrequest/webrequest_service.h"
#include "account/connect/websocket/market_data_connection.h"
#include "account/providers/provider_parser.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::providers {
namespace {

using quintavo::wstest::LogCapture;
using quintavo::wstest::PeerProcess;
using quintavo::wstest::ServiceFixture;

// The same string is the access token the peer is started with and the key given to the service.
// The tests also search log lines and event payloads for it, so it has to be a text that would not
// turn up there by chance.
constexpr const char* kToken = "fx-tok-51d0a2e8";

// The FXCM adapter with a web-request client, so that `symbols` are
// subscribed by posts to the feed's /subscribe.
void subscribe_over_http(ServiceFixture& f, std::vector<std::string> symbols) {
    f.service.set_parser(create_provider_parser("fxcm"));
    // This client is what sends the symbols down the HTTP path. The first test leaves it out, and
    // its subscription arrives at the peer as a socket event instead.
    f.service.set_webrequest_service(
        std::make_shared<connect::WebRequestService>(std::make_shared<connect::HttpClient>()));
    f.service.set_symbols(std::move(symbols));
}

// Follows the socket-only path: the subscription goes out as one client event, a price comes back
// as a ticker and a tick as a trade. The access token must not show up in any log line or event.
TEST(FxcmOverSocketIo, SubscribedPricesAndTicksReachTheirEvents) {
    testing::TempHome home;
    LogCapture log;
    ServiceFixture f;
    f.service.set_parser(create_provider_parser("fxcm"));
    f.service.set_symbols({"EURUSD", "GBP/USD", "US30"});
    // The peer has to be running before the market is configured, because the address comes from
    // peer.url.
    PeerProcess peer("socketio_peer.js", {"--token", kToken});
    f.configure_market(peer.url("ws", "/socket.io/"), "fxcm", kToken);
    // The connection runs alongside the test body, which meanwhile drives the peer and collects
    // the result through attempt.wait() at the end.
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));

    // An assertion rather than an expectation, since the next line takes element 0 of the list.
    ASSERT_TRUE(peer.wait_for("client_event"));
    const auto subscribe = peer.events("client_event")[0];
    EXPECT_EQ(subscribe["name"], "subscribe");
    // EURUSD is rewritten to the feed's slash form, GBP/USD already has it, and US30 has no
    // currency pair to split, so it goes out as it is.
    EXPECT_EQ(subscribe["values"], Json::parse(R"([{"pairs":["EUR/USD","GBP/USD","US30"],"type":["price","tick"]}])"));

    // The mid is (1.25 + 1.5) / 2 = 1.375, which binary floating point holds exactly, so plain
    // equality works below. The +01:00 offset turns 03:04:05.678 into 02:04:05.678 UTC, or
    // 1704161045678 ms.
    peer.command({{"cmd", "emit"},
                  {"name", "price"},
                  {"data", Json::parse(R"({"Symbol":"EUR/USD","Bid":1.25,"Ask":1.5,"Time":"2024-01-02T03:04:05.678+01:00"})")}});
    peer.command({{"cmd", "emit"},
                  {"name", "tick"},
                  {"data", Json::parse(R"({"Symbol":"GBP/USD","Price":1.27,"Volume":3,"Time":"2024-01-02T02:04:05Z"})")}});
    ASSERT_TRUE(wstest::eventually([&] { return !f.sink->named("normalized_ticker").empty(); }));
    ASSERT_TRUE(wstest::eventually([&] { return !f.sink->named("normalized_trade").empty(); }));
    const auto ticker = f.sink->named("normalized_ticker")[0].payload;
    EXPECT_EQ(ticker["symbol"], "EURUSD");
    EXPECT_EQ(ticker["price"], 1.375);
    EXPECT_EQ(ticker["market_type"], "Forex");
    EXPECT_EQ(ticker["timestamp"], 1704161045678u);
    const auto trade = f.sink->named("normalized_trade")[0].payload;
    EXPECT_EQ(trade["symbol"], "GBPUSD");
    EXPECT_EQ(trade["quantity"], 3);
    // The adapter can read a price event as a book ticker too, so this pins that only one of the
    // two forms is sent. It is checked after the later tick has come through, when the price has
    // already been handled.
    EXPECT_TRUE(f.sink->named("normalized_book_ticker").empty()) << "a price event is a ticker on this path";

    // Dropping the connection ends the attempt. The token search comes after that, so it also
    // covers what was logged while closing.
    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const auto& e : f.sink->events()) EXPECT_EQ(e.payload.dump().find(kToken), std::string::npos) << e.name;
}

// FXCM's REST API: subscriptions are form posts to /subscribe whose bearer
// token is the socket id followed by the access token, and each price is an
// event named after the symbol carrying a JSON text.
TEST(FxcmOverSocketIo, RestApiSubscriptionsAndSymbolEventsWithAJsonText) {
    testing::TempHome home;
    LogCapture log;
    ServiceFixture f;
    subscribe_over_http(f, {"EURUSD", "USDJPY"});
    PeerProcess peer("socketio_peer.js", {"--token", kToken});
    f.configure_market(peer.url("ws", "/socket.io/"), "fxcm", kToken);
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));

    // Two symbols mean two posts, one per pair, where the socket path names all pairs in a single
    // event.
    ASSERT_TRUE(wstest::eventually([&] { return peer.events("http_subscribe").size() == 2; }));
    const auto posts = peer.events("http_subscribe");
    EXPECT_EQ(posts[0]["pairs"], Json::parse(R"(["EUR/USD"])"));
    EXPECT_EQ(posts[1]["pairs"], Json::parse(R"(["USD/JPY"])"));
    for (const auto& post : posts) {
        EXPECT_EQ(post["authorized"], true) << post.dump();
        EXPECT_EQ(post["content_type"], "application/x-www-form-urlencoded");
    }
    // The slash is percent-encoded in the form body. Waiting for the second pair's line is enough,
    // since the posts go out in symbol order and the first line is there by then.
    ASSERT_TRUE(log.wait_for("📡 ✅ Subscribed via HTTP: pairs=USD%2FJPY"));
    EXPECT_TRUE(log.contains("📡 ✅ Subscribed via HTTP: pairs=EUR%2FUSD"));
    // Each answer carries its pair's current quote (the peer's Rates are
    // [1, 2, 3, 0.5]): a quiet pair shows it before its next tick.
    ASSERT_TRUE(wstest::eventually([&] { return f.sink->named("normalized_ticker").size() == 2; }));
    // The index ties each ticker to the order of the posts: EURUSD's answer must be published
    // before USDJPY's.
    for (const auto& [index, symbol] : {std::pair{0, "EURUSD"}, std::pair{1, "USDJPY"}}) {
        const auto quoted = f.sink->named("normalized_ticker")[static_cast<std::size_t>(index)].payload;
        EXPECT_EQ(quoted["symbol"], symbol);
        EXPECT_EQ(quoted["bid_price"], 1.0);
        EXPECT_EQ(quoted["ask_price"], 2.0);
        EXPECT_EQ(quoted["high_price"], 3.0);
        EXPECT_EQ(quoted["low_price"], 0.5);
    }

    // The data is passed as a string, not through Json::parse, so the event's argument is a JSON
    // text that the adapter has to parse a second time.
    peer.command({{"cmd", "emit"},
                  {"name", "EUR/USD"},
                  {"data", R"({"Updated":1504267787000,"Rates":[1.18909,1.18922,1.19047,1.18674],"Symbol":"EUR/USD"})"}});
    // The two quotes from the subscription answers are already in the list, so the emitted update
    // is the third ticker, at index 2.
    ASSERT_TRUE(wstest::eventually([&] { return f.sink->named("normalized_ticker").size() == 3; }));
    const auto ticker = f.sink->named("normalized_ticker")[2].payload;
    EXPECT_EQ(ticker["symbol"], "EURUSD");
    EXPECT_EQ(ticker["bid_price"], 1.18909);
    EXPECT_EQ(ticker["ask_price"], 1.18922);
    EXPECT_EQ(ticker["high_price"], 1.19047);
    EXPECT_EQ(ticker["low_price"], 1.18674);
    EXPECT_DOUBLE_EQ(ticker["price"].get<double>(), (1.18909 + 1.18922) * 0.5);
    EXPECT_EQ(ticker["timestamp"], 1504267787000u);
    EXPECT_EQ(ticker["market_type"], "Forex");

    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// The page is told "subscribed" once every /subscribe post is accepted; a
// post the service does not execute is told instead, naming its symbol.
TEST(FxcmOverSocketIo, APostNotAcceptedIsToldInsteadOfSubscribed) {
    struct Case {
        std::vector<std::string> peer_args;
        const char* error;  // none: "subscribed"
    };
    const Case cases[] = {
        {{}, nullptr},
        {{"--refuse-pair", "USD/JPY"}, "Subscription refused for USDJPY: Unknown pair: USD/JPY"},
    };
    for (const auto& c : cases) {
        // The accepted case has a null error, which cannot be used as trace text, hence the
        // substitute word.
        SCOPED_TRACE(c.error ? c.error : "accepted");
        testing::TempHome home;
        LogCapture log;
        ServiceFixture f;
        subscribe_over_http(f, {"EURUSD", "USDJPY"});
        auto args = c.peer_args;
        args.insert(args.end(), {"--token", kToken});
        PeerProcess peer("socketio_peer.js", args);
        f.configure_market(peer.url("ws", "/socket.io/"), "fxcm", kToken);
        auto attempt = wstest::start(connect::run_market_data_connection(f.service));

        // Waits for either outcome, so a wrong one fails in the checks below with its content
        // instead of running into the timeout.
        ASSERT_TRUE(wstest::eventually([&] {
            return !f.sink->named("subscription_status").empty() || !f.sink->named("connection_error").empty();
        }));
        const auto statuses = f.sink->named("subscription_status");
        const auto errors = f.sink->named("connection_error");
        if (c.error) {
            ASSERT_EQ(errors.size(), 1u);
            // Only USDJPY is refused, yet that one refusal is enough to hold back the subscribed
            // status for both. The message starts with the symbol as the user gave it and ends
            // with the pair as the feed spells it.
            EXPECT_EQ(errors[0].payload, c.error);
            EXPECT_TRUE(statuses.empty());
        } else {
            EXPECT_TRUE(errors.empty());
            ASSERT_EQ(statuses.size(), 1u);
            EXPECT_EQ(statuses[0].payload.dump(), R"({"provider":"fxcm","status":"subscribed","symbols_count":2})");
        }
        // The peer reports each post on its own line, which may come after the answer.
        EXPECT_TRUE(wstest::eventually([&] { return peer.events("http_subscribe").size() == 2u; }))
            << peer.events("http_subscribe").size();
        // The attempt works on this round's service, so it is brought to an end before the fixture
        // goes out of scope and the next case begins.
        peer.command({{"cmd", "drop"}});
        EXPECT_TRUE(attempt.wait());
    }
}

}  // namespace
}  // namespace quintavo::providers
