// The Bybit adapter behind the WebSocket service, end to end against a peer
// that checks the signed login like the exchange and streams public and
// private topics.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "account/connect/websocket/connection_supervisor.h"
#include "account/connect/websocket/market_data_connection.h"
#include "account/trademanager/trade_manager.h"
#include "account_test_support.h"
#include "core/async/owned_task.h"
#include "core/async/runtime.h"
#include "core/number_text.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::providers {
namespace {

using namespace std::chrono_literals;
using quintavo::testing::LogCapture;
using wstest::PeerProcess;

// Gives each test a fresh service, event sink, trade managers and log, joined by `f`, which the
// test then points at a peer process it starts itself. Data runs one way: a frame handed to the
// peer goes over a real socket into `f.service`, and its effects are read back from the managers
// in `f.trades`, the page events in `f.sink` or the lines in `log`. Since that path is
// asynchronous, a test first waits for the last effect it expects and only then checks the earlier
// ones. The connection's config has to be set before the connection is started.
class BybitEndToEnd : public ::testing::Test {
protected:
    // The text travels as one string inside the command, so the adapter reads the frame just as
    // the test wrote it, with its field order, line breaks and malformed values intact.
    static void send(PeerProcess& peer, std::string_view text) {
        peer.command({{"cmd", "send"}, {"text", std::string(text)}});
    }

    // A market-data connection to the peer with `symbols` subscribed.
    async::OwnedTask connect_market(PeerProcess& peer, std::vector<std::string> symbols) {
        // The steps depend on each other: the config is in place before the connection starts, and
        // symbols are set only once the service reports Connected, so the subscription frames come
        // from the explicit `bulk_subscribe` call and not from the connect itself. The checks are
        // EXPECT because the ASSERT macros return without a value, which a function returning a
        // task cannot do; a failure here is recorded and the test goes on.
        f.service.set_market_config(connect::MarketDataConfig{"bybit", peer.url("ws", "/v5/public/linear"), std::nullopt});
        auto attempt = async::OwnedTask::spawn(discard(connect::run_market_data_connection(f.service)));
        EXPECT_TRUE(peer.wait_for("connection"));
        EXPECT_TRUE(wstest::eventually(
            [&] { return f.service.status().connection_state == connect::ConnectionState::Connected; }));
        // Each symbol has three topics (ticker, trades, book), and each kind is sent in frames of
        // at most ten topics, so this is three times the symbol count divided by ten, rounded up.
        // One symbol gives 3 * (10 / 10) = 3 frames, twelve give 3 * (21 / 10) = 6. It is worked
        // out here because the next line moves `symbols` away.
        const std::size_t frames = 3 * ((symbols.size() + 9) / 10);
        f.service.set_symbols(std::move(symbols));
        auto subscribed = async::block_on(async::runtime(), f.service.bulk_subscribe());
        EXPECT_TRUE(subscribed) << subscribed.error();
        // Waits for one answer line per frame, accepted or refused: the text is only the part both
        // kinds of line share. A test with a refused topic therefore gets past this point too,
        // with fewer "successful" lines than frames.
        EXPECT_TRUE(log.wait_for("Bybit subscription", frames));
        return attempt;
    }

    // Turns a connection task with a result into one without, the form `OwnedTask::spawn` is given
    // here. The task is taken by value so that the coroutine's own frame keeps it alive until it
    // has finished; a reference could outlive the caller's temporary.
    static async::Task<void> discard(async::Task<tl::expected<void, std::string>> task) { (void)co_await std::move(task); }

    // The payloads of `event` for `symbol`, in order.
    std::vector<Json> payloads(std::string_view event, std::string_view symbol) const {
        // Fits only events whose payload is an object with a "symbol", such as the normalized
        // market records. The payload of a "connection_error" is a plain string and cannot be
        // indexed by key.
        std::vector<Json> out;
        for (const auto& e : f.sink->named(event))
            if (e.payload["symbol"] == symbol) out.push_back(e.payload);
        return out;
    }

    // The one symbol that gets a chart loader. Tests on other symbols receive an empty loader
    // list, so their trades leave `chart` untouched.
    static constexpr std::string_view kChartSymbol = "CHARTUSDT";
    // The prices a chart loader of the symbol would be handed, in order.
    std::shared_ptr<testing::RecordingLoader> chart = std::make_shared<testing::RecordingLoader>();

    // Members are built in this order and destroyed in reverse, so `f` starts after the temporary
    // home, the log capture and `chart` exist and is gone before them. The lambda handed to `f`
    // reads `chart` through `this`, so `chart` has to stay declared above `f`.
    testing::TempHome home;
    LogCapture log;
    wstest::AdapterFixture f{"bybit", 20ms, [this](std::string_view symbol) {
                                 return symbol == kChartSymbol ? data::ChartLoaderList{chart} : data::ChartLoaderList{};
                             }};
};

// Seeds one order and one position, logs on, then sends one frame for each of the four private
// topics and checks what each manager holds afterwards.
TEST_F(BybitEndToEnd, TheLoginPassesTheExchangesCheckAndPrivateTopicsReachTheLiveManagers) {
    ASSERT_EQ(f.service.parser()->name(), "bybit");
    // Only the id and symbol are filled in, so the status, filled quantity and timestamp checked
    // later can have come only from the order frame.
    trademanager::Order order;
    order.order_id = "o1";
    order.instrument.symbol = "BTCUSDT";
    f.trades->replace_orders({order});
    trademanager::Position position;
    // The position frame names just its symbol, while the manager is asked for "BTCUSDT_bybit".
    // The seeded id has to have this symbol-and-provider form for the report to find the position.
    position.position_id = "BTCUSDT_bybit";
    position.instrument.symbol = "BTCUSDT";
    f.trades->replace_positions({position});

    PeerProcess peer("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
    f.service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws", "/v5/private"), "KEY1", "SECRET-1", ""});
    auto attempt = wstest::start(connect::run_trading_connection(f.service));
    ASSERT_TRUE(peer.wait_for("subscribe", 4));
    auto auth = peer.events("auth");
    // Exactly one login: with both clocks in step the first is accepted and no second attempt for
    // a corrected time is made.
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["valid"], true) << auth[0].dump();
    std::vector<Json> topics;
    for (const auto& s : peer.events("subscribe")) topics.push_back(s["topics"]);
    // Each private topic goes out in a subscription frame of its own, in this fixed order, so the
    // refusal of one does not take the others with it.
    EXPECT_EQ(topics, (std::vector<Json>{Json::array({"wallet"}), Json::array({"position"}), Json::array({"order"}),
                                         Json::array({"execution"})}));
    // The first message the peer received is the login. It may carry the key and a signature made
    // with the secret, but not the secret itself.
    EXPECT_EQ(peer.events("message").front()["text"].get<std::string>().find("SECRET-1"), std::string::npos);

    // The order entry has no time of its own, so the frame's "creationTime" ending in 100 is what
    // the order's timestamp is checked against below.
    send(peer, R"({"topic":"order","id":"1","creationTime":1700000000100,"data":[{"orderId":"o1","symbol":"BTCUSDT",
        "side":"Buy","orderType":"Limit","orderStatus":"PartiallyFilled","qty":"2","cumExecQty":"1","avgPrice":"100.5",
        "cumExecFee":"0.1"}]})");
    send(peer, R"({"topic":"wallet","creationTime":1700000000200,"data":[{"accountType":"UNIFIED","coin":[
        {"coin":"USDT","walletBalance":"1000","availableToWithdraw":"750"}]}]})");
    send(peer, R"({"topic":"position","creationTime":1700000000300,"data":[{"symbol":"BTCUSDT","size":"1",
        "markPrice":"101","unrealisedPnl":"0.5","curRealisedPnl":"0","positionIM":"10"}]})");
    // Sent last on purpose: frames of one socket are handled in the order sent, so once this one's
    // event is out, the order, wallet and position frames have been dealt with as well.
    send(peer, R"({"topic":"execution","creationTime":1700000000400,"data":[{"execId":"e1","orderId":"o1",
        "symbol":"BTCUSDT","side":"Buy","execQty":"1","execPrice":"100.5","execFee":"0.1","execType":"Trade",
        "execTime":"1700000000350"}]})");
    // The trade is held before its event goes out: wait for the event.
    ASSERT_TRUE(wstest::eventually([&] { return !f.sink->named("trade_update").empty(); }));

    // The lookups are dereferenced without a check, which relies on the order and position seeded
    // above and on the balance and trade the frames have just made.
    auto updated = *f.trades->live_orders->order("o1");
    EXPECT_EQ(updated.status, trademanager::OrderStatus::PartiallyFilled);
    EXPECT_EQ(updated.filled_quantity, 1);
    EXPECT_EQ(updated.timestamp, 1700000000100u);
    auto balance = *f.trades->live_balances->balance("USDT");
    EXPECT_EQ(balance.total, 1000);
    // The frame gives no locked amount that would serve here; it is the wallet balance less what
    // can be withdrawn, 1000 - 750 = 250.
    EXPECT_EQ(balance.locked, 250);
    auto valued = *f.trades->live_positions->position("BTCUSDT_bybit");
    EXPECT_EQ(valued.current_price, 101);
    EXPECT_EQ(valued.unrealized_pnl, 0.5);
    // Of the two times in the execution frame the trade keeps the execution's own "execTime",
    // ending in 350, and not the frame's "creationTime", ending in 400.
    EXPECT_EQ(f.trades->live_trades->trade("e1")->timestamp, 1700000000350u);
    EXPECT_EQ(f.sink->named("balance_update").size(), 1u);
    EXPECT_EQ(f.sink->named("position_update").size(), 1u);
    EXPECT_EQ(f.sink->named("trade_update").size(), 1u);
    // Looks through everything logged during the whole exchange, login included, for the secret.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("SECRET-1"), std::string::npos) << line;

    peer.command({{"cmd", "close"}});
    // The outer value says that the attempt ended, the inner one how. A refused login also ends
    // its attempt, so the outer value alone does not prove a clean close.
    auto result = attempt.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

// A desktop clock 15 s slow: every login's expiry lies in the server's past.
// The refusal makes the connection ask the server's time (the private
// pong carries it) and log on again with its clock: accepted, subscribed,
// and the page told no refusal.
TEST_F(BybitEndToEnd, ASlowClockIsCorrectedFromTheServersTimeAndTheLoginPasses) {
    // The offset moves the peer's clock 15 s ahead instead of touching the local one, which to the
    // login's expiry is the same as a slow desktop.
    PeerProcess peer("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1", "--server-offset", "15000"});
    f.service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws", "/v5/private"), "KEY1", "SECRET-1", ""});
    auto attempt = wstest::start(connect::run_trading_connection(f.service));
    ASSERT_TRUE(peer.wait_for("subscribe", 4)) << "logged on and subscribed";
    const auto logins = peer.events("auth");
    // Two logins and no more: the first is refused for its time, the second is signed with the
    // corrected clock and passes.
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0]["valid"], false);
    EXPECT_EQ(logins[1]["valid"], true) << logins[1].dump();
    EXPECT_TRUE(log.contains("🔑 ⏱️ Logon refused for its time - asking the server's clock"));
    EXPECT_TRUE(f.sink->named("connection_error").empty());
    // The offset is positive when the server is ahead. It is measured over a real round trip, so
    // the check allows one second either side of the 15000 ms the peer was given.
    EXPECT_GT(f.service.clock_offset(), std::chrono::milliseconds(14000));
    EXPECT_LT(f.service.clock_offset(), std::chrono::milliseconds(16000));
    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

// The order topic is the only word of the account's orders: an order not
// held is made from its report and held while it lives; the statuses the
// service means as finished ("PartiallyFilledCanceled", "Deactivated")
// remove it; an execution delivered twice counts once.
TEST_F(BybitEndToEnd, OrderReportsMakeTheOrdersAndFinishedOnesLeaveAndExecutionsCountOnce) {
    PeerProcess peer("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
    f.service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws", "/v5/private"), "KEY1", "SECRET-1", ""});
    auto attempt = wstest::start(connect::run_trading_connection(f.service));
    ASSERT_TRUE(peer.wait_for("subscribe", 4));
    // Doubled braces are fmt's way of writing a literal brace. The id also goes into the link id,
    // so order "c" must come back with the client id "link-c". All reports share one
    // "creationTime", so the later state of an order has to win by arriving later, not by a newer
    // time.
    auto order_frame = [](const char* id, const char* status, const char* filled) {
        return fmt::format(R"({{"topic":"order","id":"x","creationTime":1700000000100,"data":[{{"orderId":"{}",)"
                           R"("orderLinkId":"link-{}","symbol":"BTCUSDT","side":"Sell","orderType":"Limit",)"
                           R"("orderStatus":"{}","qty":"2","price":"101.5","cumExecQty":"{}","avgPrice":"101.5",)"
                           R"("cumExecFee":"0"}}]}})",
                           id, id, status, filled);
    };
    const char* execution = R"({"topic":"execution","creationTime":1700000000400,"data":[{"execId":"e1",)"
                            R"("orderId":"a","symbol":"BTCUSDT","side":"Sell","execQty":"1","execPrice":"101.5",)"
                            R"("execFee":"0.1","execType":"Trade","execTime":"1700000000350"}]})";
    // Nothing is seeded here, so each order's first report has to create it. Order "a" then ends
    // partly filled, "b" ends without triggering, and "c" is filled in part but stays alive.
    send(peer, order_frame("a", "New", "0"));
    send(peer, order_frame("b", "Untriggered", "0"));
    send(peer, order_frame("c", "New", "0"));
    send(peer, execution);
    send(peer, order_frame("a", "PartiallyFilledCanceled", "1"));
    send(peer, order_frame("b", "Deactivated", "0"));
    send(peer, order_frame("c", "PartiallyFilled", "1"));
    send(peer, execution);  // delivered again
    // Six order reports give six updates. The two executions between and after them add none,
    // which the full list compared further down confirms.
    ASSERT_TRUE(wstest::eventually([&] { return f.sink->named("order_update").size() == 6; }));
    ASSERT_TRUE(log.wait_for("🔄 Execution e1 already counted"));

    EXPECT_FALSE(f.trades->live_orders->order("a")) << "the rest cancelled: finished";
    EXPECT_FALSE(f.trades->live_orders->order("b")) << "a conditional order deactivated: finished";
    const auto held = f.trades->live_orders->order("c");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, trademanager::OrderStatus::PartiallyFilled);
    EXPECT_EQ(held->client_order_id, "link-c");
    // The exchange's "Sell" is held as `Side::Short`.
    EXPECT_EQ(held->side, trademanager::Side::Short);
    EXPECT_EQ(held->quantity, 2);
    EXPECT_EQ(held->filled_quantity, 1);
    // The ids listed under the symbol must lose the finished orders too, not only the lookup by
    // order id.
    EXPECT_EQ(f.trades->live_orders->order_ids("BTCUSDT"), std::vector<std::string>{"c"});
    const auto updates = f.sink->named("order_update");
    std::vector<std::string> statuses;
    for (const auto& u : updates) statuses.push_back(u.payload["order_id"].get<std::string>() + " " + u.payload["status"].get<std::string>());
    // The page sees the service's statuses folded into fewer: "Untriggered" is told as New, and
    // both "PartiallyFilledCanceled" and "Deactivated" as Canceled. The finished orders still get
    // this last update although they are no longer held.
    EXPECT_EQ(statuses, (std::vector<std::string>{"a New", "b New", "c New", "a Canceled", "b Canceled",
                                                  "c PartiallyFilled"}));
    // This count means something only because the test has waited for the "already counted" line:
    // the repeat leaves no event, so checking earlier could pass before it had even arrived.
    EXPECT_EQ(f.sink->named("trade_update").size(), 1u) << "the execution counted once";
    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

// The exchange's answers to the login and the subscriptions are each
// reported, a refused login with its reason and hint, and it
// reaches the page as "connection_error" and ends the socket.
TEST_F(BybitEndToEnd, LoginAndSubscriptionAnswersAreReported) {
    // The login to try and the log lines it must produce. An accepted login has one line; a
    // refused one has two, the reason and then the hint, and the loop tells the cases apart by
    // that number.
    struct Case {
        const char* key;
        const char* secret;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"KEY1", "SECRET-1", {"🔑 ✅ Bybit authentication successful"}},
        {"KEY1", "other",
         {"🔑 ❌ Bybit authentication failed: Error sign, please check your signature generation algorithm.",
          "💡 Check your API secret and signature generation"}},
        {"KEY2", "SECRET-1",
         {"🔑 ❌ Bybit authentication failed: API key is invalid.",
          "💡 Check your Bybit testnet API key - make sure it's from https://testnet.bybit.com"}},
    };
    for (const auto& c : cases) {
        log.clear();
        // The peer knows only KEY1 with SECRET-1, so the second case fails on its signature and
        // the third on its key.
        PeerProcess peer("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
        f.service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws", "/v5/private"), c.key, c.secret, ""});
        // The sink lives through all the cases and its events pile up, so each case compares
        // against the count it started with.
        const auto errors_before = f.sink->named("connection_error").size();
        auto attempt = wstest::start(connect::run_trading_connection(f.service));
        const bool refused = c.lines.size() > 1;
        if (refused) {
            auto ended = attempt.wait();
            ASSERT_TRUE(ended) << "a refused login ends the socket";
            ASSERT_EQ(f.sink->named("connection_error").size(), errors_before + 1);
            // The page's text is built from the log line by taking what follows its first ": ", so
            // "... authentication failed: API key is invalid." becomes "Logon refused: API key is
            // invalid."
            EXPECT_EQ(f.sink->named("connection_error").back().payload,
                      "Logon refused: " + c.lines[0].substr(c.lines[0].find(": ") + 2));
        } else {
            // Four successes, one for each private topic. Waiting for them also makes sure the
            // login's own line has been logged before it is looked for.
            ASSERT_TRUE(log.wait_for("📡 ✅ Bybit subscription successful", 4)) << c.secret;
        }
        for (const auto& line : c.lines) EXPECT_TRUE(log.has_line(line)) << line;
        EXPECT_EQ(log.count("🔑 ❌ Full response: "), refused ? 1u : 0u);
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("SECRET-1"), std::string::npos) << line;
        // All cases share one service, so both flags are put back; otherwise a refused login's
        // outcome would carry over into the next case.
        f.service.set_should_reconnect(true);
        f.service.set_auth_failed(false);
        // A refused login has already ended its socket and its attempt has been waited for, so
        // there is nothing left to close.
        if (refused) continue;
        peer.command({{"cmd", "close"}});
        EXPECT_TRUE(attempt.wait());
    }
}

// The market socket's subscriptions each carry their own "req_id", which
// the answers echo: the page is told "subscribed" once every frame is accepted;
// a refusal, whether it names a topic or not ("Params Error"), reaches it
// as "connection_error" naming the symbols instead, and leaves the socket open.
TEST_F(BybitEndToEnd, PublicSubscriptionsAreToldAsSubscribedOnlyOnceAccepted) {
    struct Case {
        std::vector<std::string> peer_args;
        Json refuse;  // a "refuse" command, or null
        const char* error;  // the page's "connection_error", or none: "subscribed"
        std::size_t accepted_frames;
    };
    // Two symbols make three frames, one for each kind of topic. Refusing a single topic costs its
    // whole frame, which leaves two accepted and puts both symbols in the error although only one
    // topic was at fault.
    const Case cases[] = {
        {{}, nullptr, nullptr, 3},
        // The service drops the whole request: BTCUSDT's ticker is refused with it.
        {{"--refuse", "tickers.NOPE"}, nullptr, "Subscription refused for BTCUSDT, NOPE: Invalid symbol :[tickers.NOPE]",
         2},
        {{},
         {{"cmd", "refuse"}, {"topic", "publicTrade.BTCUSDT"}, {"text", "Params Error"}},
         "Subscription refused for BTCUSDT, NOPE: Params Error",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "accepted");
        log.clear();
        f.service.set_symbols({});  // subscribed below, once connected
        const auto errors0 = f.sink->named("connection_error").size();
        const auto statuses0 = f.sink->named("subscription_status").size();
        PeerProcess peer("bybit_peer.js", c.peer_args);
        // The peer has to know of the refusal before the subscriptions arrive. Waiting for its
        // "refusing" event rules out a subscription that overtakes the command.
        if (!c.refuse.is_null()) {
            peer.command(c.refuse);
            ASSERT_TRUE(peer.wait_for("refusing"));
        }
        auto attempt = connect_market(peer, {"BTCUSDT", "NOPE"});
        std::set<std::string> ids;
        for (const auto& message : peer.events("message")) {
            // A frame without "req_id" yields the empty default here and fails the prefix check.
            const auto id = parse_json(message["text"].get<std::string>())->value("req_id", "");
            EXPECT_TRUE(id.starts_with("market-")) << message;
            ids.insert(id);
        }
        // The set drops repeats, so it is as large as the list of messages only if no id was used
        // twice.
        EXPECT_EQ(ids.size(), peer.events("message").size()) << "each request its own id";
        EXPECT_EQ(log.count("📡 ✅ Bybit subscription successful"), c.accepted_frames);
        const auto errors = f.sink->named("connection_error");
        const auto statuses = f.sink->named("subscription_status");
        if (c.error) {
            ASSERT_EQ(errors.size(), errors0 + 1);
            EXPECT_EQ(errors.back().payload, c.error);
            EXPECT_EQ(statuses.size(), statuses0) << "no \"subscribed\" for a refused subscription";
        } else {
            EXPECT_EQ(errors.size(), errors0);
            ASSERT_EQ(statuses.size(), statuses0 + 1);
            // The count is of symbols, not of topics or frames: two symbols with six topics
            // between them are told as 2.
            EXPECT_EQ(statuses.back().payload.dump(), R"({"provider":"bybit","status":"subscribed","symbols_count":2})");
        }
        EXPECT_EQ(peer.events("close").size(), 0u) << "the symbols' refusal leaves the socket open";
        EXPECT_FALSE(log.contains("Account data NOT processed"));
        EXPECT_FALSE(log.contains("TradeManager is NOT available"));
        peer.command({{"cmd", "close"}});
        // `connect_market` drops the connection's result, so the test can only wait for this task
        // to end and has no value to check.
        async::block_on(async::runtime(), attempt.ended());
    }
}

// The private subscriptions go out once the logon is answered, however long
// that takes, each with the account's "req_id"; a refused logon is followed
// by none.
TEST_F(BybitEndToEnd, TheAccountSubscriptionsFollowTheLogonsAnswer) {
    // The answer to the login is held back for 400 ms, so a client that subscribed on a timer or
    // straight after sending the login would be seen subscribing too early.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        std::vector<std::string> args = {"--key", "KEY1", "--secret", "SECRET-1", "--auth-delay", "400"};
        if (refused) args.insert(args.end(), {"--auth-refusal", "Params Error"});
        PeerProcess peer("bybit_peer.js", args);
        f.service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws", "/v5/private"), "KEY1", "SECRET-1", ""});
        auto attempt = wstest::start(connect::run_trading_connection(f.service));
        if (refused) {
            EXPECT_TRUE(attempt.wait()) << "a refused logon ends the socket";
            // Checked only after the attempt has ended, when no late subscription can follow.
            EXPECT_TRUE(peer.events("subscribe").empty());
            continue;
        }
        ASSERT_TRUE(peer.wait_for("subscribe", 4));
        std::vector<std::string> order;
        // The peer's events are cut down to the two kinds whose order matters; connection and
        // message events lie between them and would blur the comparison.
        for (const auto& event : peer.events()) {
            const std::string name = event.value("event", "");
            if (name == "auth_answered" || name == "subscribe") order.push_back(name);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"auth_answered", "subscribe", "subscribe", "subscribe", "subscribe"}));
        for (const auto& message : peer.events("message")) {
            const auto frame = parse_json(message["text"].get<std::string>());
            // The messages include the login, which has another "op", so only subscription frames
            // are held to the "account" id.
            if (frame->value("op", "") == "subscribe") EXPECT_EQ(frame->value("req_id", ""), "account") << message;
        }
        peer.command({{"cmd", "close"}});
        EXPECT_TRUE(attempt.wait());
    }
}

// Refusals on the private stream under the supervisor: one retrying can mend
// ("Params Error", a private subscription "Request not authorized") goes to
// the page, ends the socket and is tried again with the back-off; a wrong
// signature or key stops the retries, told as the account's refusal while the
// application's status (the market data's) stays as it was.
TEST_F(BybitEndToEnd, RefusalsEndTheSocketAndAreRetriedUnlessRetryingCannotMendThem) {
    // One refusal and whether the supervisor should try again after it. It comes either from the
    // peer's arguments, for the login, or from a "refuse" command, for a subscription.
    struct Case {
        std::vector<std::string> peer_args;
        Json refuse;  // a "refuse" command, or null
        const char* reason;
        bool retried;
    };
    const Case cases[] = {
        {{"--auth-refusal", "Params Error"}, nullptr, "Logon refused: Params Error", true},
        {{},
         {{"cmd", "refuse"}, {"topic", "wallet"}, {"text", "Request not authorized"}},
         "Account subscription refused: Request not authorized",
         true},
        {{"--auth-refusal", "Error sign, please check your signature generation algorithm."}, nullptr,
         "Logon refused: Error sign, please check your signature generation algorithm.", false},
        {{"--auth-refusal", "API key is invalid."}, nullptr, "Logon refused: API key is invalid.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        log.clear();
        const auto errors0 = f.sink->named("connection_error").size();
        // Returns only this case's errors by skipping the `errors0` events earlier cases left in
        // the shared sink. It reads the sink anew on each call, so it can be polled.
        auto errors = [&] {
            auto all = f.sink->named("connection_error");
            return std::vector<testing::RecordedEvent>(all.begin() + static_cast<long>(errors0), all.end());
        };
        // The cases that stop the retries leave their mark on the shared service, so each case
        // starts with reconnecting allowed and no refused login on record.
        f.service.set_should_reconnect(true);
        f.service.set_auth_failed(false);
        f.flag->set(true);  // the market data streams
        const auto statuses0 = f.sink->named("global_connection_status").size();
        auto args = c.peer_args;
        args.insert(args.end(), {"--key", "KEY1", "--secret", "SECRET-1"});
        PeerProcess peer("bybit_peer.js", args);
        if (!c.refuse.is_null()) {
            peer.command(c.refuse);
            ASSERT_TRUE(peer.wait_for("refusing"));
        }
        f.service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws", "/v5/private"), "KEY1", "SECRET-1", ""});
        // Unlike the tests that run a single connection, this one runs the loop around it, since
        // the retry and the decision to stop are made there.
        auto supervisor = async::OwnedTask::spawn(connect::run_connection_loop(f.service, "trading"));
        if (c.retried) {
            // A third connection means two refusals have each been followed by another try, so the
            // retry does not stop after the first.
            ASSERT_TRUE(peer.wait_for("connection", 3)) << "tried again after each refusal";
            ASSERT_TRUE(wstest::eventually([&] { return errors().size() >= 2; }));
            EXPECT_FALSE(log.contains("🛑 Stopping trading connection attempts"));
            // Ends the retries before the drop below; otherwise the loop would dial the peer again
            // while the case is being taken down.
            f.service.set_should_reconnect(false);
        } else {
            ASSERT_TRUE(log.wait_for("🛑 Stopping trading connection attempts - refused by the service: "));
            // The loop has to finish by itself here. Only after that is a connection count of one
            // final, as no later retry can add to it.
            async::block_on(async::runtime(), supervisor.ended());
            EXPECT_EQ(peer.events("connection").size(), 1u) << "no retry";
            EXPECT_EQ(log.count("🛑 Stopping trading connection attempts - refused by the service: "), 1u);
            // The application's status is the market data's: prices that
            // stream beside a refused account still read as connected.
            EXPECT_TRUE(f.sink->named("global_connection_status").size() == statuses0)
                << "the account's refusal is told as its own, not as the application's status";
            EXPECT_TRUE(f.flag->get());
        }
        ASSERT_FALSE(errors().empty());
        EXPECT_EQ(errors().front().payload, c.reason);
        peer.command({{"cmd", "drop"}});
        // Joined and not merely aborted, because the next pass uses the same service and this
        // pass's peer is destroyed at the end of the loop body. A retried case may still be
        // waiting out its back-off at this point.
        async::block_on(async::runtime(), supervisor.abort_and_join());
    }
}

// Bybit drops a socket that hears neither pings nor data for 10 minutes:
// both sockets send {"op":"ping"} every 20 s (here 20 x 10 ms) and take
// either form of the answer without a line.
TEST_F(BybitEndToEnd, BothSocketsSendTheHeartbeatAndTakeItsAnswersQuietly) {
    // The timings are read, changed in one field and written back, so the others stay as the
    // fixture set them. This comes before either connection starts, so both run with the short
    // unit: 20 units of 10 ms make a ping every 200 ms.
    auto timings = f.service.timings();
    timings.heartbeat_unit = 10ms;
    f.service.set_timings(timings);
    PeerProcess market_peer("bybit_peer.js", {});
    PeerProcess trading_peer("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
    auto market = connect_market(market_peer, {"BTCUSDT"});
    f.service.set_trading_config(
        connect::TradingConfig{"bybit", trading_peer.url("ws", "/v5/private"), "KEY1", "SECRET-1", ""});
    auto trading = wstest::start(connect::run_trading_connection(f.service));

    // A third ping shows that the heartbeat repeats and that the socket outlived the answers to
    // the first two. At 200 ms apart three take about 0.6 s, well inside the 10 s allowed.
    ASSERT_TRUE(market_peer.wait_for("ping", 3, 10s));
    ASSERT_TRUE(trading_peer.wait_for("ping", 3, 10s));
    for (auto* peer : {&market_peer, &trading_peer})
        for (const auto& ping : peer->events("ping")) EXPECT_EQ(ping["text"], R"({"op":"ping"})");
    // The heartbeat's answers carry no market or account data, so they must neither be logged nor
    // fall through to the handlers that report an unknown or unprocessed message.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("pong"), std::string::npos) << line;
        EXPECT_EQ(line.find("not recognized"), std::string::npos) << line;
        EXPECT_EQ(line.find("NOT processed"), std::string::npos) << line;
    }

    market_peer.command({{"cmd", "close"}});
    trading_peer.command({{"cmd", "close"}});
    async::block_on(async::runtime(), market.ended());
    EXPECT_TRUE(trading.wait());
}

// Spot tickers carry no quote and option tickers name it bidPrice/askPrice;
// a delta's unreadable price is no record, and so is a text the strict
// number reader refuses.
TEST_F(BybitEndToEnd, TickersCarryOnlyTheQuoteTheirFrameHas) {
    PeerProcess peer("bybit_peer.js", {});
    auto attempt = connect_market(peer, {"BTCUSDT", "ETHUSDT", "SOLUSDT"});
    // This snapshot has a last price but no bid or ask under any name, so the record must say null
    // for both and not zero or the last price.
    send(peer, R"({"topic":"tickers.BTCUSDT","ts":1673853746003,"type":"snapshot","cs":2588407389,"data":{
        "symbol":"BTCUSDT","lastPrice":"21109.77","highPrice24h":"21426.99","lowPrice24h":"20575",
        "prevPrice24h":"20704.93","volume24h":"6780.866843","turnover24h":"141946527.22907118",
        "price24hPcnt":"0.0196","usdIndexPrice":"21120.2400136"}})");
    // The option's symbol is not among the three subscribed, so its record has to come from the
    // frame alone. Its quote stands under "bidPrice" and "askPrice" instead of the "bid1Price" and
    // "ask1Price" of the ETHUSDT frame below.
    send(peer, R"({"id":"tickers.BTC-6JAN23-17500-C-2480334983-1672917511074","topic":"tickers.BTC-6JAN23-17500-C",
        "ts":1672917511074,"data":{"symbol":"BTC-6JAN23-17500-C","bidPrice":"16.5","bidSize":"2","bidIv":"0",
        "askPrice":"17","askSize":"5.1","askIv":"0.514","lastPrice":"16.8","highPrice24h":"25","lowPrice24h":"5",
        "markPrice":"7.86976724","indexPrice":"16823.73","volume24h":"26.55","change24h":"-0.33333334"},
        "type":"snapshot"})");
    send(peer, R"({"topic":"tickers.ETHUSDT","type":"snapshot","ts":1673272861686,"cs":1,"data":{"symbol":"ETHUSDT",
        "lastPrice":"1200","prevPrice24h":"1190","bid1Price":"1199.5","bid1Size":"3","ask1Price":"1200.5",
        "ask1Size":"4"}})");
    // The first ETHUSDT record has to be out before the pause starts. Otherwise the unreadable
    // delta could be dropped by the per-symbol interval, and the test would pass without having
    // tried the parser.
    ASSERT_TRUE(wstest::eventually([&] { return payloads("normalized_ticker", "ETHUSDT").size() == 1; }));
    std::this_thread::sleep_for(60ms);  // past the manager's 50 ms per symbol
    send(peer, R"({"topic":"tickers.ETHUSDT","type":"delta","ts":1673272861700,"cs":2,"data":{"symbol":"ETHUSDT",
        "lastPrice":""}})");
    send(peer, R"({"topic":"tickers.SOLUSDT","type":"snapshot","ts":1673272861701,"cs":3,"data":{"symbol":"SOLUSDT",
        "lastPrice":"+-1"}})");
    // The good price follows the bad ones, so its record shows they have been handled. Had "+-1"
    // been read as a number, its record would come first for SOLUSDT and the check on index 0
    // would see it.
    send(peer, R"({"topic":"tickers.SOLUSDT","type":"snapshot","ts":1673272861702,"cs":4,"data":{"symbol":"SOLUSDT",
        "lastPrice":"20.5"}})");
    ASSERT_TRUE(wstest::eventually([&] { return payloads("normalized_ticker", "SOLUSDT").size() == 1; }));

    const auto spot = payloads("normalized_ticker", "BTCUSDT");
    ASSERT_EQ(spot.size(), 1u);
    EXPECT_EQ(spot[0]["price"], 21109.77);
    EXPECT_TRUE(spot[0]["bid_price"].is_null()) << spot[0].dump();
    EXPECT_TRUE(spot[0]["ask_price"].is_null()) << spot[0].dump();
    const auto option = payloads("normalized_ticker", "BTC-6JAN23-17500-C");
    ASSERT_EQ(option.size(), 1u);
    EXPECT_EQ(option[0]["bid_price"], 16.5);
    EXPECT_EQ(option[0]["ask_price"], 17);
    EXPECT_EQ(payloads("normalized_ticker", "ETHUSDT").size(), 1u) << "the unreadable price gave a record";
    EXPECT_EQ(payloads("normalized_ticker", "SOLUSDT")[0]["price"], 20.5) << "+-1 was read as a number";

    peer.command({{"cmd", "close"}});
    async::block_on(async::runtime(), attempt.ended());
}

// Checks that a level deleted by a delta is replaced in the quote by the next one from the
// snapshot. The frames use the 50-level topic so that a second ask is there to fall back on.
TEST_F(BybitEndToEnd, BookDeltasNeverQuoteADeletedLevel) {
    PeerProcess peer("bybit_peer.js", {});
    auto attempt = connect_market(peer, {"BTCUSDT"});
    send(peer, R"({"topic":"orderbook.50.BTCUSDT","type":"snapshot","ts":1672304484978,"data":{"s":"BTCUSDT",
        "b":[["16493.50","0.006"],["16493.00","0.100"]],"a":[["16611.00","0.029"],["16612.00","0.213"]],
        "u":18521288,"seq":7961638724},"cts":1672304484976})");
    ASSERT_TRUE(wstest::eventually([&] { return payloads("normalized_book_ticker", "BTCUSDT").size() == 1; }));
    // The same pause as in the ticker test, so that the delta's quote is not held back by the
    // manager's interval for the symbol.
    std::this_thread::sleep_for(60ms);
    send(peer, R"({"topic":"orderbook.50.BTCUSDT","type":"delta","ts":1672304484979,"data":{"s":"BTCUSDT",
        "b":[["16493.50","0.010"]],"a":[["16611.00","0"]],"u":18521289,"seq":7961638725},"cts":1672304484977})");
    ASSERT_TRUE(wstest::eventually([&] { return payloads("normalized_book_ticker", "BTCUSDT").size() == 2; }));
    // The delta sets the bid at 16493.50 to 0.010 and, with size "0", removes the ask at 16611.00.
    // The best ask is then 16612.00 with the 0.213 the snapshot gave it. The timestamp is the
    // frame's "ts", ending in 979, not its "cts", ending in 977.
    EXPECT_EQ(payloads("normalized_book_ticker", "BTCUSDT")[1],
              Json::parse(R"({"symbol":"BTCUSDT","bid_price":16493.5,"bid_quantity":0.01,"ask_price":16612,)"
                          R"("ask_quantity":0.213,"timestamp":1672304484979})"));
    peer.command({{"cmd", "close"}});
    async::block_on(async::runtime(), attempt.ended());
}

// A socket that replaces a dropped one subscribes again: its ticker topic
// refused, every answer late, the book's topic taken in a later frame. The
// book's fresh snapshot then replaces the one the old socket built, though
// its "u" starts lower (as after the service's restart), and the deltas
// after it apply to it.
TEST_F(BybitEndToEnd, AResubscribedBookStartsFromItsFreshSnapshot) {
    PeerProcess peer("bybit_peer.js", {"--answer-delay", "120"});
    // Here the supervisor makes the connections and the symbols are set beforehand, so each new
    // socket subscribes on its own and the test never calls `bulk_subscribe`.
    f.service.set_should_reconnect(true);
    f.service.set_market_config(connect::MarketDataConfig{"bybit", peer.url("ws", "/v5/public/linear"), std::nullopt});
    f.service.set_symbols({"BTCUSDT"});
    auto supervisor = async::OwnedTask::spawn(connect::run_connection_loop(f.service, "market"));
    ASSERT_TRUE(log.wait_for("Bybit subscription", 3));
    // Both the time and "seq" are derived from `u`, so a quote's timestamp tells which frame made
    // it: update 41 gives 1700000000041.
    auto book = [&](const char* type, int u, const char* bids, const char* asks) {
        send(peer, fmt::format(R"({{"topic":"orderbook.1.BTCUSDT","type":"{}","ts":{},"data":{{"s":"BTCUSDT",)"
                               R"("b":{},"a":{},"u":{},"seq":{}}},"cts":1}})",
                               type, 1700000000000 + u, bids, asks, u, 9000 + u));
    };
    // Compares only the newest quote and keeps polling until it matches, so quotes on the way to
    // the expected state do no harm.
    auto shows = [&](const char* expected) {
        return wstest::eventually([&] {
            const auto books = payloads("normalized_book_ticker", "BTCUSDT");
            return !books.empty() && books.back() == Json::parse(expected);
        });
    };
    book("snapshot", 40, R"([["100","1"]])", R"([["101","1"]])");
    // The empty ask list means no change, so the ask stays at 101 with quantity 1 while the bid's
    // quantity goes from 1 to 2.
    book("delta", 41, R"([["100","2"]])", "[]");
    ASSERT_TRUE(shows(R"({"symbol":"BTCUSDT","bid_price":100,"bid_quantity":2,"ask_price":101,"ask_quantity":1,)"
                      R"("timestamp":1700000000041})"));

    // The refusal is set before the drop so that it meets the new socket's subscriptions. The
    // first socket logged three successes; the second adds two, its ticker frame being refused,
    // which makes the five waited for below.
    peer.command({{"cmd", "refuse"}, {"topic", "tickers.BTCUSDT"}});
    ASSERT_TRUE(peer.wait_for("refusing"));
    peer.command({{"cmd", "drop"}});
    ASSERT_TRUE(peer.wait_for("connection", 2));
    // The first socket had the same book topic accepted, so the answer is matched by connection
    // number as well.
    auto book_taken = [&] {
        for (const auto& e : peer.events("subscribe_answer"))
            if (e["conn"] == 2 && e["success"] == true && e["topics"][0] == "orderbook.1.BTCUSDT") return true;
        return false;
    };
    ASSERT_TRUE(wstest::eventually(book_taken));
    // The exchange sends a topic's snapshot after its answer.
    ASSERT_TRUE(log.wait_for("📡 ✅ Bybit subscription successful", 5));
    ASSERT_TRUE(wstest::eventually([&] {
        const auto errors = f.sink->named("connection_error");
        return std::any_of(errors.begin(), errors.end(), [](const auto& e) {
            return e.payload == "Subscription refused for BTCUSDT: Invalid symbol :[tickers.BTCUSDT]";
        });
    }));
    // Prices and update numbers both start below the old book's. If the old levels were still
    // there, the bid of 100 would beat 90; if 41 were still the last update, updates 1 and 2 would
    // look stale. The delta changes only the ask's quantity, from 4 to 5, so the bid of 90 with
    // quantity 3 must come from the fresh snapshot.
    book("snapshot", 1, R"([["90","3"]])", R"([["91","4"]])");
    book("delta", 2, "[]", R"([["91","5"]])");
    EXPECT_TRUE(shows(R"({"symbol":"BTCUSDT","bid_price":90,"bid_quantity":3,"ask_price":91,"ask_quantity":5,)"
                      R"("timestamp":1700000000002})"));
    // Reconnecting is switched off first, so the loop does not answer this drop with a third
    // connection.
    f.service.set_should_reconnect(false);
    peer.command({{"cmd", "drop"}});
    async::block_on(async::runtime(), supervisor.abort_and_join());
}

// One frame may carry several trades. All three must reach the loader, in the frame's order and
// with none held back by an interval such as the tickers have, since a missing trade would leave a
// gap in the chart.
TEST_F(BybitEndToEnd, EveryTradeOfAFrameReachesTheChartLoaders) {
    PeerProcess peer("bybit_peer.js", {});
    auto attempt = connect_market(peer, {std::string(kChartSymbol)});
    send(peer, R"({"topic":"publicTrade.CHARTUSDT","type":"snapshot","ts":1672304486868,"data":[
        {"T":1672304486865,"s":"CHARTUSDT","S":"Buy","v":"0.001","p":"16578.50","L":"PlusTick","i":"t1","BT":false},
        {"T":1672304486866,"s":"CHARTUSDT","S":"Sell","v":"0.002","p":"16578.00","L":"MinusTick","i":"t2","BT":false},
        {"T":1672304486867,"s":"CHARTUSDT","S":"Buy","v":"0.5","p":"16579","L":"PlusTick","i":"t3","BT":false}]})");
    ASSERT_TRUE(wstest::eventually([&] { return chart->prices().size() == 3; }));
    EXPECT_EQ(chart->prices(), (std::vector<double>{16578.5, 16578, 16579}));
    peer.command({{"cmd", "close"}});
    async::block_on(async::runtime(), attempt.ended());
}

// A unified account's wallet, as the private stream sends it: 4.69 USDT
// held as position margin is not free; a coin in debt locks nothing.
TEST_F(BybitEndToEnd, AUnifiedWalletShowsOnlyWhatIsBeyondItsMarginAsFree) {
    PeerProcess peer("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
    f.service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws", "/v5/private"), "KEY1", "SECRET-1", ""});
    auto attempt = wstest::start(connect::run_trading_connection(f.service));
    ASSERT_TRUE(peer.wait_for("subscribe", 4));
    // The USDT entry leaves "availableToWithdraw" empty, so the free amount cannot be read from it
    // and has to follow from the balance and the margin: 11.48 - 4.69 = 6.79.
    send(peer, R"({"id":"592324d2bce751-ad38-48eb-8f42-4671d1fb4d4e","topic":"wallet","creationTime":1700034722104,
        "data":[{"accountIMRate":"0.2","accountMMRate":"0.01","totalEquity":"11.48","totalWalletBalance":"11.48",
        "totalMarginBalance":"11.48","totalAvailableBalance":"6.79","totalPerpUPL":"0","totalInitialMargin":"4.69",
        "totalMaintenanceMargin":"0.2","coin":[{"coin":"USDT","equity":"11.48","usdValue":"11.48",
        "walletBalance":"11.48","availableToWithdraw":"","availableToBorrow":"","borrowAmount":"0",
        "accruedInterest":"0","totalOrderIM":"0","totalPositionIM":"4.69","totalPositionMM":"0.2",
        "unrealisedPnl":"0","cumRealisedPnl":"-0.02","bonus":"0","collateralSwitch":true,"marginCollateral":true,
        "locked":"0","spotHedgingQty":"0"},{"coin":"BTC","equity":"-0.0664735","walletBalance":"-0.0664735",
        "availableToWithdraw":"0","borrowAmount":"0.0664735","accruedInterest":"0","totalOrderIM":"0",
        "totalPositionIM":"0","locked":"0"}],"accountLTV":"0","accountType":"UNIFIED"}]})");
    // One wallet frame gives one update per coin, so both coins have been handled once there are
    // two.
    ASSERT_TRUE(wstest::eventually([&] { return f.sink->named("balance_update").size() == 2; }));
    auto balance = *f.trades->live_balances->balance("USDT");
    EXPECT_DOUBLE_EQ(balance.total, 11.48);
    EXPECT_DOUBLE_EQ(balance.available, 11.48 - 4.69);
    EXPECT_DOUBLE_EQ(balance.locked, 4.69);
    // The expected text is formatted from the same subtraction, not typed as 6.79, because the
    // difference of two doubles need not print as the short decimal.
    EXPECT_TRUE(log.has_line("💰 Bybit wallet: USDT = 11.48 (available: " + plain_number(11.48 - 4.69) + ")"));
    // A coin below zero (a fee paid by a borrow) is a debt: nothing of it is
    // locked, and the page is not shown the debt twice.
    auto debt = *f.trades->live_balances->balance("BTC");
    // The debt keeps its sign in the total. Total less available would be -0.0664735 here, and a
    // negative locked amount must not come out of it.
    EXPECT_DOUBLE_EQ(debt.total, -0.0664735);
    EXPECT_DOUBLE_EQ(debt.available, 0);
    EXPECT_DOUBLE_EQ(debt.locked, 0);
    // The coins are reported in the frame's order, so the last update is BTC's.
    EXPECT_EQ(f.sink->named("balance_update").back().payload["locked"], 0.0);
    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

// Subscribes more symbols than fit in one frame, checks how the topics are grouped, then follows a
// ticker, a trade and a book through to the page's records.
TEST_F(BybitEndToEnd, PublicTopicsAreSubscribedInGroupsAndReachTheMarketManager) {
    PeerProcess peer("bybit_peer.js", {});
    f.service.set_market_config(connect::MarketDataConfig{"bybit", peer.url("ws", "/v5/public/linear"), std::nullopt});
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return f.service.status().connection_state == connect::ConnectionState::Connected; }));

    std::vector<std::string> symbols;
    // Twelve is the smallest round case that needs a second, partly filled frame for each kind of
    // topic. The first name is replaced by BTCUSDT so that the frames sent later are for a
    // subscribed symbol.
    for (int i = 0; i < 12; ++i) symbols.push_back("SYM" + std::to_string(i));
    symbols[0] = "BTCUSDT";
    f.service.set_symbols(symbols);
    auto subscribed = async::block_on(async::runtime(), f.service.bulk_subscribe());
    ASSERT_TRUE(subscribed) << subscribed.error();
    ASSERT_TRUE(peer.wait_for("subscribe", 6));
    std::vector<std::size_t> sizes;
    for (const auto& s : peer.events("subscribe")) sizes.push_back(s["topics"].size());
    // Topics of different kinds are not mixed to fill a frame: each kind sends its twelve as 10
    // and 2. Index 4 is thus the first frame of the third kind, the book.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 2, 10, 2, 10, 2}));
    EXPECT_EQ(peer.events("subscribe")[4]["topics"][0], "orderbook.1.BTCUSDT");

    send(peer, R"({"topic":"tickers.BTCUSDT","type":"snapshot","ts":1700000000000,"cs":1,"data":{"symbol":"BTCUSDT",
        "lastPrice":"100","prevPrice24h":"90","highPrice24h":"110","lowPrice24h":"80","volume24h":"5",
        "price24hPcnt":"0.1111","bid1Price":"99.5","ask1Price":"100.5"}})");
    send(peer, R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1700000000001,"data":[
        {"T":1700000000001,"s":"BTCUSDT","S":"Sell","v":"0.5","p":"100","i":"t1","BT":false}]})");
    send(peer, R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":1700000000002,"data":{"s":"BTCUSDT",
        "b":[["99.5","3"]],"a":[["100.5","4"]],"u":1,"seq":1},"cts":1})");
    // The book frame was sent last, so its record means the ticker and trade before it have been
    // handled too.
    ASSERT_TRUE(wstest::eventually([&] { return f.sink->named("normalized_book_ticker").size() == 1; }));
    ASSERT_EQ(f.sink->named("normalized_ticker").size(), 1u);
    // "S" is the side of the taker. A taker who sells meets a resting buy order, so the buyer is
    // the maker and the flag is true.
    EXPECT_EQ(f.sink->named("normalized_trade")[0].payload,
              Json::parse(R"({"symbol":"BTCUSDT","price":100,"quantity":0.5,"is_buyer_maker":true,"timestamp":1700000000001})"));
    EXPECT_EQ(f.sink->named("normalized_book_ticker")[0].payload,
              Json::parse(R"({"symbol":"BTCUSDT","bid_price":99.5,"bid_quantity":3,"ask_price":100.5,"ask_quantity":4,"timestamp":1700000000002})"));

    // A delta with only a new price keeps the book's quotes. The manager
    // lets one ticker of a symbol through per interval, so the delta is
    // repeated until it gets through.
    ASSERT_TRUE(wstest::eventually([&] {
        send(peer, R"({"topic":"tickers.BTCUSDT","type":"delta","ts":1700000000100,"cs":2,"data":{"symbol":"BTCUSDT",
            "lastPrice":"101"}})");
        std::this_thread::sleep_for(30ms);
        return f.sink->named("normalized_ticker").size() >= 2;
    }));
    // Index 1 is the first delta that got through. The repeats are identical, so it does not
    // matter which of them it was.
    auto delta = f.sink->named("normalized_ticker")[1].payload;
    EXPECT_EQ(delta["price"], 101);
    EXPECT_EQ(delta["bid_price"], 99.5);
    EXPECT_EQ(delta["ask_price"], 100.5);
    // The delta has no opening price; 90 is the snapshot's "prevPrice24h", kept for the symbol.
    // The change is worked out anew from it and the new price, 101 - 90 = 11.
    EXPECT_EQ(delta["open_price"], 90);
    EXPECT_EQ(delta["price_change"], 11);
    EXPECT_EQ(delta["timestamp"], 1700000000100u);

    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

}  // namespace
}  // namespace quintavo::providers
