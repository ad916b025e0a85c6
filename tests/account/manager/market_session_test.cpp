// A seeded, randomised session against a Bybit peer that plays an exchange
// model: the public stream's snapshots for each topic the connection
// subscribes, bursts of ticker deltas, trades and book deltas, the private
// stream's wallet, orders and executions (some delivered twice), drops and
// server shutdowns of either socket (some during the logon or the
// subscription), refused subscriptions, the page's list changed while frames
// flow (add, remove, re-add), answers that come late and a server clock the
// desktop's is off from. After every step: the page's last ticker, book
// ticker and trade of each listed symbol, each balance and each order equal
// the model's; every symbol on the list streams, or its refusal was told;
// every execution counts once; one account socket, logged on.
//
// Seeds and lengths: support/session_seeds.h. A failing seed prints its
// replay line and its step.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "account/connect/websocket/connection_supervisor.h"
#include "core/async/owned_task.h"
#include "core/async/runtime.h"
#include "peer_process.h"
#include "support/session_seeds.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::providers {
namespace {

using namespace std::chrono_literals;
using quintavo::testing::LogCapture;
using quintavo::testing::RecordingSink;
using wstest::PeerProcess;

constexpr const char* kPublic = "/v5/public/linear";
constexpr const char* kPrivate = "/v5/private";
// Every symbol the page may list; it starts with the first three.
const std::vector<std::string> kSymbols = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"};
const std::vector<std::string> kCoins = {"USDT", "BTC"};
const std::vector<std::string> kKinds = {"tickers.", "publicTrade.", "orderbook.1."};

// Prices are on a grid of quarters: their texts read back exactly.
std::string text(double value) { return fmt::format("{}", value); }

// What the exchange has told of one symbol.
struct SymbolModel {
    double last = 0, high = 0, low = 0, prev = 0, bid = 0, ask = 0;  // the ticker's
    double book_bid = 0, book_ask = 0, bid_size = 1, ask_size = 1;  // the book's single level a side
    std::optional<std::pair<double, double>> trade;  // price, quantity
    std::uint64_t update = 0;                        // the book's "u"
    bool ticker_told = false, book_told = false;     // a snapshot went out since the topic was subscribed
};

struct Expected {
    Json ticker, book, trade;
};

// An order as the exchange last told it: its status as the service says it,
// and as the page must show it.
struct OrderModel {
    std::string status;
    std::string shown;
    bool held = false;
};

class Exchange {
public:
    explicit Exchange(std::uint32_t seed) : rng_(seed) {
        for (const auto& s : kSymbols) symbols_[s] = SymbolModel{};
    }

    double quarter(double lo, double hi) { return std::uniform_int_distribution<int>(int(lo * 4), int(hi * 4))(rng_) / 4.0; }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    // The snapshot the exchange sends once a ticker topic is subscribed.
    std::string ticker_snapshot(const std::string& symbol) {
        auto& m = symbols_.at(symbol);
        m.last = quarter(100, 200);
        m.prev = quarter(100, 200);
        m.high = m.last + quarter(0, 10);
        m.low = m.last - quarter(0, 10);
        m.bid = m.last - quarter(0.25, 2);
        m.ask = m.last + quarter(0.25, 2);
        m.ticker_told = true;
        return fmt::format(
            R"({{"topic":"tickers.{0}","type":"snapshot","cs":{1},"ts":{1},"data":{{"symbol":"{0}","lastPrice":"{2}",)"
            R"("highPrice24h":"{3}","lowPrice24h":"{4}","prevPrice24h":"{5}","volume24h":"10","price24hPcnt":"0.01",)"
            R"("bid1Price":"{6}","bid1Size":"1","ask1Price":"{7}","ask1Size":"1"}}}})",
            symbol, ++clock_, text(m.last), text(m.high), text(m.low), text(m.prev), text(m.bid), text(m.ask));
    }

    // The snapshot the exchange sends once a book topic is subscribed.
    std::string book_snapshot(const std::string& symbol) {
        auto& m = symbols_.at(symbol);
        const double mid = quarter(100, 200);
        m.book_bid = mid - quarter(0.25, 2);
        m.book_ask = mid + quarter(0.25, 2);
        m.bid_size = quarter(1, 9);
        m.ask_size = quarter(1, 9);
        m.update = 1;
        m.book_told = true;
        return book_frame(symbol, m, "snapshot", fmt::format(R"([["{}","{}"]])", text(m.book_bid), text(m.bid_size)),
                          fmt::format(R"([["{}","{}"]])", text(m.book_ask), text(m.ask_size)));
    }

    // The exchange no longer streams a topic the connection dropped.
    void forget(const std::string& symbol, std::string_view kind) {
        auto& m = symbols_.at(symbol);
        if (kind == "tickers.") m.ticker_told = false;
        if (kind == "orderbook.1.") m.book_told = false;
        if (kind == "publicTrade.") m.trade.reset();
    }

    // One frame of a burst on a topic in `live` ("<kind><symbol>"): a
    // ticker delta with a few fields, a trade frame of one to three trades,
    // or a book delta.
    std::optional<std::string> burst_frame(const std::set<std::string>& live) {
        std::vector<std::string> topics;
        for (const auto& topic : live) {
            const auto dot = topic.rfind('.');
            auto& m = symbols_.at(topic.substr(dot + 1));
            const auto kind = topic.substr(0, dot + 1);
            if ((kind == "tickers." && m.ticker_told) || (kind == "orderbook.1." && m.book_told) || kind == "publicTrade.")
                topics.push_back(topic);
        }
        if (topics.empty()) return std::nullopt;
        const auto& topic = topics[pick(topics.size())];
        const auto dot = topic.rfind('.');
        const std::string symbol = topic.substr(dot + 1);
        auto& m = symbols_.at(symbol);
        if (topic.starts_with("tickers.")) {
            Json data = {{"symbol", symbol}};
            if (coin()) data["lastPrice"] = text(m.last = quarter(100, 200));
            if (coin()) data["bid1Price"] = text(m.bid = m.last - quarter(0.25, 2));
            if (coin()) data["ask1Price"] = text(m.ask = m.last + quarter(0.25, 2));
            if (coin()) data["highPrice24h"] = text(m.high = quarter(200, 220));
            if (coin()) data["lowPrice24h"] = text(m.low = quarter(80, 100));
            return Json{{"topic", topic}, {"type", "delta"}, {"cs", ++clock_}, {"ts", clock_}, {"data", data}}.dump();
        }
        if (topic.starts_with("publicTrade.")) {
            Json trades = Json::array();
            for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) {
                const double price = quarter(100, 200), quantity = quarter(0.25, 5);
                m.trade = {price, quantity};
                trades.push_back({{"T", ++clock_}, {"s", symbol}, {"S", coin() ? "Buy" : "Sell"}, {"v", text(quantity)},
                                  {"p", text(price)}, {"L", "PlusTick"}, {"i", fmt::format("t{}", clock_)}, {"BT", false}});
            }
            return Json{{"topic", topic}, {"type", "snapshot"}, {"ts", clock_}, {"data", trades}}.dump();
        }
        // The best bid moves (the old level deleted) or changes its size;
        // the same for the ask.
        std::string bids = "[]", asks = "[]";
        const double old_bid = m.book_bid, old_ask = m.book_ask;
        auto level = [](double price, double size, double old) {
            return price == old ? fmt::format(R"([["{}","{}"]])", text(price), text(size))
                                : fmt::format(R"([["{}","{}"],["{}","0"]])", text(price), text(size), text(old));
        };
        if (coin()) {
            m.book_bid = std::min(m.book_ask - 0.25, m.book_bid + quarter(-1, 1));
            m.bid_size = quarter(1, 9);
            bids = level(m.book_bid, m.bid_size, old_bid);
        } else {
            m.book_ask = std::max(m.book_bid + 0.25, m.book_ask + quarter(-1, 1));
            m.ask_size = quarter(1, 9);
            asks = level(m.book_ask, m.ask_size, old_ask);
        }
        ++m.update;
        return book_frame(symbol, m, "delta", bids, asks);
    }

    // A wallet frame of one coin; the model keeps its total and free part.
    std::string wallet_frame() {
        const auto& asset = kCoins[pick(kCoins.size())];
        const double total = quarter(100, 10000), available = quarter(0, total);
        balances_[asset] = {total, available};
        return fmt::format(R"({{"topic":"wallet","creationTime":{},"data":[{{"accountType":"UNIFIED","coin":[)"
                           R"({{"coin":"{}","walletBalance":"{}","availableToWithdraw":"{}"}}]}}]}})",
                           ++clock_, asset, text(total), text(available));
    }

    // An order report: one of a few orders moves to a status the service
    // uses, the finished ones included.
    std::string order_frame() {
        struct Status {
            const char* service;
            const char* shown;
            bool finished;
        };
        static constexpr Status kStatuses[] = {
            {"New", "New", false},         {"PartiallyFilled", "PartiallyFilled", false},
            {"Untriggered", "New", false}, {"Filled", "Filled", true},
            {"Cancelled", "Canceled", true}, {"PartiallyFilledCanceled", "Canceled", true},
            {"Deactivated", "Canceled", true}, {"Rejected", "Rejected", true},
        };
        const std::string id = fmt::format("o{}", pick(4));
        const auto& status = kStatuses[pick(std::size(kStatuses))];
        orders_[id] = OrderModel{status.service, status.shown, !status.finished};
        return fmt::format(R"({{"topic":"order","id":"x","creationTime":{},"data":[{{"orderId":"{}","symbol":"BTCUSDT",)"
                           R"("side":"Buy","orderType":"Limit","orderStatus":"{}","qty":"2","price":"100",)"
                           R"("cumExecQty":"0","avgPrice":"0","cumExecFee":"0"}}]}})",
                           ++clock_, id, status.service);
    }

    // An execution; now and then one delivered before, again.
    std::string execution_frame() {
        std::string id;
        if (!executions_.empty() && pick(3) == 0) {
            id = *std::next(executions_.begin(), static_cast<long>(pick(executions_.size())));
        } else {
            id = fmt::format("e{}", executions_.size() + 1);
            executions_.insert(id);
        }
        return fmt::format(R"({{"topic":"execution","creationTime":{},"data":[{{"execId":"{}","orderId":"o0",)"
                           R"("symbol":"BTCUSDT","side":"Buy","execQty":"1","execPrice":"100","execFee":"0",)"
                           R"("execType":"Trade","execTime":"{}"}}]}})",
                           ++clock_, id, clock_);
    }

    // What the page's last events must hold of `symbol`; empty members for
    // what it has not been told since the topic was subscribed.
    Expected expected(const std::string& symbol) const {
        const auto& m = symbols_.at(symbol);
        Expected e;
        if (m.ticker_told)
            e.ticker = {{"price", m.last}, {"bid_price", m.bid}, {"ask_price", m.ask}, {"high_price", m.high},
                        {"low_price", m.low}, {"open_price", m.prev}};
        if (m.book_told)
            e.book = {{"bid_price", m.book_bid}, {"bid_quantity", m.bid_size}, {"ask_price", m.book_ask},
                      {"ask_quantity", m.ask_size}};
        if (m.trade) e.trade = {{"price", m.trade->first}, {"quantity", m.trade->second}};
        return e;
    }
    const std::map<std::string, std::pair<double, double>>& balances() const { return balances_; }
    const std::map<std::string, OrderModel>& orders() const { return orders_; }
    const std::set<std::string>& executions() const { return executions_; }

private:
    std::string book_frame(const std::string& symbol, const SymbolModel& m, const char* type, const std::string& bids,
                           const std::string& asks) {
        return fmt::format(R"({{"topic":"orderbook.1.{0}","type":"{1}","ts":{2},"data":{{"s":"{0}","b":{3},"a":{4},)"
                           R"("u":{5},"seq":{5}}},"cts":{2}}})",
                           symbol, type, ++clock_, bids, asks, m.update);
    }

    std::mt19937 rng_;
    std::uint64_t clock_ = 1'700'000'000'000;
    std::map<std::string, SymbolModel> symbols_;
    std::map<std::string, std::pair<double, double>> balances_;
    std::map<std::string, OrderModel> orders_;
    std::set<std::string> executions_;
};

// The last payload of `event` whose `key` is `value`.
std::optional<Json> last_of(const RecordingSink& sink, std::string_view event, std::string_view key,
                            std::string_view value) {
    const auto events = sink.named(event);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->payload[std::string(key)] == value) return it->payload;
    return std::nullopt;
}

// Whether `payload` holds every member of `want` with the same value.
bool holds(const std::optional<Json>& payload, const Json& want) {
    if (!payload) return false;
    for (auto it = want.begin(); it != want.end(); ++it)
        if ((*payload)[it.key()] != it.value()) return false;
    return true;
}

// What the peer saw of its latest connection on a path.
struct PeerConnection {
    std::int64_t conn = 0;
    std::set<std::string> held;  // topics subscribed and accepted, less those unsubscribed
    std::size_t requests = 0, answers = 0;
    std::size_t valid_logins = 0;
    bool open = false;
};

PeerConnection latest(const PeerProcess& peer, std::string_view path) {
    PeerConnection c;
    const auto events = peer.events();
    for (const auto& e : events)
        if (e["event"] == "connection" && e["url"] == path) c.conn = e["conn"].get<std::int64_t>();
    for (const auto& e : events) {
        if (!e.contains("conn") || e["conn"] != c.conn) continue;
        const auto& kind = e["event"];
        if (kind == "connection") c.open = true;
        if (kind == "close") c.open = false;
        if (kind == "subscribe" || kind == "unsubscribe") ++c.requests;
        if (kind == "unsubscribe") {
            ++c.answers;  // always accepted
            for (const auto& t : e["topics"]) c.held.erase(t.get<std::string>());
        }
        if (kind == "subscribe_answer") {
            ++c.answers;
            if (e["success"] == true)
                for (const auto& t : e["topics"]) c.held.insert(t.get<std::string>());
        }
        if (kind == "auth" && e["valid"] == true) ++c.valid_logins;
    }
    return c;
}

std::size_t open_connections(const PeerProcess& peer, std::string_view path) {
    std::set<std::int64_t> open;
    for (const auto& e : peer.events()) {
        if (e["event"] == "connection" && e["url"] == path) open.insert(e["conn"].get<std::int64_t>());
        if (e["event"] == "close" && e["url"] == path) open.erase(e["conn"].get<std::int64_t>());
    }
    return open.size();
}

class MarketSession {
public:
    explicit MarketSession(std::uint32_t seed)
        : exchange_(seed),
          clock_offset_(std::array<const char*, 3>{"0", "15000", "-15000"}[seed % 3]),
          answer_delay_(seed % 2 ? "120" : "0"),
          peer_("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1", "--server-offset", clock_offset_,
                                  "--answer-delay", answer_delay_}) {
        list_ = {kSymbols[0], kSymbols[1], kSymbols[2]};
        auto timings = bybit_.service.timings();
        timings.subscription_answer_wait = 2s;
        bybit_.service.set_timings(timings);
        bybit_.service.set_symbols(list_);
        bybit_.service.set_market_config(connect::MarketDataConfig{"bybit", peer_.url("ws", kPublic), std::nullopt});
        bybit_.service.set_trading_config(connect::TradingConfig{"bybit", peer_.url("ws", kPrivate), "KEY1", "SECRET-1", ""});
        bybit_.service.set_should_reconnect(true);
        market_ = async::OwnedTask::spawn(connect::run_connection_loop(bybit_.service, "market"));
        trading_ = async::OwnedTask::spawn(connect::run_connection_loop(bybit_.service, "trading"));
    }
    ~MarketSession() {
        bybit_.service.set_should_reconnect(false);
        peer_.command({{"cmd", "drop"}});
        async::block_on(async::runtime(), market_.abort_and_join());
        async::block_on(async::runtime(), trading_.abort_and_join());
        if (change_) async::block_on(async::runtime(), change_->abort_and_join());
    }

    // Both sockets up and subscribed, the snapshots sent.
    ::testing::AssertionResult start() {
        if (auto settled = public_settled(); !settled) return settled;
        return private_settled();
    }

    // One step drawn at random; its description.
    std::string step() {
        const auto roll = exchange_.pick(100);
        if (roll < 45) {
            const auto n = 1 + exchange_.pick(8);
            for (std::size_t i = 0; i < n; ++i)
                if (auto frame = exchange_.burst_frame(live_topics())) send(kPublic, *frame);
            return fmt::format("a burst of {}", n);
        }
        if (roll < 53) {
            send(kPrivate, exchange_.wallet_frame());
            return "a wallet update";
        }
        if (roll < 60) {
            send(kPrivate, exchange_.order_frame());
            return "an order report";
        }
        if (roll < 65) {
            send(kPrivate, exchange_.execution_frame());
            return "an execution";
        }
        if (roll < 75) return change_list(false);
        if (roll < 78) return change_list(true);
        if (roll < 83) return reconnect_public("drop", "a drop of the public socket");
        if (roll < 86) return reconnect_public("close", "a close of the public socket");
        if (roll < 89) return refuse_tickers();
        if (roll < 95) return reconnect_private(exchange_.pick(3) == 0);
        std::this_thread::sleep_for(20ms);
        return "quiet";
    }

    // The page against the model, once the stream has settled.
    ::testing::AssertionResult matches() const {
        std::string why;
        const bool settled = wstest::eventually(
            [&] {
                const auto& sink = *bybit_.sink;
                for (const auto& symbol : list_) {
                    const auto want = exchange_.expected(symbol);
                    for (const auto& [event, expected] : {std::pair{"normalized_ticker", want.ticker},
                                                          std::pair{"normalized_book_ticker", want.book},
                                                          std::pair{"normalized_trade", want.trade}}) {
                        if (expected.is_null()) continue;
                        const auto shown = last_of(sink, event, "symbol", symbol);
                        if (!holds(shown, expected)) {
                            why = fmt::format("{} of {}: page {} model {}", event, symbol,
                                              shown.value_or(Json()).dump(), expected.dump());
                            return false;
                        }
                    }
                }
                for (const auto& [asset, balance] : exchange_.balances()) {
                    const Json want = {{"total", balance.first}, {"available", balance.second}};
                    if (!holds(last_of(sink, "balance_update", "asset", asset), want)) {
                        why = fmt::format("balance of {}: page {} model {}", asset,
                                          last_of(sink, "balance_update", "asset", asset).value_or(Json()).dump(),
                                          want.dump());
                        return false;
                    }
                }
                for (const auto& [id, order] : exchange_.orders()) {
                    const auto shown = last_of(sink, "order_update", "order_id", id);
                    const bool held = bybit_.trades->live_orders->order(id).has_value();
                    if (!shown || (*shown)["status"] != order.shown || held != order.held) {
                        why = fmt::format("order {}: page {} held {}, model {} held {}", id,
                                          shown.value_or(Json()).dump(), held, order.shown, order.held);
                        return false;
                    }
                }
                std::map<std::string, std::size_t> counted;
                for (const auto& e : sink.named("trade_update")) ++counted[e.payload["trade_id"].get<std::string>()];
                for (const auto& id : exchange_.executions())
                    if (counted[id] != 1) {
                        why = fmt::format("execution {} counted {} times", id, counted[id]);
                        return false;
                    }
                return true;
            },
            3s);
        if (!settled) return ::testing::AssertionFailure() << why;
        // Every listed symbol streams each kind, or its refusal was told.
        const auto held = latest(peer_, kPublic).held;
        for (const auto& symbol : list_)
            for (const auto& kind : kKinds)
                if (!held.contains(kind + symbol) && !refusal_told(symbol))
                    return ::testing::AssertionFailure() << kind << symbol << " neither streams nor was refused";
        // Nothing refused that the page was not told: the peer refused only
        // what the test made it refuse.
        for (const auto& answer : peer_.events("subscribe_answer"))
            if (answer["success"] != true &&
                !answer["ret_msg"].get<std::string>().starts_with("Invalid symbol :[tickers."))
                return ::testing::AssertionFailure() << "refused: " << answer.dump();
        if (open_connections(peer_, kPrivate) > 1) return ::testing::AssertionFailure() << "two account sockets";
        return ::testing::AssertionSuccess();
    }

private:
    void send(const char* path, const std::string& text) {
        peer_.command({{"cmd", "send"}, {"path", path}, {"text", text}});
    }

    bool refusal_told(const std::string& symbol) const {
        for (const auto& e : bybit_.sink->named("connection_error")) {
            const auto text = e.payload.get<std::string>();
            if (text.starts_with("Subscription refused for ") && text.find(symbol) != std::string::npos) return true;
        }
        return false;
    }

    // The topics the latest public socket holds, of the listed symbols.
    std::set<std::string> live_topics() const {
        std::set<std::string> live;
        for (const auto& topic : latest(peer_, kPublic).held) {
            const auto symbol = topic.substr(topic.rfind('.') + 1);
            if (std::find(list_.begin(), list_.end(), symbol) != list_.end()) live.insert(topic);
        }
        return live;
    }

    // Waits until the latest public socket's requests are all answered and
    // it holds each listed topic (or its refusal was told); then sends the
    // snapshots of what it newly holds, as the exchange does.
    ::testing::AssertionResult public_settled() {
        PeerConnection c;
        const bool settled = wstest::eventually(
            [&] {
                c = latest(peer_, kPublic);
                if (!c.open || c.requests == 0 || c.answers != c.requests) return false;
                for (const auto& symbol : list_)
                    for (const auto& kind : kKinds)
                        if (!c.held.contains(kind + symbol) && !refusal_told(symbol)) return false;
                return true;
            },
            10s);
        if (!settled)
            return ::testing::AssertionFailure() << "the public socket " << c.conn << " did not settle: " << c.requests
                                                 << " requests, " << c.answers << " answers";
        if (c.conn != snapshot_conn_) {
            snapshot_conn_ = c.conn;
            told_.clear();
        }
        for (const auto& topic : told_)
            if (!c.held.contains(topic)) exchange_.forget(topic.substr(topic.rfind('.') + 1), topic.substr(0, topic.rfind('.') + 1));
        std::erase_if(told_, [&](const auto& topic) { return !c.held.contains(topic); });
        for (const auto& topic : c.held) {
            if (told_.contains(topic)) continue;
            told_.insert(topic);
            const auto dot = topic.rfind('.');
            const auto symbol = topic.substr(dot + 1);
            const auto kind = topic.substr(0, dot + 1);
            if (kind == "tickers.") send(kPublic, exchange_.ticker_snapshot(symbol));
            if (kind == "orderbook.1.") send(kPublic, exchange_.book_snapshot(symbol));
            if (kind == "publicTrade.") exchange_.forget(symbol, kind);
        }
        return ::testing::AssertionSuccess();
    }

    // The latest private socket logged on once and its four topics taken.
    ::testing::AssertionResult private_settled() {
        PeerConnection c;
        const bool settled = wstest::eventually(
            [&] {
                c = latest(peer_, kPrivate);
                return c.open && c.valid_logins == 1 && c.held.size() == 4 && c.answers == c.requests;
            },
            10s);
        if (!settled)
            return ::testing::AssertionFailure() << "the private socket " << c.conn << " did not settle: "
                                                 << c.valid_logins << " logins, " << c.held.size() << " topics";
        return ::testing::AssertionSuccess();
    }

    std::string settled_or(const ::testing::AssertionResult& settled, std::string what) {
        if (!settled) return "FAILED: " + what + ": " + settled.message();
        return what;
    }

    // The page lists another set of symbols: a symbol added, one removed,
    // or one re-added; with `then_drop`, the public socket drops while the
    // change is still being answered.
    std::string change_list(bool then_drop) {
        auto next = list_;
        const auto& symbol = kSymbols[exchange_.pick(kSymbols.size())];
        auto it = std::find(next.begin(), next.end(), symbol);
        if (it != next.end() && next.size() > 1)
            next.erase(it);
        else if (it == next.end())
            next.push_back(symbol);
        list_ = next;
        if (change_) async::block_on(async::runtime(), change_->ended());
        bybit_.service.set_symbols(next);
        auto service = bybit_.service;
        change_ = async::OwnedTask::spawn([](connect::WebSocketService s) -> async::Task<void> {
            (void)co_await s.bulk_subscribe();
        }(service));
        if (then_drop) {
            peer_.command({{"cmd", "drop"}, {"path", kPublic}});
            std::this_thread::sleep_for(30ms);
        }
        async::block_on(async::runtime(), change_->ended());
        change_.reset();
        return settled_or(public_settled(), fmt::format("the list changed to {}{}", fmt::join(next, ","),
                                                        then_drop ? ", the socket dropped meanwhile" : ""));
    }

    std::string reconnect_public(const char* how, std::string what) {
        const auto before = latest(peer_, kPublic).conn;
        peer_.command({{"cmd", how}, {"path", kPublic}, {"code", 1001}});
        if (!wstest::eventually([&] { return latest(peer_, kPublic).conn != before; }, 10s))
            return "FAILED: no new public socket after " + what;
        return settled_or(public_settled(), what);
    }

    // A drop of the private socket, and with `twice` a second one while the
    // new socket logs on.
    std::string reconnect_private(bool twice) {
        const auto before = latest(peer_, kPrivate).conn;
        peer_.command({{"cmd", exchange_.coin() ? "drop" : "close"}, {"path", kPrivate}, {"code", 1001}});
        if (twice) {
            if (!wstest::eventually([&] { return latest(peer_, kPrivate).conn != before; }, 10s))
                return "FAILED: no new private socket";
            peer_.command({{"cmd", "drop"}, {"path", kPrivate}});
        }
        if (!wstest::eventually([&] { return latest(peer_, kPrivate).conn != before; }, 10s))
            return "FAILED: no new private socket";
        return settled_or(private_settled(), twice ? "a drop of the private socket during its logon"
                                                   : "a reconnect of the private socket");
    }

    // The tickers' subscription refused on the next connection: the page is
    // told, naming the symbols, and gets no tickers until a later one.
    std::string refuse_tickers() {
        const std::string topic = "tickers." + list_.front();
        peer_.command({{"cmd", "refuse"}, {"topic", topic}});
        if (!peer_.wait_for("refusing", ++refusals_)) return "FAILED: the peer took no refusal";
        const auto told = bybit_.sink->named("connection_error").size();
        const auto before = latest(peer_, kPublic).conn;
        peer_.command({{"cmd", "drop"}, {"path", kPublic}});
        if (!wstest::eventually([&] { return latest(peer_, kPublic).conn != before; }, 10s))
            return "FAILED: no new public socket before the refusal";
        const bool named = wstest::eventually([&] {
            const auto errors = bybit_.sink->named("connection_error");
            return errors.size() > told &&
                   errors.back().payload.get<std::string>().starts_with("Subscription refused for " + list_.front());
        });
        if (!named) return "FAILED: the refusal was not told naming " + list_.front();
        peer_.command({{"cmd", "refuse"}, {"topic", nullptr}});
        if (!peer_.wait_for("refusing", ++refusals_)) return "FAILED: the peer kept the refusal";
        return settled_or(public_settled(), "a refused ticker subscription");
    }

    Exchange exchange_;
    const char* clock_offset_;
    const char* answer_delay_;
    PeerProcess peer_;
    wstest::AdapterFixture bybit_{"bybit", 10ms};
    async::OwnedTask market_, trading_;
    std::optional<async::OwnedTask> change_;
    std::vector<std::string> list_;
    std::int64_t snapshot_conn_ = 0;
    std::set<std::string> told_;  // topics of the snapshot socket whose snapshot went out
    std::size_t refusals_ = 0;
};

TEST(MarketSession, ThePagesLastRecordsAndBalancesEqualTheExchangeModel) {
    testing::TempHome home;
    LogCapture log;
    for (const auto& run : quintavo::testing::session_runs(3, 12)) {
        SCOPED_TRACE(run.replay);
        const auto seed = static_cast<std::uint32_t>(run.seed);
        const auto steps = run.steps;
        MarketSession session(seed);
        ASSERT_TRUE(session.start()) << "seed " << seed;
        ASSERT_TRUE(session.matches()) << "seed " << seed << " after the snapshots";
        for (std::size_t i = 1; i <= steps; ++i) {
            const auto what = session.step();
            ASSERT_FALSE(what.starts_with("FAILED")) << "seed " << seed << " step " << i << ": " << what;
            ASSERT_TRUE(session.matches()) << "seed " << seed << " step " << i << " (" << what << ")";
        }
    }
}

}  // namespace
}  // namespace quintavo::providers
