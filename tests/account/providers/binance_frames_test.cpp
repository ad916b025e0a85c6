// The adapter's own reading of market frames (simdjson on demand) against
// the general path the connection falls back to: parsed as JSON, then the
// kind tests and parses. Both give the same answer: the same record, or none.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "account/providers/binance_provider.h"
#include "core/json.h"

namespace quintavo::providers {
namespace {

constexpr std::string_view kTicker =
    R"({"e":"24hrTicker","E":1700000000123,"s":"BTCUSDT","p":"-12.5","P":"-0.03","o":"42012.5","h":"42500",)"
    R"("l":"41000.25","c":"42000","v":"1234.5","b":"41999.9","a":"42000.1"})";

// The text followed by the padding the connection guarantees.
MarketRecord read(const BinanceProvider& binance, std::string_view text) {
    std::string padded(text);
    padded.append(kFramePadding, ' ');
    return binance.read_market_frame(std::string_view(padded.data(), text.size()));
}

// What the market-data connection makes of the frame without the adapter's
// own reading.
MarketRecord general(const BinanceProvider& binance, std::string_view text) {
    auto message = parse_json(text);
    if (!message || binance.is_trading_message(*message)) return {};
    if (binance.is_ticker_message(*message)) {
        if (auto t = binance.parse_ticker(*message)) return *t;
    } else if (binance.is_trade_message(*message)) {
        if (auto t = binance.parse_trade(*message)) return *t;
    } else if (binance.is_book_ticker_message(*message)) {
        if (auto b = binance.parse_book_ticker(*message)) return *b;
    }
    return {};
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The JSON forms without their timestamps, and the timestamps apart: a
// timestamp of "now" is only known to be recent.
void expect_same(const MarketRecord& fast, const MarketRecord& slow, std::uint64_t before, const std::string& what) {
    ASSERT_EQ(fast.index(), slow.index()) << what;
    std::visit(
        [&](const auto& f) {
            using Record = std::decay_t<decltype(f)>;
            if constexpr (!std::is_same_v<Record, std::monostate>) {
                const auto& s = std::get<Record>(slow);
                Json fj = to_json(f), sj = to_json(s);
                fj.erase("timestamp");
                sj.erase("timestamp");
                EXPECT_EQ(fj.dump(), sj.dump()) << what;
                if (f.timestamp != s.timestamp) {
                    EXPECT_GE(f.timestamp, before) << what;
                    EXPECT_GE(s.timestamp, before) << what;
                }
            }
        },
        fast);
}

TEST(BinanceFrames, TheExchangesShapesAreTakenWithTheGeneralPathsRecord) {
    const BinanceProvider binance;
    const std::string ticker(kTicker);
    const std::vector<std::string> frames = {
        ticker,
        R"({"stream":"btcusdt@ticker","data":)" + ticker + "}",
        R"({"data":)" + ticker + R"(,"stream":"btcusdt@ticker"})",
        R"({"stream":"ethusdt@trade","data":{"e":"trade","E":1,"s":"ETHUSDT","t":9,"p":"2000.5","q":"0.25","T":1700000000999,"m":true,"M":true}})",
        R"({"e":"trade","s":"ETHUSDT","p":"1","q":"2","m":false,"T":5})",
        R"({"stream":"bnbusdt@bookTicker","data":{"u":400900217,"s":"BNBUSDT","b":"25.35","B":"31.21","a":"25.36","A":"40.66"}})",
        R"({"u":400900217,"s":"BNBUSDT","b":"25.35","B":"31.21","a":"25.36","A":"40.66"})",
        // Escapes in keys and texts are read as the general parser reads them.
        R"({"e":"24hrTicker","E":7,"\u0073":"BTC\u0055SDT","p":"1","P":"2","o":"3","h":"4","l":"5","c":"6","v":"7","b":"8","a":"9"})",
        R"( {"s":"X","b":"1","B":"2","a":"3","A":"4","x":null,"y":false} )",
    };
    for (const auto& frame : frames) {
        const auto before = now_ms();
        const auto fast = read(binance, frame);
        EXPECT_FALSE(std::holds_alternative<std::monostate>(fast)) << frame;
        expect_same(fast, general(binance, frame), before, frame);
    }
}

TEST(BinanceFrames, EveryFieldRuleGivesTheGeneralPathsAnswer) {
    const BinanceProvider binance;
    const std::vector<std::pair<const char*, const char*>> changes = {
        {"b", R"("n/a")"}, {"a", R"("")"},      {"b", nullptr},       {"b", "41999.9"},   {"c", "42000"},
        {"c", R"(" 42000")"}, {"c", R"("1,000")"}, {"c", R"("")"},    {"o", nullptr},     {"h", R"("x")"},
        {"P", nullptr},    {"p", R"("--1")"},  {"s", nullptr},       {"s", "7"},         {"E", nullptr},
        {"c", R"("+1e3")"}, {"c", R"("-.5")"}, {"c", R"("INF")"},    {"c", R"("nan")"},  {"c", R"x("nan(1)")x"},
        {"c", R"("0x10")"}, {"c", R"("1e999")"}, {"E", R"("1700000000123")"}, {"E", "-5"}, {"E", "1.5"},
        {"E", "null"},     {"E", "true"},      {"E", "18446744073709551616"}, {"E", "18446744073709551615"},
        {"E", "0"},        {"e", R"("executionReport")"}, {"e", "5"}, {"id", "1"}, {"data", "{}"},
        {"stream", R"("btcusdt@ticker")"}, {"stream", "5"}, {"nested", R"({"a":1})"},
    };
    for (const auto& [key, value] : changes) {
        Json message = *parse_json(kTicker);
        if (value) message[key] = *parse_json(value);
        else message.erase(key);
        const std::string frame = message.dump();
        const auto before = now_ms();
        expect_same(read(binance, frame), general(binance, frame), before, frame);
    }
}

// Frames on which the two readers once parted, and the forms the service
// sends beside the day's ticker: each reader gives the same answer.
TEST(BinanceFrames, BothReadersGiveTheSameAnswer) {
    const BinanceProvider binance;
    std::string day(kTicker);
    std::string hour(kTicker);
    hour.replace(hour.find("24hrTicker"), 10, "1hTicker");
    std::string minus_zero(kTicker);
    minus_zero.replace(minus_zero.find("1700000000123"), 13, "-0");
    struct Case {
        std::string frame;
        bool record;
    };
    const std::vector<Case> cases = {
        {minus_zero, true},  // -0 is the integer 0 in both
        {R"({"stream":"btcusdt@ticker","data":)" + minus_zero + "}", true},
        {hour, false},
        {R"({"stream":"btcusdt@ticker_1h","data":)" + hour + "}", false},
        {R"({"stream":"btcusdt@ticker_4h","data":)" + day + "}", false},
        {R"({"stream":"btcusdt@ticker_1d","data":)" + day + "}", false},
        {R"({"stream":"btcusdt@24hrTicker","data":)" + day + "}", false},
        {R"({"stream":"pqia91ma19a5s61cv6a81va65sdf19v8a65a1a5s61cv6a81va65sdf19v8a65a1","data":)"
         R"({"e":"outboundAccountPosition","E":1,"u":1,"B":[{"a":"USDT","f":"1","l":"0"}]}})",
         false},
        {R"({"stream":"!serverShutdown","data":{"e":"serverShutdown","E":1}})", false},
        {R"({"stream":"btcusdt@ticker","data":{"e":"executionReport","E":1,"s":"X","c":"1","P":"1","p":"1",)"
         R"("o":"1","h":"1","l":"1","v":"1"}})",
         false},
    };
    for (const auto& c : cases) {
        const auto before = now_ms();
        const auto fast = read(binance, c.frame);
        const auto slow = general(binance, c.frame);
        EXPECT_EQ(!std::holds_alternative<std::monostate>(slow), c.record) << c.frame;
        if (std::holds_alternative<std::monostate>(fast)) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(slow)) << c.frame;
            continue;
        }
        expect_same(fast, slow, before, c.frame);
    }
    const auto stamped = read(binance, minus_zero);
    ASSERT_TRUE(std::holds_alternative<NormalizedTicker>(stamped));
    EXPECT_EQ(std::get<NormalizedTicker>(stamped).timestamp, 0u);
}

TEST(BinanceFrames, UnusualShapesGiveTheGeneralPathsAnswer) {
    const BinanceProvider binance;
    const std::string ticker(kTicker);
    struct Case {
        std::string frame;
        bool record;
    };
    const std::vector<Case> cases = {
        // Account data and answers belong to the trading side.
        {R"({"e":"executionReport","E":1,"s":"BTCUSDT","c":"x","P":"1","p":"1","q":"1"})", false},
        {R"({"id":"1","status":200,"result":{}})", false},
        {R"({"id":1,"result":null})", false},
        {R"({"event":{"e":"balanceUpdate"},"s":"X","c":"1","P":"1","p":"1","o":"1","h":"1","l":"1","v":"1","E":1})",
         false},
        {R"({"event":{"x":1},"s":"X","c":"1","P":"1","p":"1","o":"1","h":"1","l":"1","v":"1","E":1})", true},
        // A repeated key counts with its last value.
        {R"({"s":"X","s":"Y","c":"1","P":"1","p":"1","o":"1","h":"1","l":"1","v":"1","b":"1","a":"1","E":1})", true},
        {R"({"stream":"x@ticker","data":{"s":"X"},"data":)" + ticker + "}", true},
        // Not JSON, or more than one value.
        {R"({"s":"X","c":"1")", false},
        {"not json", false},
        {ticker + " {}", false},
        {ticker + "x", false},
        // Bytes after the value, a NUL among them: not a frame to either reader.
        {R"({"e":"trade","E":1,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":1,"m":true})" + std::string(1, '\0'), false},
        {ticker + std::string(1, '\0') + "x", false},
        // Nested values are read and validated; where a rule needs a text they count as missing.
        {R"({"s":"X","c":"1","P":"1","p":"1","o":"1","h":"1","l":"1","v":"1","b":"1","a":"1","E":1,"w":[1]})", true},
        {R"({"s":"X","c":"1","P":"1","p":"1","o":"1","h":"1","l":"1","v":"1","b":"1","a":"1","E":{"x":[]}})", true},
        {R"({"s":"X","c":"1","P":"1","p":"1","o":"1","h":"1","l":"1","v":"1","b":"1","a":"1","E":1,"w":[1,]})", false},
        {R"({"s":{},"c":"1","P":"1","p":"1","o":"1","h":"1","l":"1","v":"1","b":"1","a":"1","E":1})", false},
        {R"({"stream":"x@ticker"})", false},
        {R"({"stream":"x@ticker","data":[1]})", false},
        {R"({"stream":"x@depth","data":{"s":"X"}})", false},
        {R"({"stream":5,"data":)" + ticker + "}", true},
        {R"({"data":{"s":"X","c":"1","P":"1"}})", false},
        {R"([1,2])", false},
        {R"("btcusdt@ticker")", false},
        {"", false},
        // Deeper than the general parse goes.
        {R"({"s":"X","b":"1","B":"2","a":"3","A":"4","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         false},
        // A number the general parser cannot hold.
        {R"({"s":"X","b":"1","B":"2","a":"3","A":"4","x":1e400})", false},
        // Invalid UTF-8 inside a text.
        {"{\"s\":\"X\xff\",\"b\":\"1\",\"B\":\"2\",\"a\":\"3\",\"A\":\"4\"}", false},
    };
    for (const auto& c : cases) {
        const auto before = now_ms();
        const auto slow = general(binance, c.frame);
        EXPECT_EQ(!std::holds_alternative<std::monostate>(slow), c.record) << c.frame;
        expect_same(read(binance, c.frame), slow, before, c.frame);
    }
}

}  // namespace
}  // namespace quintavo::providers
