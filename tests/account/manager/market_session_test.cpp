// A seeded, randomised session against two exchange models on loopback, a
// Bybit peer and a Binance peer, each speaking its service's frames: Bybit's
// public snapshots and deltas and its private wallet, orders and executions
// (some delivered twice); Binance's combined streams, SUBSCRIBE and
// UNSUBSCRIBE with ids, and its account events (positions, some late and
// older than the one held; balance changes, some of one millisecond, some
// delivered twice; execution reports). Drops and server closes of either
// socket (some during the logon or the subscription), refused
// subscriptions, the page's list changed while frames flow (add, remove,
// re-add), answers that come late, server clocks the desktop's is off from,
// and provider switches: the market data alone (an account of the other
// provider ends, told to the page, also while its socket reconnects), the
// market data with an account (the account of the new provider logs on),
// the same provider again (the account stays).
//
// After every step: the page's last ticker, book ticker and trade of each
// listed symbol, each balance and each order equal the model's of the
// provider in force, and what an ended account showed is withdrawn; every
// symbol on the list streams, or its refusal was told; nothing told the
// page that the model did not cause; every execution counts once; at most
// one account socket per provider, the provider in force's logged on with
// its own login, the other's closed, and never one provider's login on the
// other's socket.
//
// Provider switches go through the service calls the commands make
// (connect_dual for "rust_websocket_switch_provider" with an account,
// connect_to_provider for "switch_provider", set_symbols and bulk_subscribe
// for "rust_websocket_bulk_subscribe"), on one service whose timings the
// test shortens.
//
// Seeds and lengths: support/session_seeds.h. A failing seed prints its
// replay line and its step.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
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

enum class Venue { Bybit, Binance };
enum class Kind { Ticker, Book, Trade };

Venue other(Venue v) { return v == Venue::Bybit ? Venue::Binance : Venue::Bybit; }
const char* name_of(Venue v) { return v == Venue::Bybit ? "bybit" : "binance"; }
const char* public_path(Venue v) { return v == Venue::Bybit ? "/v5/public/linear" : "/stream"; }
const char* private_path(Venue v) { return v == Venue::Bybit ? "/v5/private" : "/ws-api/v3"; }

// Every symbol the page may list; it starts with the first three.
const std::vector<std::string> kSymbols = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"};
const std::vector<std::string> kCoins = {"USDT", "BTC"};

// The account of each service: Bybit's HMAC secret, Binance's Ed25519 key
// (RFC 8410's example) and its public part.
constexpr const char* kBybitKey = "KEY1";
constexpr const char* kBybitSecret = "SECRET-1";
constexpr const char* kBinanceKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
constexpr const char* kBinanceSecret =
    "-----BEGIN PRIVATE KEY-----\n"
    "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
    "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kBinancePublicKey = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";

// The topics of a symbol on a service's public stream, by kind.
std::vector<std::pair<Kind, std::string>> topics_of(Venue v, const std::string& symbol) {
    if (v == Venue::Bybit)
        return {{Kind::Ticker, "tickers." + symbol}, {Kind::Trade, "publicTrade." + symbol},
                {Kind::Book, "orderbook.1." + symbol}};
    std::string lower = symbol;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {{Kind::Ticker, lower + "@ticker"}, {Kind::Book, lower + "@bookTicker"}};
}

// The kind and symbol a topic names.
std::pair<Kind, std::string> read_topic(Venue v, const std::string& topic) {
    if (v == Venue::Bybit) {
        const auto dot = topic.rfind('.');
        const auto kind = topic.substr(0, dot + 1);
        return {kind == "tickers." ? Kind::Ticker : kind == "publicTrade." ? Kind::Trade : Kind::Book,
                topic.substr(dot + 1)};
    }
    const auto at = topic.find('@');
    std::string symbol = topic.substr(0, at);
    for (auto& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {topic.substr(at + 1) == "ticker" ? Kind::Ticker : Kind::Book, symbol};
}

// Prices are on a grid of quarters: their texts read back exactly.
std::string text(double value) { return fmt::format("{}", value); }

// What the exchange has told of one symbol.
struct SymbolModel {
    double last = 0, high = 0, low = 0, prev = 0, bid = 0, ask = 0;  // the ticker's
    double book_bid = 0, book_ask = 0, bid_size = 1, ask_size = 1;  // the book's single level a side
    std::optional<std::pair<double, double>> trade;  // price, quantity
    std::uint64_t update = 0;                        // the book's "u"
    bool ticker_told = false, book_told = false;     // told since the topic was subscribed
};

struct Expected {
    Json ticker, book, trade;
};

// An order as the exchange last told it: as the page must show it, and
// whether the program holds it.
struct OrderModel {
    std::string shown;
    bool held = false;
};

// One Binance coin: free and locked, as the exchange holds them.
struct Ledger {
    double free = 0, locked = 0;
};

// One service's exchange: its market and the account of one session (a
// logon of the page's: a reconnect keeps it, a switch ends it).
class Exchange {
public:
    Exchange(Venue venue, std::mt19937& rng) : venue_(venue), rng_(rng) {
        for (const auto& s : kSymbols) symbols_[s] = SymbolModel{};
    }

    double quarter(double lo, double hi) { return std::uniform_int_distribution<int>(int(lo * 4), int(hi * 4))(rng_) / 4.0; }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    // The page's figures of this market go stale: another's were shown.
    void forget_all() {
        for (auto& [symbol, m] : symbols_) m = SymbolModel{};
    }

    // Bybit's snapshot once a ticker topic is subscribed.
    std::string ticker_snapshot(const std::string& symbol) {
        auto& m = symbols_.at(symbol);
        draw_ticker(m);
        return fmt::format(
            R"({{"topic":"tickers.{0}","type":"snapshot","cs":{1},"ts":{1},"data":{{"symbol":"{0}","lastPrice":"{2}",)"
            R"("highPrice24h":"{3}","lowPrice24h":"{4}","prevPrice24h":"{5}","volume24h":"10","price24hPcnt":"0.01",)"
            R"("bid1Price":"{6}","bid1Size":"1","ask1Price":"{7}","ask1Size":"1"}}}})",
            symbol, ++clock_, text(m.last), text(m.high), text(m.low), text(m.prev), text(m.bid), text(m.ask));
    }

    // Bybit's snapshot once a book topic is subscribed.
    std::string book_snapshot(const std::string& symbol) {
        auto& m = symbols_.at(symbol);
        draw_book(m);
        m.update = 1;
        return bybit_book(symbol, m, "snapshot", fmt::format(R"([["{}","{}"]])", text(m.book_bid), text(m.bid_size)),
                          fmt::format(R"([["{}","{}"]])", text(m.book_ask), text(m.ask_size)));
    }

    // The exchange no longer streams a topic the connection dropped.
    void forget(Kind kind, const std::string& symbol) {
        auto& m = symbols_.at(symbol);
        if (kind == Kind::Ticker) m.ticker_told = false;
        if (kind == Kind::Book) m.book_told = false;
        if (kind == Kind::Trade) m.trade.reset();
    }

    // One frame of a burst on a topic in `live`. Bybit: a ticker delta with
    // a few fields, a trade frame of one to three trades, or a book delta,
    // each on a topic whose snapshot went out. Binance: a whole 24-hour
    // ticker or book ticker in the combined streams' form.
    std::optional<std::string> burst_frame(const std::set<std::string>& live) {
        std::vector<std::string> topics;
        for (const auto& topic : live) {
            const auto [kind, symbol] = read_topic(venue_, topic);
            const auto& m = symbols_.at(symbol);
            if (venue_ == Venue::Binance || kind == Kind::Trade || (kind == Kind::Ticker && m.ticker_told) ||
                (kind == Kind::Book && m.book_told))
                topics.push_back(topic);
        }
        if (topics.empty()) return std::nullopt;
        const auto& topic = topics[pick(topics.size())];
        const auto [kind, symbol] = read_topic(venue_, topic);
        auto& m = symbols_.at(symbol);
        if (venue_ == Venue::Binance) return binance_market(topic, kind, symbol, m);
        if (kind == Kind::Ticker) {
            Json data = {{"symbol", symbol}};
            if (coin()) data["lastPrice"] = text(m.last = quarter(100, 200));
            if (coin()) data["bid1Price"] = text(m.bid = m.last - quarter(0.25, 2));
            if (coin()) data["ask1Price"] = text(m.ask = m.last + quarter(0.25, 2));
            if (coin()) data["highPrice24h"] = text(m.high = quarter(200, 220));
            if (coin()) data["lowPrice24h"] = text(m.low = quarter(80, 100));
            return Json{{"topic", topic}, {"type", "delta"}, {"cs", ++clock_}, {"ts", clock_}, {"data", data}}.dump();
        }
        if (kind == Kind::Trade) {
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
        return bybit_book(symbol, m, "delta", bids, asks);
    }

    // ---- the account

    // A new session: nothing of the last one is shown any more.
    void begin_session() {
        balances_.clear();
        orders_.clear();
        session_executions_.clear();
        ledger_.clear();
        positions_.clear();
        changes_.clear();
    }

    // A Bybit wallet frame of one coin; the model keeps its total and free part.
    std::string wallet_frame() {
        const auto& asset = kCoins[pick(kCoins.size())];
        const double total = quarter(100, 10000), available = quarter(0, total);
        balances_[asset] = {total, available};
        return fmt::format(R"({{"topic":"wallet","creationTime":{},"data":[{{"accountType":"UNIFIED","coin":[)"
                           R"({{"coin":"{}","walletBalance":"{}","availableToWithdraw":"{}"}}]}}]}})",
                           ++clock_, asset, text(total), text(available));
    }

    // A Binance position of `assets` at a later time than any before: the
    // coins' figures move (an order locks some, a fill frees it).
    std::string position_frame(const std::vector<std::string>& assets) {
        account_time_ += 1 + pick(20);
        position_at_time_ = true;
        Json balances = Json::array();
        for (const auto& asset : assets) {
            auto& coin = ledger_[asset];
            coin.free = quarter(100, 10000);
            coin.locked = coin_flip_locked();
            balances.push_back({{"a", asset}, {"f", text(coin.free)}, {"l", text(coin.locked)}});
        }
        const auto frame = binance_event(Json{{"e", "outboundAccountPosition"}, {"E", ++clock_},
                                              {"u", account_time_}, {"B", balances}});
        positions_.push_back({account_time_, frame});
        shown_from_ledger();
        return frame;
    }

    // A Binance balance change cleared now, or (when no position was taken
    // at the last change's millisecond) in that same millisecond.
    std::string change_frame() {
        if (!(last_was_change_ && !position_at_time_ && coin())) {
            account_time_ += 1 + pick(20);
            position_at_time_ = false;
        }
        last_was_change_ = true;
        const auto& asset = kCoins[pick(kCoins.size())];
        const double delta = quarter(-20, 50);
        ledger_[asset].free += delta;
        const auto frame = binance_event(
            Json{{"e", "balanceUpdate"}, {"E", ++clock_}, {"a", asset}, {"d", text(delta)}, {"T", account_time_}});
        changes_.push_back(frame);
        shown_from_ledger();
        return frame;
    }

    // A position older than what the account has told since, delivered late;
    // or a change delivered again. The page must not move.
    std::optional<std::string> stale_frame() {
        std::vector<std::string> stale;
        for (const auto& [at, frame] : positions_)
            if (at < account_time_) stale.push_back(frame);
        if (coin() || stale.empty()) {
            if (changes_.empty()) return std::nullopt;
            return changes_[pick(changes_.size())];
        }
        return stale[pick(stale.size())];
    }

    // An order report: one of a few orders moves to a status the service
    // uses, the finished ones included.
    std::string order_frame() {
        struct Status {
            const char* service;
            const char* shown;
            bool finished;
        };
        static constexpr Status kBybit[] = {
            {"New", "New", false},         {"PartiallyFilled", "PartiallyFilled", false},
            {"Untriggered", "New", false}, {"Filled", "Filled", true},
            {"Cancelled", "Canceled", true}, {"PartiallyFilledCanceled", "Canceled", true},
            {"Deactivated", "Canceled", true}, {"Rejected", "Rejected", true},
        };
        static constexpr Status kBinance[] = {
            {"NEW", "New", false},          {"PARTIALLY_FILLED", "PartiallyFilled", false},
            {"FILLED", "Filled", true},     {"CANCELED", "Canceled", true},
            {"REJECTED", "Rejected", true}, {"EXPIRED", "Expired", true},
            {"EXPIRED_IN_MATCH", "Expired", true},
        };
        const auto n = pick(4);
        if (venue_ == Venue::Binance) {
            const auto& status = kBinance[pick(std::size(kBinance))];
            orders_[std::to_string(11 + n)] = OrderModel{status.shown, !status.finished};
            last_was_change_ = false;
            return binance_event(Json{{"e", "executionReport"}, {"E", ++clock_}, {"s", "BTCUSDT"},
                                      {"c", fmt::format("c-{}", 11 + n)}, {"S", "BUY"}, {"o", "LIMIT"}, {"q", "2"},
                                      {"p", "100"}, {"x", status.finished ? "CANCELED" : "NEW"}, {"X", status.service},
                                      {"r", "NONE"}, {"i", 11 + n}, {"z", "0"}, {"L", "0"}, {"n", "0"},
                                      {"N", nullptr}, {"t", -1}});
        }
        const auto& status = kBybit[pick(std::size(kBybit))];
        const std::string id = fmt::format("o{}", n);
        orders_[id] = OrderModel{status.shown, !status.finished};
        return fmt::format(R"({{"topic":"order","id":"x","creationTime":{},"data":[{{"orderId":"{}","symbol":"BTCUSDT",)"
                           R"("side":"Buy","orderType":"Limit","orderStatus":"{}","qty":"2","price":"100",)"
                           R"("cumExecQty":"0","avgPrice":"0","cumExecFee":"0"}}]}})",
                           ++clock_, id, status.service);
    }

    // A Bybit execution; now and then one this session delivered before, again.
    std::string execution_frame(std::set<std::string>& all_executions) {
        std::string id;
        if (!session_executions_.empty() && pick(3) == 0) {
            id = *std::next(session_executions_.begin(), static_cast<long>(pick(session_executions_.size())));
        } else {
            id = fmt::format("e{}", all_executions.size() + 1);
            all_executions.insert(id);
            session_executions_.insert(id);
        }
        const auto at = ++clock_;
        return fmt::format(R"({{"topic":"execution","creationTime":{},"data":[{{"execId":"{}","orderId":"o0",)"
                           R"("symbol":"BTCUSDT","side":"Buy","execQty":"1","execPrice":"100","execFee":"0",)"
                           R"("execType":"Trade","execTime":"{}"}}]}})",
                           at, id, at);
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

private:
    // A whole ticker or a whole best level a side, as a snapshot tells them.
    void draw_ticker(SymbolModel& m) {
        m.last = quarter(100, 200);
        m.prev = quarter(100, 200);
        m.high = m.last + quarter(0, 10);
        m.low = m.last - quarter(0, 10);
        m.bid = m.last - quarter(0.25, 2);
        m.ask = m.last + quarter(0.25, 2);
        m.ticker_told = true;
    }
    void draw_book(SymbolModel& m) {
        const double mid = quarter(100, 200);
        m.book_bid = mid - quarter(0.25, 2);
        m.book_ask = mid + quarter(0.25, 2);
        m.bid_size = quarter(1, 9);
        m.ask_size = quarter(1, 9);
        m.book_told = true;
    }

    double coin_flip_locked() { return coin() ? 0.0 : quarter(0, 100); }

    void shown_from_ledger() {
        for (const auto& [asset, coin] : ledger_) balances_[asset] = {coin.free + coin.locked, coin.free};
    }

    static std::string binance_event(const Json& event) {
        return Json{{"subscriptionId", 0}, {"event", event}}.dump();
    }

    std::string binance_market(const std::string& topic, Kind kind, const std::string& symbol, SymbolModel& m) {
        if (kind == Kind::Ticker) {
            draw_ticker(m);
            return Json{{"stream", topic},
                        {"data",
                         {{"e", "24hrTicker"}, {"E", ++clock_}, {"s", symbol}, {"p", text(m.last - m.prev)},
                          {"P", "1.000"}, {"w", text(m.last)}, {"x", text(m.prev)}, {"c", text(m.last)},
                          {"Q", "1"}, {"b", text(m.bid)}, {"B", "1"}, {"a", text(m.ask)}, {"A", "1"},
                          {"o", text(m.prev)}, {"h", text(m.high)}, {"l", text(m.low)}, {"v", "10"},
                          {"q", "1000"}, {"O", clock_ - 86'400'000}, {"C", clock_}, {"F", 1}, {"L", 2},
                          {"n", 2}}}}
                .dump();
        }
        draw_book(m);
        return Json{{"stream", topic},
                    {"data",
                     {{"u", ++m.update}, {"s", symbol}, {"b", text(m.book_bid)}, {"B", text(m.bid_size)},
                      {"a", text(m.book_ask)}, {"A", text(m.ask_size)}}}}
            .dump();
    }

    std::string bybit_book(const std::string& symbol, const SymbolModel& m, const char* type, const std::string& bids,
                           const std::string& asks) {
        return fmt::format(R"({{"topic":"orderbook.1.{0}","type":"{1}","ts":{2},"data":{{"s":"{0}","b":{3},"a":{4},)"
                           R"("u":{5},"seq":{5}}},"cts":{2}}})",
                           symbol, type, ++clock_, bids, asks, m.update);
    }

    Venue venue_;
    std::mt19937& rng_;
    std::uint64_t clock_ = 1'700'000'000'000;
    std::map<std::string, SymbolModel> symbols_;
    std::map<std::string, std::pair<double, double>> balances_;  // total, available: what the page must show
    std::map<std::string, OrderModel> orders_;
    std::set<std::string> session_executions_;
    // Binance's account: the coins, the time of the last change ("u", "T"),
    // the positions and changes sent this session.
    std::map<std::string, Ledger> ledger_;
    std::uint64_t account_time_ = 1'700'000'000'000;
    bool position_at_time_ = false, last_was_change_ = false;
    std::vector<std::pair<std::uint64_t, std::string>> positions_;
    std::vector<std::string> changes_;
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

// The orders as the page holds them from its events: each report sets one,
// a whole list replaces them all.
std::map<std::string, std::string> page_orders(const RecordingSink& sink) {
    std::map<std::string, std::string> shown;
    for (const auto& e : sink.events()) {
        if (e.name == "order_update") shown[e.payload["order_id"].get<std::string>()] = e.payload["status"];
        if (e.name == "orders_batch_update") {
            shown.clear();
            for (const auto& order : e.payload["orders"])
                shown[order["order_id"].get<std::string>()] = order["status"];
        }
    }
    return shown;
}

bool live_status(const std::string& status) { return status == "New" || status == "PartiallyFilled"; }

// What a peer saw of its latest connection on a path.
struct PeerConnection {
    std::int64_t conn = 0;
    std::set<std::string> held;  // topics subscribed and accepted, less those unsubscribed
    std::set<std::string> refused;  // topics whose subscription it refused, less those later accepted
    std::size_t requests = 0, answers = 0;
    std::size_t valid_logins = 0;
    bool streaming = false;  // Binance: the user data stream subscribed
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
            for (const auto& t : e["topics"]) {
                if (e["success"] == true) {
                    c.held.insert(t.get<std::string>());
                    c.refused.erase(t.get<std::string>());
                } else {
                    c.refused.insert(t.get<std::string>());
                }
            }
        }
        if ((kind == "auth" && e["valid"] == true) || (kind == "logon" && e["accepted"] == true)) ++c.valid_logins;
        if (kind == "subscribed") c.streaming = true;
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

// A login the peer's own service would not take from its own account, or a
// frame of the other service's: one provider's login on the other's socket.
std::optional<std::string> foreign_login(Venue v, const PeerProcess& peer) {
    if (v == Venue::Bybit) {
        for (const auto& e : peer.events("auth"))
            if (e["valid"] != true && !e["reason"].get<std::string>().starts_with("Params Error: expired"))
                return e.dump();
        for (const auto& e : peer.events("message"))
            if (e["text"].get<std::string>().find("\"method\"") != std::string::npos) return e.dump();
        return std::nullopt;
    }
    static const std::set<std::string> kMethods = {"session.logon", "userDataStream.subscribe", "time",
                                                   "account.status"};
    for (const auto& e : peer.events("request"))
        if (!e["method"].is_string() || !kMethods.contains(e["method"].get<std::string>())) return e.dump();
    for (const auto& e : peer.events("market_request")) return e.dump();
    for (const auto& e : peer.events("logon"))
        if (e["verified"] != true || (e["accepted"] != true && e["code"] != -1021)) return e.dump();
    return std::nullopt;
}

class MarketSession {
public:
    explicit MarketSession(std::uint32_t seed)
        : rng_(seed),
          bybit_(Venue::Bybit, rng_),
          binance_(Venue::Binance, rng_),
          // Both peers start at once: each takes node a while.
          binance_start_(std::async(std::launch::async,
                                    [seed] {
                                        return std::make_unique<PeerProcess>(
                                            "binance_peer.js",
                                            std::vector<std::string>{
                                                "--public-key", kBinancePublicKey, "--api-key", kBinanceKey,
                                                "--wrapped", "--clock-offset",
                                                std::array<const char*, 3>{"0", "-3000", "4000"}[(seed + 1) % 3],
                                                "--answer-delay", seed % 2 ? "0" : "120"});
                                    })),
          bybit_peer_(std::make_unique<PeerProcess>(
              "bybit_peer.js", std::vector<std::string>{"--key", kBybitKey, "--secret", kBybitSecret, "--server-offset",
                                                        std::array<const char*, 3>{"0", "15000", "-15000"}[seed % 3],
                                                        "--answer-delay", seed % 2 ? "120" : "0"})),
          binance_peer_(binance_start_.get()) {
        list_ = {kSymbols[0], kSymbols[1], kSymbols[2]};
        auto timings = fx_.service.timings();
        timings.subscription_answer_wait = 2s;
        fx_.service.set_timings(timings);
        fx_.service.set_symbols(list_);
        first_ = (seed / 2) % 2 ? Venue::Binance : Venue::Bybit;
    }
    ~MarketSession() {
        async::block_on(async::runtime(), fx_.service.stop_all());
        bybit_peer_->command({{"cmd", "drop"}});
        binance_peer_->command({{"cmd", "drop"}});
    }

    // The first provider's market data and account up, subscribed, the
    // snapshots sent.
    ::testing::AssertionResult start() {
        const auto what = log_on(first_);
        if (what.starts_with("FAILED")) return ::testing::AssertionFailure() << what;
        return ::testing::AssertionSuccess();
    }

    // One step drawn at random; its description.
    std::string step() {
        const auto roll = exchange().pick(100);
        if (roll < 40) {
            const auto n = 1 + exchange().pick(8);
            for (std::size_t i = 0; i < n; ++i)
                if (auto frame = exchange().burst_frame(live_topics())) send(public_path(current_), *frame);
            return fmt::format("a burst of {} on {}", n, name_of(current_));
        }
        if (roll < 52) return account_frame();
        if (roll < 60) return change_list(false);
        if (roll < 63) return change_list(true);
        if (roll < 66) return reconnect_public("drop", "a drop of the public socket");
        if (roll < 68) return reconnect_public("close", "a close of the public socket");
        if (roll < 70) return server_shutdown();
        if (roll < 73) return refuse_tickers();
        if (roll < 79) return reconnect_private(exchange().pick(3) == 0);
        if (roll < 83) return switch_market(During::Nothing);
        if (roll < 85) return switch_market(During::AccountDrop);
        if (roll < 87) return switch_market(exchange().coin() ? During::ListChange : During::AccountLogon);
        if (roll < 93) return account_ ? log_on(other(current_)) : log_on(current_);
        if (roll < 95) return switch_market_to_itself();
        std::this_thread::sleep_for(20ms);
        return "quiet";
    }

    // The page against the model, once the stream has settled.
    ::testing::AssertionResult matches() const {
        std::string why;
        const auto& sink = *fx_.sink;
        const bool settled = wstest::eventually(
            [&] {
                for (const auto& symbol : list_) {
                    const auto want = exchange().expected(symbol);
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
                return account_matches(why);
            },
            3s);
        if (!settled) return ::testing::AssertionFailure() << why;
        // Every listed symbol streams each kind, or this socket refused it
        // and the page was told.
        const auto c = latest(peer(current_), public_path(current_));
        for (const auto& symbol : list_)
            for (const auto& [kind, topic] : topics_of(current_, symbol))
                if (!streams_or_told(c, topic, symbol))
                    return ::testing::AssertionFailure() << topic << " neither streams nor was refused";
        // Nothing refused that the test did not make the peers refuse, and
        // nothing told the page as an error that the model did not cause.
        for (const auto v : {Venue::Bybit, Venue::Binance})
            for (const auto& answer : peer(v).events("subscribe_answer")) {
                if (answer["success"] == true) continue;
                const auto& topics = answer["topics"];
                if (std::none_of(topics.begin(), topics.end(), [&](const Json& t) { return refused_.contains(t); }))
                    return ::testing::AssertionFailure() << "refused: " << answer.dump();
            }
        std::size_t ended = 0;
        for (const auto& e : sink.named("connection_error")) {
            const auto text = e.payload.get<std::string>();
            if (text.starts_with("Trading connection ended: the provider changed from ")) {
                ++ended;
                continue;
            }
            // A socket the test dropped is told by its read error's class.
            static const std::set<std::string> kDrops = {"Connection rejected", "Connection failed",
                                                         "Trading rejected", "Trading failed"};
            if (!text.starts_with("Subscription refused for ") && !kDrops.contains(text))
                return ::testing::AssertionFailure() << "told the page: " << text;
        }
        if (ended != accounts_ended_)
            return ::testing::AssertionFailure() << ended << " accounts told ended, the model ended " << accounts_ended_;
        return accounts_match();
    }

private:
    Exchange& exchange() { return current_ == Venue::Bybit ? bybit_ : binance_; }
    const Exchange& exchange() const { return current_ == Venue::Bybit ? bybit_ : binance_; }
    Exchange& exchange_of(Venue v) { return v == Venue::Bybit ? bybit_ : binance_; }
    PeerProcess& peer(Venue v) { return v == Venue::Bybit ? *bybit_peer_ : *binance_peer_; }
    const PeerProcess& peer(Venue v) const { return v == Venue::Bybit ? *bybit_peer_ : *binance_peer_; }

    void send(const char* path, const std::string& text) {
        peer(current_).command({{"cmd", "send"}, {"path", path}, {"text", text}});
    }

    // Balances, orders and executions of the account in force; what an
    // ended account showed is withdrawn.
    bool account_matches(std::string& why) const {
        const auto& sink = *fx_.sink;
        const auto& model = account_ ? exchange_of_const(*account_) : exchange();
        const auto& balances = account_ ? model.balances() : kNoBalances;
        for (const auto& [asset, balance] : balances) {
            const Json want = {{"total", balance.first}, {"available", balance.second}, {"provider", name_of(*account_)}};
            const auto shown = last_of(sink, "balance_update", "asset", asset);
            if (!holds(shown, want) || shown->value("held", true) != true) {
                why = fmt::format("balance of {}: page {} model {}", asset, shown.value_or(Json()).dump(), want.dump());
                return false;
            }
        }
        for (const auto& asset : kCoins)
            if (!balances.contains(asset))
                if (const auto shown = last_of(sink, "balance_update", "asset", asset); shown && shown->value("held", true)) {
                    why = fmt::format("balance of {} shown, the model has none: {}", asset, shown->dump());
                    return false;
                }
        const auto shown_orders = page_orders(sink);
        const auto trades = fx_.service.trade_manager();
        static const std::map<std::string, OrderModel> kNoOrders;
        const auto& orders = account_ ? model.orders() : kNoOrders;
        for (const auto& [id, order] : orders) {
            const auto shown = shown_orders.find(id);
            const bool held = trades && trades->live_orders->order(id).has_value();
            if (shown == shown_orders.end() || shown->second != order.shown || held != order.held) {
                why = fmt::format("order {}: page {} held {}, model {} held {}", id,
                                  shown == shown_orders.end() ? "none" : shown->second, held, order.shown, order.held);
                return false;
            }
        }
        for (const auto& [id, status] : shown_orders)
            if (live_status(status) && !(orders.contains(id) && orders.at(id).held)) {
                why = fmt::format("order {} shown {}, the model holds none", id, status);
                return false;
            }
        std::map<std::string, std::size_t> counted;
        for (const auto& e : sink.named("trade_update")) ++counted[e.payload["trade_id"].get<std::string>()];
        for (const auto& id : executions_)
            if (counted[id] != 1) {
                why = fmt::format("execution {} counted {} times", id, counted[id]);
                return false;
            }
        return true;
    }
    const Exchange& exchange_of_const(Venue v) const { return v == Venue::Bybit ? bybit_ : binance_; }

    // One account socket per provider at most; the account's logged on with
    // its own login, the other provider's closed; no login of one provider
    // on the other's socket.
    ::testing::AssertionResult accounts_match() const {
        for (const auto v : {Venue::Bybit, Venue::Binance}) {
            if (const auto foreign = foreign_login(v, peer(v)))
                return ::testing::AssertionFailure() << name_of(v) << " saw a login not its own: " << *foreign;
            const std::size_t want = account_ == v ? 1 : 0;
            std::size_t open = 0;
            if (!wstest::eventually([&] { return (open = open_connections(peer(v), private_path(v))) == want; }, 3s))
                return ::testing::AssertionFailure() << open << " account sockets on " << name_of(v) << ", want " << want;
            if (v != current_ && open_connections(peer(v), public_path(v)) != 0)
                return ::testing::AssertionFailure() << "a market socket still open on " << name_of(v);
        }
        return ::testing::AssertionSuccess();
    }

    // The topic is held by the socket `c`, or `c` refused it and the page
    // was told: a refusal of an earlier socket excuses nothing on this one.
    bool streams_or_told(const PeerConnection& c, const std::string& topic, const std::string& symbol) const {
        return c.held.contains(topic) || (c.refused.contains(topic) && refusal_told(symbol));
    }

    bool refusal_told(const std::string& symbol) const {
        for (const auto& e : fx_.sink->named("connection_error")) {
            const auto text = e.payload.get<std::string>();
            if (text.starts_with("Subscription refused for ") && text.find(symbol) != std::string::npos) return true;
        }
        return false;
    }

    // The topics the latest public socket holds, of the listed symbols,
    // whose snapshot the exchange sent on it: Bybit pushes deltas only after
    // a subscription's snapshot, and a topic the socket took after the last
    // settling has had none.
    std::set<std::string> live_topics() const {
        std::set<std::string> live;
        const auto c = latest(peer(current_), public_path(current_));
        if (std::pair{current_, c.conn} != snapshot_conn_) return live;
        for (const auto& topic : c.held) {
            const auto symbol = read_topic(current_, topic).second;
            if (told_.contains(topic) && std::find(list_.begin(), list_.end(), symbol) != list_.end())
                live.insert(topic);
        }
        return live;
    }

    // Waits until the latest public socket's requests are all answered and
    // it holds each listed topic (or refused it, told); then sends
    // Bybit's snapshots of what it newly holds, as the exchange does.
    ::testing::AssertionResult public_settled() {
        PeerConnection c;
        const auto path = public_path(current_);
        const bool settled = wstest::eventually(
            [&] {
                c = latest(peer(current_), path);
                if (!c.open || c.requests == 0 || c.answers != c.requests) return false;
                for (const auto& symbol : list_)
                    for (const auto& [kind, topic] : topics_of(current_, symbol))
                        if (!streams_or_told(c, topic, symbol)) return false;
                return true;
            },
            10s);
        if (!settled)
            return ::testing::AssertionFailure() << "the " << name_of(current_) << " public socket " << c.conn
                                                 << " did not settle: " << c.requests << " requests, " << c.answers
                                                 << " answers";
        if (std::pair{current_, c.conn} != snapshot_conn_) {
            snapshot_conn_ = {current_, c.conn};
            told_.clear();
        }
        for (const auto& topic : told_)
            if (!c.held.contains(topic)) {
                const auto [kind, symbol] = read_topic(current_, topic);
                exchange().forget(kind, symbol);
            }
        std::erase_if(told_, [&](const auto& topic) { return !c.held.contains(topic); });
        for (const auto& topic : c.held) {
            if (told_.contains(topic)) continue;
            told_.insert(topic);
            const auto [kind, symbol] = read_topic(current_, topic);
            if (current_ == Venue::Binance) continue;  // no snapshot: the streams just flow
            if (kind == Kind::Ticker) send(path, exchange().ticker_snapshot(symbol));
            if (kind == Kind::Book) send(path, exchange().book_snapshot(symbol));
            if (kind == Kind::Trade) exchange().forget(kind, symbol);
        }
        return ::testing::AssertionSuccess();
    }

    // The latest account socket logged on once and streams: Bybit's four
    // topics taken, Binance's user data stream subscribed.
    ::testing::AssertionResult private_settled() {
        PeerConnection c;
        const auto v = *account_;
        const bool settled = wstest::eventually(
            [&] {
                c = latest(peer(v), private_path(v));
                if (!c.open || c.valid_logins != 1) return false;
                return v == Venue::Bybit ? c.held.size() == 4 && c.answers == c.requests : c.streaming;
            },
            10s);
        if (!settled)
            return ::testing::AssertionFailure() << "the " << name_of(v) << " account socket " << c.conn
                                                 << " did not settle: " << c.valid_logins << " logins, "
                                                 << c.held.size() << " topics";
        return ::testing::AssertionSuccess();
    }

    std::string settled_or(const ::testing::AssertionResult& settled, std::string what) {
        if (!settled) return "FAILED: " + what + ": " + settled.message();
        return what;
    }

    // A frame of the account in force: Bybit's wallet, order or execution;
    // Binance's position, balance change, stale delivery or execution report.
    std::string account_frame() {
        if (!account_) return "no account";
        auto& x = exchange();
        const auto path = private_path(current_);
        const auto roll = x.pick(10);
        if (current_ == Venue::Bybit) {
            if (roll < 4) send(path, x.wallet_frame());
            else if (roll < 7) send(path, x.order_frame());
            else send(path, x.execution_frame(executions_));
            return roll < 4 ? "a wallet update" : roll < 7 ? "an order report" : "an execution";
        }
        if (roll < 3) {
            send(path, x.position_frame({kCoins[x.pick(kCoins.size())]}));
            return "a position";
        }
        if (roll < 6) {
            send(path, x.change_frame());
            return "a balance change";
        }
        if (roll < 8) {
            if (auto stale = x.stale_frame()) send(path, *stale);
            return "a late position or a repeated change";
        }
        send(path, x.order_frame());
        return "an execution report";
    }

    // The page lists another set of symbols: a symbol added, one removed,
    // or one re-added; with `then_drop`, the public socket drops while the
    // change is still being answered.
    std::string change_list(bool then_drop) {
        auto change = start_list_change();
        if (then_drop && !drop(public_path(current_))) return "FAILED: the dropped public socket never closed";
        async::block_on(async::runtime(), change.ended());
        return settled_or(public_settled(), fmt::format("the list changed to {}{}", fmt::join(list_, ","),
                                                        then_drop ? ", the socket dropped meanwhile" : ""));
    }

    // The page's list changed, its subscription under way.
    async::OwnedTask start_list_change() {
        auto next = list_;
        const auto& symbol = kSymbols[exchange().pick(kSymbols.size())];
        auto it = std::find(next.begin(), next.end(), symbol);
        if (it != next.end() && next.size() > 1)
            next.erase(it);
        else if (it == next.end())
            next.push_back(symbol);
        list_ = next;
        fx_.service.set_symbols(next);
        return async::OwnedTask::spawn([](connect::WebSocketService s) -> async::Task<void> {
            (void)co_await s.bulk_subscribe();
        }(fx_.service));
    }

    // Drops the sockets on `path` and waits until the peer saw the latest
    // close: until then it may still look settled.
    bool drop(const char* path) {
        auto& p = peer(current_);
        const auto conn = latest(p, path).conn;
        p.command({{"cmd", "drop"}, {"path", path}});
        return wstest::eventually([&] {
            for (const auto& e : p.events("close"))
                if (e["conn"] == conn) return true;
            return false;
        }, 10s);
    }

    std::string reconnect_public(const char* how, std::string what) {
        const auto path = public_path(current_);
        const auto before = latest(peer(current_), path).conn;
        peer(current_).command({{"cmd", how}, {"path", path}, {"code", 1001}});
        if (!wstest::eventually([&] { return latest(peer(current_), path).conn != before; }, 10s))
            return "FAILED: no new public socket after " + what;
        return settled_or(public_settled(), what);
    }

    // Binance ends a session: the market streams' serverShutdown, or the
    // account's (serverShutdown, eventStreamTerminated); the program hands
    // the stream to a new socket and closes the old one. Bybit's server
    // closes with "going away".
    std::string server_shutdown() {
        if (current_ == Venue::Bybit) return reconnect_public("close", "a close of the public socket");
        auto& p = peer(current_);
        const bool account = account_ && exchange().coin();
        const auto path = account ? private_path(current_) : public_path(current_);
        const auto before = latest(p, path).conn;
        p.command({{"cmd", !account ? "market-shutdown" : exchange().coin() ? "shutdown" : "terminate"}});
        if (!wstest::eventually([&] { return latest(p, path).conn != before; }, 10s))
            return "FAILED: no new socket after the server's notice";
        const auto what = account ? "the account session ended by the server" : "the market session ended by the server";
        if (auto settled = account ? private_settled() : public_settled(); !settled) return settled_or(settled, what);
        if (!wstest::eventually([&] { return open_connections(p, path) == 1; }, 10s))
            return "FAILED: the old socket stays open after " + std::string(what);
        return what;
    }

    // A drop of the account socket, and with `twice` a second one while the
    // new socket logs on.
    std::string reconnect_private(bool twice) {
        if (!account_) return "no account to reconnect";
        const auto path = private_path(current_);
        const auto before = latest(peer(current_), path).conn;
        peer(current_).command({{"cmd", exchange().coin() ? "drop" : "close"}, {"path", path}, {"code", 1001}});
        auto replaced = before;
        if (twice) {
            if (!wstest::eventually([&] { return latest(peer(current_), path).conn != before; }, 10s))
                return "FAILED: no new account socket";
            // The socket settled on must be the one after both drops: the
            // exchange tells no account event to a socket that is gone.
            replaced = latest(peer(current_), path).conn;
            if (!drop(path)) return "FAILED: the dropped account socket never closed";
        }
        if (!wstest::eventually([&] { return latest(peer(current_), path).conn != replaced; }, 10s))
            return "FAILED: no new account socket";
        return settled_or(private_settled(), twice ? "a drop of the account socket during its logon"
                                                   : "a reconnect of the account socket");
    }

    // The tickers' subscription refused on the next connection: the page is
    // told, naming the symbols, and gets no tickers until a later one.
    std::string refuse_tickers() {
        const std::string topic = topics_of(current_, list_.front()).front().second;
        auto& p = peer(current_);
        refused_.insert(topic);
        p.command({{"cmd", "refuse"}, {"topic", topic}});
        if (!p.wait_for("refusing", ++refusals_[current_])) return "FAILED: the peer took no refusal";
        const auto told = fx_.sink->named("connection_error").size();
        const auto path = public_path(current_);
        const auto before = latest(p, path).conn;
        p.command({{"cmd", "drop"}, {"path", path}});
        if (!wstest::eventually([&] { return latest(p, path).conn != before; }, 10s))
            return "FAILED: no new public socket before the refusal";
        const bool named = wstest::eventually([&] {
            const auto errors = fx_.sink->named("connection_error");
            return errors.size() > told &&
                   errors.back().payload.get<std::string>().starts_with("Subscription refused for ") &&
                   errors.back().payload.get<std::string>().find(list_.front()) != std::string::npos;
        });
        if (!named) return "FAILED: the refusal was not told naming " + list_.front();
        p.command({{"cmd", "refuse"}, {"topic", nullptr}});
        if (!p.wait_for("refusing", ++refusals_[current_])) return "FAILED: the peer kept the refusal";
        return settled_or(public_settled(), fmt::format("a refused ticker subscription on {}", name_of(current_)));
    }

    enum class During { Nothing, AccountDrop, ListChange, AccountLogon };

    // The page's "switch_provider" to the other provider: the market data
    // follows; an account connected is ended, told, and what it showed
    // withdrawn. It comes while nothing else happens, while the account's
    // socket has just dropped and reconnects, or while a change of the
    // page's list is being subscribed, or while the account the page has
    // just connected logs on.
    std::string switch_market(During during) {
        const auto from = current_, to = other(current_);
        if (during == During::AccountLogon) {
            const auto connected = async::block_on(async::runtime(), connect_dual(from));
            if (!connected) return "FAILED: the account did not connect: " + connected.error();
            if (account_) exchange_of(*account_).begin_session();
            account_ = from;
            exchange().forget_all();
            exchange().begin_session();
        }
        if (during == During::AccountDrop && account_)
            peer(from).command({{"cmd", exchange().coin() ? "drop" : "close"}, {"path", private_path(from)}, {"code", 1001}});
        std::optional<async::OwnedTask> change;
        if (during == During::ListChange) {
            change = start_list_change();
            std::this_thread::sleep_for(std::chrono::milliseconds(exchange().pick(80)));
        }
        const auto before = latest(peer(to), public_path(to)).conn;
        async::block_on(async::runtime(), fx_.service.connect_to_provider(name_of(to), peer(to).url("ws", public_path(to))));
        if (change) async::block_on(async::runtime(), change->ended());
        if (account_) {
            ++accounts_ended_;
            exchange_of(*account_).begin_session();
            account_.reset();
        }
        current_ = to;
        exchange().forget_all();
        if (!wstest::eventually([&] { return latest(peer(to), public_path(to)).conn != before; }, 10s))
            return "FAILED: no market socket on " + std::string(name_of(to));
        return settled_or(public_settled(),
                          fmt::format("the market switched from {} to {}{}", name_of(from), name_of(to),
                                      during == During::AccountDrop  ? " while the account socket reconnected"
                                      : during == During::ListChange ? " while the list changed"
                                      : during == During::AccountLogon ? " while its account logged on"
                                                                       : ""));
    }

    // "switch_provider" to the provider in force: its market socket is
    // replaced, the account stays.
    std::string switch_market_to_itself() {
        const auto path = public_path(current_);
        const auto before = latest(peer(current_), path).conn;
        async::block_on(async::runtime(), fx_.service.connect_to_provider(name_of(current_), peer(current_).url("ws", path)));
        if (!wstest::eventually([&] { return latest(peer(current_), path).conn != before; }, 10s))
            return "FAILED: no new market socket";
        return settled_or(public_settled(), fmt::format("the market switched to {} again", name_of(current_)));
    }

    // "rust_websocket_switch_provider" with an account: everything of the
    // service stops (what the account showed is withdrawn) and `to`'s market
    // data and account start, the account logging on with `to`'s login.
    std::string log_on(Venue to) {
        const auto before_public = latest(peer(to), public_path(to)).conn;
        const auto before_private = latest(peer(to), private_path(to)).conn;
        const auto connected = async::block_on(async::runtime(), connect_dual(to));
        const auto what = fmt::format("{} connected with its account (from {}{})", name_of(to), name_of(current_),
                                      account_ ? " with an account" : "");
        if (!connected) return "FAILED: " + what + ": " + connected.error();
        if (account_) exchange_of(*account_).begin_session();
        current_ = to;
        account_ = to;
        exchange().forget_all();
        exchange().begin_session();
        if (!wstest::eventually([&] { return latest(peer(to), public_path(to)).conn != before_public; }, 10s))
            return "FAILED: no market socket on " + std::string(name_of(to));
        if (!wstest::eventually([&] { return latest(peer(to), private_path(to)).conn != before_private; }, 10s))
            return "FAILED: no account socket on " + std::string(name_of(to));
        if (auto settled = public_settled(); !settled) return settled_or(settled, what);
        if (auto settled = private_settled(); !settled) return settled_or(settled, what);
        // Binance tells balance changes only of coins whose position it told.
        if (to == Venue::Binance) send(private_path(to), exchange().position_frame(kCoins));
        return what;
    }

    async::Task<Result<void>> connect_dual(Venue to) {
        const Json credentials = to == Venue::Bybit ? Json{{"apiKey", kBybitKey}, {"apiSecret", kBybitSecret}}
                                                    : Json{{"apiKey", kBinanceKey}, {"apiSecret", kBinanceSecret}};
        return fx_.service.connect_dual(name_of(to), peer(to).url("ws", public_path(to)),
                                        peer(to).url("ws", private_path(to)), "http://127.0.0.1:8090", credentials);
    }

    inline static const std::map<std::string, std::pair<double, double>> kNoBalances{};

    std::mt19937 rng_;
    Exchange bybit_, binance_;
    std::future<std::unique_ptr<PeerProcess>> binance_start_;
    std::unique_ptr<PeerProcess> bybit_peer_, binance_peer_;
    wstest::AdapterFixture fx_{"bybit", 10ms};
    Venue first_ = Venue::Bybit;
    Venue current_ = Venue::Bybit;
    std::optional<Venue> account_;  // the provider whose account is logged on
    std::size_t accounts_ended_ = 0;  // accounts a switch ended, each told the page
    std::vector<std::string> list_;
    std::pair<Venue, std::int64_t> snapshot_conn_{Venue::Bybit, 0};
    std::set<std::string> told_;  // topics of the snapshot socket seen held
    std::set<std::string> refused_;  // topics the test made a peer refuse
    std::map<Venue, std::size_t> refusals_;
    std::set<std::string> executions_;  // every execution id sent
};

TEST(MarketSession, ThePagesLastRecordsAndBalancesEqualTheExchangeModel) {
    testing::TempHome home;
    LogCapture log;
    for (const auto& run : quintavo::testing::session_runs(1, 12)) {
        SCOPED_TRACE(run.replay);
        const auto seed = static_cast<std::uint32_t>(run.seed);
        const auto steps = run.steps;
        MarketSession session(seed);
        ASSERT_TRUE(session.start()) << "seed " << seed;
        ASSERT_TRUE(session.matches()) << "seed " << seed << " after the logon";
        for (std::size_t i = 1; i <= steps; ++i) {
            const auto what = session.step();
            ASSERT_FALSE(what.starts_with("FAILED")) << "seed " << seed << " step " << i << ": " << what;
            ASSERT_TRUE(session.matches()) << "seed " << seed << " step " << i << " (" << what << ")";
        }
    }
}

}  // namespace
}  // namespace quintavo::providers
