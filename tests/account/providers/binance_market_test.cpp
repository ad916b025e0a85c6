#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "account/providers/binance_provider.h"
#include "core/json.h"

namespace quintavo::providers::binance_market_test {
namespace {

Json parse(std::string_view text) { return *parse_json(text); }

constexpr std::string_view kTicker =
    R"({"e":"24hrTicker","E":1700000000123,"s":"BTCUSDT","p":"-12.5","P":"-0.03","o":"42012.5","h":"42500",)"
    R"("l":"41000.25","c":"42000","v":"1234.5","b":"41999.9","a":"42000.1"})";

TEST(BinanceKinds, RawAndCombinedMessagesAreTestedByStreamNameOrKeys) {
    const BinanceProvider binance;
    struct Case {
        const char* message;
        bool ticker, trade, book;
    };
    const std::vector<Case> cases = {
        {R"({"stream":"btcusdt@ticker","data":{}})", true, false, false},
        // Only the 24 h ticker: a rolling window's carries the window's figures.
        {R"({"stream":"btcusdt@24hrTicker","data":{}})", false, false, false},
        {R"({"stream":"btcusdt@ticker_1h","data":{}})", false, false, false},
        {R"({"stream":"btcusdt@ticker_4h","data":{}})", false, false, false},
        {R"({"stream":"btcusdt@ticker_1d","data":{}})", false, false, false},
        {R"({"e":"1hTicker","s":"X","c":"1","P":"1"})", false, false, false},
        {R"({"e":"24hrTicker","s":"X","c":"1","P":"1"})", true, false, false},
        {R"({"data":{"e":"4hTicker","s":"X","c":"1","P":"1"}})", false, false, false},
        {R"({"stream":"btcusdt@trade","data":{}})", false, true, false},
        {R"({"stream":"btcusdt@bookTicker","data":{}})", false, false, true},
        // aggTrade has a capital T: "@trade" is not in it.
        {R"({"stream":"btcusdt@aggTrade","data":{"s":"X","p":"1","q":"1"}})", false, false, false},
        {R"({"stream":"btcusdt@TICKER","data":{}})", false, false, false},
        // A stream that is not a text: the ticker test looks into "data", the others at the top.
        {R"({"stream":5,"data":{"s":"X","c":"1","P":"1","p":"1","q":"1","b":"1","a":"1"}})", true, false, false},
        {R"({"data":{"s":"X","c":"1"}})", false, false, false},
        {R"({"data":[1,2]})", false, false, false},
        // Raw: keys only, whatever their values.
        {R"({"s":"X","c":"1","P":"1","p":"1","q":"1","b":"1","a":"1"})", true, true, true},
        {R"({"s":1,"p":null,"q":[]})", false, true, false},
        {R"({"s":"X","b":"1","a":"1"})", false, false, true},
        {R"([{"s":"X","c":"1","P":"1"}])", false, false, false},
        {R"("btcusdt@ticker")", false, false, false},
    };
    for (const auto& c : cases) {
        const Json message = parse(c.message);
        EXPECT_EQ(binance.is_ticker_message(message), c.ticker) << c.message;
        EXPECT_EQ(binance.is_trade_message(message), c.trade) << c.message;
        EXPECT_EQ(binance.is_book_ticker_message(message), c.book) << c.message;
    }
}

TEST(BinanceTicker, RawAndCombinedFormsGiveTheSameRecord) {
    const BinanceProvider binance;
    const auto raw = binance.parse_ticker(parse(kTicker));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->symbol, "BTCUSDT");
    EXPECT_EQ(raw->price, 42000);
    EXPECT_EQ(raw->bid_price, 41999.9);
    EXPECT_EQ(raw->ask_price, 42000.1);
    EXPECT_EQ(raw->price_change_percent, -0.03);
    EXPECT_EQ(raw->price_change, -12.5);
    EXPECT_EQ(raw->open_price, 42012.5);
    EXPECT_EQ(raw->high_price, 42500);
    EXPECT_EQ(raw->low_price, 41000.25);
    EXPECT_EQ(raw->volume, 1234.5);
    EXPECT_EQ(raw->timestamp, 1700000000123u);
    EXPECT_EQ(raw->market_type, "Crypto");

    const auto combined = binance.parse_ticker(parse(fmt::format(R"({{"stream":"btcusdt@ticker","data":{}}})", kTicker)));
    ASSERT_TRUE(combined);
    EXPECT_EQ(to_json(*combined), to_json(*raw));

    // "data" wins over event fields at the top level.
    Json both = parse(kTicker);
    both["data"] = parse(kTicker);
    both["data"]["s"] = "ETHUSDT";
    EXPECT_EQ(binance.parse_ticker(both)->symbol, "ETHUSDT");
}

// Each case changes one member of the ticker; nullopt in `bid` means no record.
TEST(BinanceTicker, FieldRulesDecideBetweenNoRecordAFallbackAndAValue) {
    const BinanceProvider binance;
    struct Case {
        const char* key;
        const char* value;  // JSON text; nullptr removes the key
        bool record;
    };
    const std::vector<Case> cases = {
        {"b", R"("n/a")", true},  {"a", R"("")", true},     {"b", nullptr, true},      {"b", "41999.9", false},
        {"c", "42000", false},    {"c", R"(" 42000")", false}, {"c", R"("42000 ")", false}, {"c", R"("1,000")", false},
        {"c", R"("")", false},    {"o", nullptr, false},    {"h", R"("x")", false},    {"l", nullptr, false},
        {"v", nullptr, false},    {"P", nullptr, false},    {"p", R"("--1")", false},  {"s", nullptr, false},
        {"s", "7", false},        {"E", nullptr, false},    {"c", R"("+1e3")", true},  {"c", R"("-.5")", true},
        {"c", R"("INF")", true},  {"c", R"("-Infinity")", true}, {"c", R"("nan")", true}, {"c", R"x("nan(1)")x", false},
        {"c", R"("+-1")", false}, {"c", R"("0x10")", false}, {"c", R"("1e999")", true},
    };
    for (const auto& c : cases) {
        Json message = parse(kTicker);
        if (c.value) message[c.key] = parse(c.value);
        else message.erase(c.key);
        const auto ticker = binance.parse_ticker(message);
        EXPECT_EQ(ticker.has_value(), c.record) << c.key << " = " << (c.value ? c.value : "(absent)");
    }
    Json message = parse(kTicker);
    message["b"] = "n/a";
    EXPECT_EQ(binance.parse_ticker(message)->bid_price, 0.0);
    // A futures ticker has no quote at all: both stay empty, written null.
    message.erase("b");
    message.erase("a");
    const auto futures = binance.parse_ticker(message);
    ASSERT_TRUE(futures);
    EXPECT_FALSE(futures->bid_price);
    EXPECT_FALSE(futures->ask_price);
    EXPECT_TRUE(to_json(*futures)["bid_price"].is_null());
    EXPECT_TRUE(to_json(*futures)["ask_price"].is_null());
    message["c"] = "+1e3";
    EXPECT_EQ(binance.parse_ticker(message)->price, 1000.0);
    message["c"] = "-Infinity";
    EXPECT_EQ(binance.parse_ticker(message)->price, -INFINITY);
    message["c"] = "1e999";
    EXPECT_EQ(binance.parse_ticker(message)->price, INFINITY);
    message["c"] = "NaN";
    EXPECT_TRUE(std::isnan(binance.parse_ticker(message)->price));
}

TEST(BinanceTicker, ATimestampThatIsNoNonNegativeIntegerIsNow) {
    const BinanceProvider binance;
    for (const char* stamp : {R"("1700000000123")", "-5", "1.5", "null", "true", "18446744073709551616"}) {
        Json message = parse(kTicker);
        message["E"] = parse(stamp);
        const auto before = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        const auto ticker = binance.parse_ticker(message);
        ASSERT_TRUE(ticker) << stamp;
        EXPECT_GE(ticker->timestamp, before) << stamp;
    }
    Json message = parse(kTicker);
    message["E"] = 0;
    EXPECT_EQ(binance.parse_ticker(message)->timestamp, 0u);
    message["E"] = 18446744073709551615u;
    EXPECT_EQ(binance.parse_ticker(message)->timestamp, 18446744073709551615u);
}

TEST(BinanceTrade, FieldsAndTheirRules) {
    const BinanceProvider binance;
    const auto trade = binance.parse_trade(parse(
        R"({"stream":"ethusdt@trade","data":{"e":"trade","s":"ETHUSDT","p":"2000.5","q":"0.25","m":true,"T":1700000000999}})"));
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->symbol, "ETHUSDT");
    EXPECT_EQ(trade->price, 2000.5);
    EXPECT_EQ(trade->quantity, 0.25);
    EXPECT_TRUE(trade->is_buyer_maker);
    EXPECT_EQ(trade->timestamp, 1700000000999u);

    const std::string base = R"({"s":"ETHUSDT","p":"1","q":"2","m":false,"T":5})";
    struct Case {
        const char* key;
        const char* value;
        bool record;
        bool maker;
    };
    const std::vector<Case> cases = {
        {"m", nullptr, false, false}, {"m", R"("true")", true, false}, {"m", "1", true, false},
        {"m", "true", true, true},    {"T", nullptr, false, false},    {"p", "1", false, false},
        {"q", R"("q")", false, false}, {"s", "null", false, false},
    };
    for (const auto& c : cases) {
        Json message = parse(base);
        if (c.value) message[c.key] = parse(c.value);
        else message.erase(c.key);
        const auto parsed = binance.parse_trade(message);
        ASSERT_EQ(parsed.has_value(), c.record) << c.key;
        if (parsed) {
            EXPECT_EQ(parsed->is_buyer_maker, c.maker) << c.key;
        }
    }
    EXPECT_FALSE(binance.parse_trade(parse(R"({"stream":"x@trade","data":[1]})")));
    EXPECT_FALSE(binance.parse_ticker(parse(R"({"stream":"x@ticker","data":[1]})")));
    EXPECT_FALSE(binance.parse_book_ticker(parse(R"({"stream":"x@bookTicker","data":"s"})")));
}

TEST(BinanceBookTicker, RequiresAllFourNumbersAndIsStampedWithNow) {
    const BinanceProvider binance;
    const Json message = parse(R"({"u":400900217,"s":"BNBUSDT","b":"25.35","B":"31.21","a":"25.36","A":"40.66","E":7})");
    const auto first = binance.parse_book_ticker(message);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->symbol, "BNBUSDT");
    EXPECT_EQ(first->bid_price, 25.35);
    EXPECT_EQ(first->bid_quantity, 31.21);
    EXPECT_EQ(first->ask_price, 25.36);
    EXPECT_EQ(first->ask_quantity, 40.66);
    EXPECT_NE(first->timestamp, 7u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_NE(binance.parse_book_ticker(message)->timestamp, first->timestamp);

    for (const char* key : {"s", "b", "B", "a", "A"}) {
        Json broken = message;
        broken.erase(key);
        EXPECT_FALSE(binance.parse_book_ticker(broken)) << key;
        broken[key] = 1.5;
        EXPECT_FALSE(binance.parse_book_ticker(broken)) << key;
    }
}

TEST(BinanceSubscription, OneRequestWithTickerAndBookStreamsPerSymbolInOrder) {
    const BinanceProvider binance;
    EXPECT_EQ(binance.build_subscription_messages({"BTCUSDT", "EthUsdt"}),
              std::vector<std::string>{
                  R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@ticker","btcusdt@bookTicker","ethusdt@ticker","ethusdt@bookTicker"]})"});
    EXPECT_EQ(binance.build_subscription_messages({}),
              std::vector<std::string>{R"({"id":1,"method":"SUBSCRIBE","params":[]})"});
    EXPECT_EQ(binance.build_subscription_messages({"BTC", "BTC"}),
              std::vector<std::string>{
                  R"({"id":1,"method":"SUBSCRIBE","params":["btc@ticker","btc@bookTicker","btc@ticker","btc@bookTicker"]})"});
    // Beyond ASCII: the Unicode lower-case mapping, İ to two characters.
    const auto unicode = parse(binance.build_subscription_messages({"ÄÖÜΣİ"})[0]);
    EXPECT_EQ(unicode["params"][0], "äöüσi\u0307@ticker");
}

TEST(BinanceProvider, NameAndSelection) {
    EXPECT_EQ(BinanceProvider().name(), "binance");
    // The factory gives the real adapter: it builds a subscription frame.
    for (const char* id : {"binance", "", "Binance"})
        EXPECT_EQ(create_provider_parser(id)->build_subscription_messages({"X"}).size(), 1u) << id;
}

}  // namespace
}  // namespace quintavo::providers::binance_market_test
