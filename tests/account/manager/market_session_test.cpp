// A seeded, randomised session against a Bybit peer that plays an exchange
// model: the public stream's snapshots after every subscription, bursts of
// ticker deltas, trades and book deltas, the private stream's wallet, drops
// and server shutdowns of either socket, refused subscriptions. After every
// step the page's last ticker, book ticker and trade of each symbol, and each
// balance, equal the model's.
//
// Seeds and lengths: support/session_seeds.h. A failing seed prints its
// replay line and its step.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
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
const std::vector<std::string> kSymbols = {"BTCUSDT", "ETHUSDT", "SOLUSDT"};
const std::vector<std::string> kCoins = {"USDT", "BTC"};

// Prices are on a grid of quarters: their texts read back exactly.
std::string text(double value) { return fmt::format("{}", value); }

// What the exchange has told of one symbol.
struct SymbolModel {
    double last = 0, high = 0, low = 0, prev = 0, bid = 0, ask = 0;  // the ticker's
    double book_bid = 0, book_ask = 0, bid_size = 1, ask_size = 1;  // the book's single level a side
    std::optional<std::pair<double, double>> trade;  // price, quantity
    std::uint64_t update = 0;                        // the book's "u"
};

struct Expected {
    Json ticker, book, trade;
};

class Exchange {
public:
    explicit Exchange(std::uint32_t seed) : rng_(seed) {
        for (const auto& s : kSymbols) symbols_[s] = SymbolModel{};
    }

    double quarter(double lo, double hi) { return std::uniform_int_distribution<int>(int(lo * 4), int(hi * 4))(rng_) / 4.0; }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }
    std::mt19937& rng() { return rng_; }

    // The snapshots the exchange sends once a symbol's topics are subscribed;
    // with `tickers` false the tickers' subscription was refused.
    std::vector<std::string> snapshots(bool tickers) {
        tickers_live_ = tickers;
        std::vector<std::string> frames;
        for (auto& [symbol, m] : symbols_) {
            const double bid = m.bid, ask = m.ask, last = m.last, high = m.high, low = m.low, prev = m.prev;
            m.last = quarter(100, 200);
            m.prev = quarter(100, 200);
            m.high = m.last + quarter(0, 10);
            m.low = m.last - quarter(0, 10);
            m.bid = m.last - quarter(0.25, 2);
            m.ask = m.last + quarter(0.25, 2);
            m.book_bid = m.bid;
            m.book_ask = m.ask;
            m.bid_size = quarter(1, 9);
            m.ask_size = quarter(1, 9);
            m.update = 1;
            frames.push_back(fmt::format(
                R"({{"topic":"tickers.{0}","type":"snapshot","cs":{1},"ts":{1},"data":{{"symbol":"{0}","lastPrice":"{2}",)"
                R"("highPrice24h":"{3}","lowPrice24h":"{4}","prevPrice24h":"{5}","volume24h":"10","price24hPcnt":"0.01",)"
                R"("bid1Price":"{6}","bid1Size":"1","ask1Price":"{7}","ask1Size":"1"}}}})",
                symbol, ++clock_, text(m.last), text(m.high), text(m.low), text(m.prev), text(m.bid), text(m.ask)));
            if (!tickers) {
                frames.pop_back();
                std::tie(m.bid, m.ask, m.last, m.high, m.low, m.prev) = std::tie(bid, ask, last, high, low, prev);
            }
            frames.push_back(book_frame(symbol, m, "snapshot",
                                        fmt::format(R"([["{}","{}"]])", text(m.book_bid), text(m.bid_size)),
                                        fmt::format(R"([["{}","{}"]])", text(m.book_ask), text(m.ask_size))));
        }
        return frames;
    }

    // One frame of a burst: a ticker delta with a few fields, a trade frame
    // of one to three trades, or a book delta.
    std::string burst_frame() {
        auto& [symbol, m] = *std::next(symbols_.begin(), static_cast<long>(pick(symbols_.size())));
        switch (tickers_live_ ? pick(3) : 1 + pick(2)) {
        case 0: {
            Json data = {{"symbol", symbol}};
            if (coin()) data["lastPrice"] = text(m.last = quarter(100, 200));
            if (coin()) data["bid1Price"] = text(m.bid = m.last - quarter(0.25, 2));
            if (coin()) data["ask1Price"] = text(m.ask = m.last + quarter(0.25, 2));
            if (coin()) data["highPrice24h"] = text(m.high = quarter(200, 220));
            if (coin()) data["lowPrice24h"] = text(m.low = quarter(80, 100));
            return Json{{"topic", "tickers." + symbol}, {"type", "delta"}, {"cs", ++clock_}, {"ts", clock_}, {"data", data}}
                .dump();
        }
        case 1: {
            Json trades = Json::array();
            for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) {
                const double price = quarter(100, 200), quantity = quarter(0.25, 5);
                m.trade = {price, quantity};
                trades.push_back({{"T", ++clock_}, {"s", symbol}, {"S", coin() ? "Buy" : "Sell"}, {"v", text(quantity)},
                                  {"p", text(price)}, {"L", "PlusTick"}, {"i", fmt::format("t{}", clock_)}, {"BT", false}});
            }
            return Json{{"topic", "publicTrade." + symbol}, {"type", "snapshot"}, {"ts", clock_}, {"data", trades}}.dump();
        }
        default: {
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
        }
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

    // What the page's last events must hold of `symbol`.
    Expected expected(const std::string& symbol) const {
        const auto& m = symbols_.at(symbol);
        Expected e;
        e.ticker = {{"price", m.last}, {"bid_price", m.bid}, {"ask_price", m.ask}, {"high_price", m.high},
                    {"low_price", m.low}, {"open_price", m.prev}};
        e.book = {{"bid_price", m.book_bid}, {"bid_quantity", m.bid_size}, {"ask_price", m.book_ask},
                  {"ask_quantity", m.ask_size}};
        if (m.trade) e.trade = {{"price", m.trade->first}, {"quantity", m.trade->second}};
        return e;
    }
    const std::map<std::string, std::pair<double, double>>& balances() const { return balances_; }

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
    bool tickers_live_ = true;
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

class MarketSession {
public:
    explicit MarketSession(std::uint32_t seed)
        : exchange_(seed), peer_("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"}) {
        bybit_.service.set_symbols(kSymbols);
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
    }

    // Both sockets up and subscribed, the snapshots sent.
    ::testing::AssertionResult start() {
        private_logins_ = 1;
        if (!public_subscribed(1)) return ::testing::AssertionFailure() << "no subscriptions";
        if (peer_.events("auth").size() != 1) return ::testing::AssertionFailure() << "not one login";
        send_snapshots();
        return ::testing::AssertionSuccess();
    }

    // One step drawn at random; its description.
    std::string step() {
        const auto roll = exchange_.pick(100);
        if (roll < 55) {
            const auto n = 1 + exchange_.pick(8);
            for (std::size_t i = 0; i < n; ++i) send(kPublic, exchange_.burst_frame());
            return fmt::format("a burst of {}", n);
        }
        if (roll < 70) {
            send(kPrivate, exchange_.wallet_frame());
            return "a wallet update";
        }
        if (roll < 78) return reconnect_public("drop", "a drop of the public socket");
        if (roll < 84) return reconnect_public("close", "a server shutdown of the public socket");
        if (roll < 88) return refuse_tickers();
        if (roll < 94) {
            peer_.command({{"cmd", exchange_.coin() ? "drop" : "close"}, {"path", kPrivate}, {"code", 1001}});
            ++private_logins_;
            if (!peer_.wait_for("subscribe", 3 * public_rounds_ + 4 * private_logins_, 10s)) return "FAILED: no private resubscription";
            return "a reconnect of the private socket";
        }
        std::this_thread::sleep_for(20ms);
        return "quiet";
    }

    // The page against the model, once the stream has settled.
    ::testing::AssertionResult matches() const {
        std::string why;
        const bool settled = wstest::eventually(
            [&] {
                for (const auto& symbol : kSymbols) {
                    const auto want = exchange_.expected(symbol);
                    if (!holds(last_of(*bybit_.sink, "normalized_ticker", "symbol", symbol), want.ticker)) {
                        why = fmt::format("ticker of {}: page {} model {}", symbol,
                                          last_of(*bybit_.sink, "normalized_ticker", "symbol", symbol).value_or(Json()).dump(),
                                          want.ticker.dump());
                        return false;
                    }
                    if (!holds(last_of(*bybit_.sink, "normalized_book_ticker", "symbol", symbol), want.book)) {
                        why = fmt::format("book of {}: page {} model {}", symbol,
                                          last_of(*bybit_.sink, "normalized_book_ticker", "symbol", symbol).value_or(Json()).dump(),
                                          want.book.dump());
                        return false;
                    }
                    if (!want.trade.is_null() && !holds(last_of(*bybit_.sink, "normalized_trade", "symbol", symbol), want.trade)) {
                        why = fmt::format("trade of {}: page {} model {}", symbol,
                                          last_of(*bybit_.sink, "normalized_trade", "symbol", symbol).value_or(Json()).dump(),
                                          want.trade.dump());
                        return false;
                    }
                }
                for (const auto& [asset, balance] : exchange_.balances()) {
                    const Json want = {{"total", balance.first}, {"available", balance.second}};
                    if (!holds(last_of(*bybit_.sink, "balance_update", "asset", asset), want)) {
                        why = fmt::format("balance of {}: page {} model {}", asset,
                                          last_of(*bybit_.sink, "balance_update", "asset", asset).value_or(Json()).dump(),
                                          want.dump());
                        return false;
                    }
                }
                return true;
            },
            3s);
        if (settled) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << why;
    }

private:
    void send(const char* path, const std::string& text) {
        peer_.command({{"cmd", "send"}, {"path", path}, {"text", text}});
    }

    bool public_subscribed(std::size_t rounds) {
        public_rounds_ = rounds;
        return peer_.wait_for("subscribe", 3 * public_rounds_ + 4 * private_logins_, 10s);
    }

    void send_snapshots(bool tickers = true) {
        for (const auto& frame : exchange_.snapshots(tickers)) send(kPublic, frame);
    }

    std::string reconnect_public(const char* how, std::string what) {
        peer_.command({{"cmd", how}, {"path", kPublic}, {"code", 1001}});
        if (!public_subscribed(public_rounds_ + 1)) return "FAILED: no public resubscription after " + what;
        send_snapshots();
        return what;
    }

    // The tickers' subscription refused on the next connection: the page is
    // told, naming the symbols, and gets no tickers until a later one.
    std::string refuse_tickers() {
        const std::string topic = "tickers." + kSymbols.front();
        peer_.command({{"cmd", "refuse"}, {"topic", topic}});
        if (!peer_.wait_for("refusing", ++refusals_)) return "FAILED: the peer took no refusal";
        const auto told = bybit_.sink->named("connection_error").size();
        peer_.command({{"cmd", "drop"}, {"path", kPublic}});
        if (!public_subscribed(public_rounds_ + 1)) return "FAILED: no public resubscription before the refusal";
        const bool named = wstest::eventually([&] {
            const auto errors = bybit_.sink->named("connection_error");
            return errors.size() > told &&
                   errors.back().payload.get<std::string>().starts_with("Subscription refused for " + kSymbols.front());
        });
        if (!named) return "FAILED: the refusal was not told naming " + kSymbols.front();
        peer_.command({{"cmd", "refuse"}, {"topic", nullptr}});
        if (!peer_.wait_for("refusing", ++refusals_)) return "FAILED: the peer kept the refusal";
        send_snapshots(false);
        return "a refused ticker subscription";
    }

    Exchange exchange_;
    PeerProcess peer_;
    wstest::AdapterFixture bybit_{"bybit", 10ms};
    async::OwnedTask market_, trading_;
    std::size_t public_rounds_ = 0;
    std::size_t private_logins_ = 0;
    std::size_t refusals_ = 0;
};

TEST(MarketSession, ThePagesLastRecordsAndBalancesEqualTheExchangeModel) {
    testing::TempHome home;
    LogCapture log;
    for (const auto& run : quintavo::testing::session_runs(2, 12)) {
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
