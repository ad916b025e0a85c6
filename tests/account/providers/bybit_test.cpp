// The Bybit adapter's public side: grouped subscriptions, kind tests and the
// ticker, trade and book parsers, with the ticker memory that fills deltas.

#include "account/providers/bybit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/providers/provider_parser.h"
#include "account_test_support.h"

namespace quintavo::providers {
namespace {

using quintavo::testing::LogCapture;

// The adapter's fixed clock. Expected records carry it where a message has a time of the wrong
// type, or a ticker has none at all.
constexpr std::uint64_t kNow = 1'700'000'000'123;
// Short name for an absent figure, which keeps the positional records in the tables below
// readable.
constexpr std::nullopt_t none = std::nullopt;

// Each call gives an adapter with an empty ticker and book memory. Tests about deltas must
// therefore keep one adapter for their whole sequence.
BybitProvider provider() {
    return BybitProvider([] { return kNow; });
}

Json js(std::string_view text) { return Json::parse(text); }

// 25 symbols do not divide evenly by ten, so the short last group is covered as well: three groups
// of 10, 10 and 5 for each of three kinds make nine frames.
TEST(BybitSubscriptions, GroupsOfTenPerKindTickersFirstThenTradesThenBooks) {
    std::vector<std::string> symbols;
    for (int i = 0; i < 25; ++i) symbols.push_back("S" + std::to_string(i));
    auto frames = provider().build_subscription_messages(symbols);
    // This has to stop the test on a wrong count, because f / 3 indexes the three prefixes below.
    ASSERT_EQ(frames.size(), 9u);
    const std::vector<std::string> prefixes = {"tickers.", "publicTrade.", "orderbook.1."};
    const std::vector<std::size_t> sizes = {10, 10, 5};
    for (std::size_t f = 0; f < frames.size(); ++f) {
        Json frame = js(frames[f]);
        // f / 3 is the kind and f % 3 the group within it. Frame 5, for example, is kind 1 and
        // group 2: five trade topics, "publicTrade.S20" to "publicTrade.S24".
        ASSERT_EQ(frame["args"].size(), sizes[f % 3]) << frames[f];
        for (std::size_t i = 0; i < sizes[f % 3]; ++i)
            EXPECT_EQ(frame["args"][i], prefixes[f / 3] + "S" + std::to_string(10 * (f % 3) + i));
    }
    // The number in "req_id" runs on across the kinds and starts at 1, so an answer can be matched
    // to one frame. The frames are compared as text, which fixes their key order too.
    EXPECT_EQ(provider().build_subscription_messages({"BTCUSDT", "ETHUSDT"}),
              (std::vector<std::string>{R"({"args":["tickers.BTCUSDT","tickers.ETHUSDT"],"op":"subscribe","req_id":"market-1"})",
                                        R"({"args":["publicTrade.BTCUSDT","publicTrade.ETHUSDT"],"op":"subscribe","req_id":"market-2"})",
                                        R"({"args":["orderbook.1.BTCUSDT","orderbook.1.ETHUSDT"],"op":"subscribe","req_id":"market-3"})"}));
    // No symbols give no frames at all, not frames with empty "args".
    EXPECT_TRUE(provider().build_subscription_messages({}).empty());
    // Each request its own id, and an unsubscription in the same groups.
    const auto dropped = provider().topic_requests({"tickers.A", "tickers.B", "publicTrade.A"}, false, 7);
    // Three topics would fit in one group of ten, but a frame holds one kind, so the change from
    // tickers to trades starts a second one. The `false` selects unsubscribing and 7 is the first
    // id, so the second frame gets 8.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].frame, R"({"args":["tickers.A","tickers.B"],"op":"unsubscribe","req_id":"market-7"})");
    // The topics are returned beside the frame, so a caller knows what a request covered without
    // parsing its text.
    EXPECT_EQ(dropped[0].topics, (std::vector<std::string>{"tickers.A", "tickers.B"}));
    EXPECT_EQ(dropped[1].frame, R"({"args":["publicTrade.A"],"op":"unsubscribe","req_id":"market-8"})");
}

TEST(BybitSelection, TheFactoryGivesTheBybitAdapterOnlyForItsExactId) {
    // The raw pointer is compared within the same expression that owns the parser and is not kept,
    // since the parser is destroyed when that expression ends.
    EXPECT_NE(dynamic_cast<BybitProvider*>(create_provider_parser("bybit").get()), nullptr);
    // The cast also gives null for a null pointer, so this holds whether the factory returns
    // another adapter or none. What it rules out is matching the id without regard to case.
    EXPECT_EQ(dynamic_cast<BybitProvider*>(create_provider_parser("Bybit").get()), nullptr);
    EXPECT_EQ(create_provider_parser("bybit")->name(), "bybit");
}

TEST(BybitKindTests, DecideByTopicPrefixOrTheTickerShape) {
    struct Case {
        const char* message;
        bool ticker, trade, book;
    };
    // A text topic decides alone, and its prefix includes the dot: "tickers." passes and "tickers"
    // does not. The kline row has the full ticker shape and is still refused because of its topic.
    // Without a text topic, the shape counts: "cs" plus a data object that has the three keys,
    // whatever their values, so a null symbol passes. An array as the message is answered with
    // false instead of an exception.
    const Case cases[] = {
        {R"({"topic":"tickers.BTCUSDT"})", true, false, false},
        {R"({"topic":"tickers."})", true, false, false},
        {R"({"topic":"tickers"})", false, false, false},
        {R"({"topic":"publicTrade.BTCUSDT"})", false, true, false},
        {R"({"topic":"orderbook.1.BTCUSDT"})", false, false, true},
        {R"({"topic":"orderbook.50.BTCUSDT"})", false, false, true},
        {R"({"topic":"kline.1.BTCUSDT","cs":1,"data":{"lastPrice":"1","symbol":"X","price24hPcnt":"0"}})", false,
         false, false},
        {R"({"cs":1,"data":{"lastPrice":1,"symbol":null,"price24hPcnt":"0"}})", true, false, false},
        {R"({"topic":5,"cs":1,"data":{"lastPrice":"1","symbol":"X","price24hPcnt":"0"}})", true, false, false},
        {R"({"cs":1,"data":{"lastPrice":"1","symbol":"X"}})", false, false, false},
        {R"({"data":{"lastPrice":"1","symbol":"X","price24hPcnt":"0"}})", false, false, false},
        {R"({"cs":1,"data":[{"lastPrice":"1","symbol":"X","price24hPcnt":"0"}]})", false, false, false},
        {R"([1,2])", false, false, false},
    };
    auto bybit = provider();
    for (const auto& c : cases) {
        Json m = js(c.message);
        EXPECT_EQ(bybit.is_ticker_message(m), c.ticker) << c.message;
        EXPECT_EQ(bybit.is_trade_message(m), c.trade) << c.message;
        EXPECT_EQ(bybit.is_book_ticker_message(m), c.book) << c.message;
    }
}

// One message with the ticker it should give. The message is also the text shown on failure.
struct TickerCase {
    const char* message;
    bool record;
    // Filled by position: symbol, price, bid, ask, percent, change, open, high, low, volume,
    // timestamp. The last value, {} in the tables, is not compared.
    NormalizedTicker expected;  // compared when `record`
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper and not the
// calling test, so the remaining rows still run.
void expect_ticker(const std::optional<NormalizedTicker>& got, const TickerCase& c) {
    ASSERT_EQ(got.has_value(), c.record) << c.message;
    if (!got) return;
    const auto& e = c.expected;
    EXPECT_EQ(got->symbol, e.symbol) << c.message;
    // Prices and figures are compared with a tolerance of a few units in the last place because
    // some are computed, such as 0.0196 * 100. Bid and ask are compared exactly, absence included.
    EXPECT_DOUBLE_EQ(got->price, e.price) << c.message;
    EXPECT_EQ(got->bid_price, e.bid_price) << c.message;
    EXPECT_EQ(got->ask_price, e.ask_price) << c.message;
    // Pointers to members let one loop check the six optional figures and name the one that
    // differs.
    const std::pair<const char*, std::optional<double> NormalizedTicker::*> figures[] = {
        {"price_change_percent", &NormalizedTicker::price_change_percent},
        {"price_change", &NormalizedTicker::price_change},
        {"open_price", &NormalizedTicker::open_price},
        {"high_price", &NormalizedTicker::high_price},
        {"low_price", &NormalizedTicker::low_price},
        {"volume", &NormalizedTicker::volume},
    };
    for (const auto& [name, figure] : figures) {
        const auto& want = e.*figure;
        const auto& have = (*got).*figure;
        // Presence is compared first, so that the dereferences below are valid and a made-up
        // figure is reported as such.
        ASSERT_EQ(have.has_value(), want.has_value()) << name << " of " << c.message;
        if (want) {
            EXPECT_DOUBLE_EQ(*have, *want) << name << " of " << c.message;
        }
    }
    EXPECT_EQ(got->timestamp, e.timestamp) << c.message;
    // The market type is the same for each ticker here, so it is checked against a constant and
    // not against the table.
    EXPECT_EQ(got->market_type, std::optional<std::string>("Crypto")) << c.message;
}

TEST(BybitTicker, FieldsAndFallbacksOfSymbolsSeenForTheFirstTime) {
    // The ratio is turned into percent, -0.0125 into -1.25, while the change is last minus open:
    // 100 - 90 = 10. The time is "ts", or "cs" if "ts" is absent, or else the clock. A "ts" of the
    // wrong type goes straight to the clock, as row B shows with its valid "cs" of 42, and so does
    // a negative "cs". The symbol comes from the data, or from the topic if the data has none. An
    // unreadable volume is just left out, whereas an unreadable price or symbol rejects the
    // ticker.
    const TickerCase cases[] = {
        {R"({"topic":"tickers.BTCUSDT","ts":1700000000000,"cs":5,"data":{"symbol":"BTCUSDT","lastPrice":"100",
            "prevPrice24h":"90","highPrice24h":"110","lowPrice24h":"80","volume24h":"12.5",
            "price24hPcnt":"-0.0125","bid1Price":"99.5","ask1Price":"100.5"}})",
         true, {"BTCUSDT", 100, 99.5, 100.5, -1.25, 10, 90, 110, 80, 12.5, 1700000000000, {}}},
        // What the frame lacks is none, never made up around the price.
        {R"({"data":{"symbol":"A","lastPrice":"100"}})", true, {"A", 100, none, none, none, none, none, none, none, none, kNow, {}}},
        {R"({"topic":"tickers.ETHUSDT","cs":42,"data":{"lastPrice":"0.0123"}})", true,
         {"ETHUSDT", 0.0123, none, none, none, none, none, none, none, none, 42, {}}},
        {R"({"ts":"1","cs":42,"data":{"symbol":"B","lastPrice":"1"}})", true,
         {"B", 1, none, none, none, none, none, none, none, none, kNow, {}}},
        {R"({"cs":-3,"data":{"symbol":"C","lastPrice":"1","volume24h":7}})", true,
         {"C", 1, none, none, none, none, none, none, none, none, kNow, {}}},
        // A spot ticker as the exchange sends it: no quote at all.
        {R"({"topic":"tickers.BTCUSDT","ts":1673853746003,"type":"snapshot","cs":2588407389,"data":{
            "symbol":"BTCUSDT","lastPrice":"21109.77","highPrice24h":"21426.99","lowPrice24h":"20575",
            "prevPrice24h":"20704.93","volume24h":"6780.866843","turnover24h":"141946527.22907118",
            "price24hPcnt":"0.0196","usdIndexPrice":"21120.2400136"}})",
         true, {"BTCUSDT", 21109.77, none, none, 1.96, 21109.77 - 20704.93, 20704.93, 21426.99, 20575, 6780.866843,
                1673853746003, {}}},
        // An option ticker names its quote bidPrice and askPrice (an empty
        // side, "0" at size "0", is none) and its 24 h ratio change24h; it
        // has no open, so no change in price.
        {R"({"id":"tickers.BTC-6JAN23-17500-C-2480334983-1672917511074","topic":"tickers.BTC-6JAN23-17500-C",
            "ts":1672917511074,"data":{"symbol":"BTC-6JAN23-17500-C","bidPrice":"0","bidSize":"0","bidIv":"0",
            "askPrice":"10","askSize":"5.1","askIv":"0.514","lastPrice":"10","highPrice24h":"25","lowPrice24h":"5",
            "markPrice":"7.86976724","indexPrice":"16823.73","markPriceIv":"0.4896","underlyingPrice":"16815.1",
            "openInterest":"49.85","turnover24h":"446802.8473","volume24h":"26.55","totalVolume":"86",
            "totalTurnover":"1437431","delta":"0.047831","gamma":"0.00021453","vega":"0.81351067",
            "theta":"-19.9115368","predictedDeliveryPrice":"0","change24h":"-0.33333334"},"type":"snapshot"})",
         true, {"BTC-6JAN23-17500-C", 10, none, 10, -33.333334, none, none, 25, 5, 26.55, 1672917511074, {}}},
        {R"({"data":{"symbol":"D","lastPrice":100}})", false, {}},
        {R"({"data":{"symbol":"E","lastPrice":""}})", false, {}},
        {R"({"data":{"symbol":"F","lastPrice":"1x"}})", false, {}},
        {R"({"topic":"tickers.G","data":{"bid1Price":"5"}})", false, {}},
        {R"({"data":{"symbol":7,"lastPrice":"1"}})", false, {}},
        {R"({"topic":"tickers.H","data":[]})", false, {}},
        {R"({"topic":"tickers.H"})", false, {}},
        {R"({"topic":9,"data":{"lastPrice":"1"}})", false, {}},
    };
    LogCapture log;
    auto bybit = provider();
    // One adapter reads the rows in turn. BTCUSDT occurs twice, and the later frame, being no
    // delta, takes no bid or ask from the earlier one.
    for (const auto& c : cases) expect_ticker(bybit.parse_ticker(js(c.message)), c);
    // front() would be invalid on an empty list, but the streamed text is evaluated only when the
    // check fails, and then there is a line.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(BybitTicker, AMessageWithoutAUsableSymbolSourceSaysWhy) {
    LogCapture log;
    auto bybit = provider();
    // The data has no symbol, so the topic has to supply it. A text topic with another prefix is
    // logged with its text, and a missing topic gets a line of its own. The malformed rows of the
    // test above are refused without a log line.
    EXPECT_FALSE(bybit.parse_ticker(js(R"({"topic":"kline.1.BTCUSDT","data":{"lastPrice":"1"}})")));
    EXPECT_FALSE(bybit.parse_ticker(js(R"({"data":{"lastPrice":"1"}})")));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"❌ BYBIT TICKER: Invalid topic format: kline.1.BTCUSDT",
                                                     "❌ BYBIT TICKER: No symbol found in ticker message"}));
}

// Bybit's deltas carry only what changed: a field a delta lacks is the last
// value of that symbol, however it was subscribed; a field it has but that
// cannot be read is never replaced by an old one; with no snapshot a delta
// gives only what it carries.
TEST(BybitTicker, ADeltaTakesOnlyTheFieldsItLacksFromTheSymbolsLastTicker) {
    // The steps below share this adapter and build on one another, so their order matters.
    auto bybit = provider();
    (void)bybit.build_subscription_messages({"BTCUSDT", "ETHUSDT"});
    // Kept in a variable because it is sent again further down to bring the remembered values back
    // to a known state.
    const char* snapshot = R"({"topic":"tickers.BTCUSDT","ts":1,"type":"snapshot","data":{
        "symbol":"BTCUSDT","lastPrice":"100","prevPrice24h":"90","highPrice24h":"110","lowPrice24h":"80",
        "volume24h":"12.5","price24hPcnt":"0.1111","bid1Price":"99.5","bid1Size":"3","ask1Price":"100.5",
        "ask1Size":"4"}})";
    ASSERT_TRUE(bybit.parse_ticker(js(snapshot)));
    // The change is recomputed from the remembered open, 101 - 90 = 11, while the percentage stays
    // at 11.11 because no new ratio came. The two refused frames with "ts" 4 carry an ask of
    // 101.5, yet the next step still shows 100.5: a refused delta leaves the memory as it was. The
    // last steps show that filling needs "type":"delta" and a snapshot of the same symbol.
    const TickerCase steps[] = {
        // A new price alone: bid and ask stay the book's.
        {R"({"topic":"tickers.BTCUSDT","ts":2,"type":"delta","data":{"symbol":"BTCUSDT","lastPrice":"101"}})", true,
         {"BTCUSDT", 101, 99.5, 100.5, 11.11, 11, 90, 110, 80, 12.5, 2, {}}},
        // No price at all: the last one stands, the new bid is taken.
        {R"({"topic":"tickers.BTCUSDT","ts":3,"type":"delta","data":{"symbol":"BTCUSDT","bid1Price":"100.9",
            "volume24h":"13"}})",
         true, {"BTCUSDT", 101, 100.9, 100.5, 11.11, 11, 90, 110, 80, 13, 3, {}}},
        // A price that is there but unreadable gives nothing, and is not
        // taken from the last ticker.
        {R"({"topic":"tickers.BTCUSDT","ts":4,"type":"delta","data":{"lastPrice":102,"ask1Price":"101.5"}})", false, {}},
        {R"({"topic":"tickers.BTCUSDT","ts":4,"type":"delta","data":{"lastPrice":"","ask1Price":"101.5"}})", false, {}},
        // An unreadable bid is no quote, not the old one.
        {R"({"topic":"tickers.BTCUSDT","ts":5,"type":"delta","data":{"bid1Price":"n/a"}})", true,
         {"BTCUSDT", 101, none, 100.5, 11.11, 11, 90, 110, 80, 13, 5, {}}},
        // A frame that is no delta is read alone.
        {R"({"topic":"tickers.BTCUSDT","ts":6,"data":{"lastPrice":"103"}})", true,
         {"BTCUSDT", 103, none, none, none, none, none, none, none, none, 6, {}}},
        // Another symbol is not filled from this one.
        {R"({"topic":"tickers.ETHUSDT","ts":7,"type":"delta","data":{"symbol":"ETHUSDT","bid1Price":"1"}})", false, {}},
        {R"({"topic":"tickers.ETHUSDT","ts":8,"type":"delta","data":{"symbol":"ETHUSDT","lastPrice":"10"}})", true,
         {"ETHUSDT", 10, none, none, none, none, none, none, none, none, 8, {}}},
    };
    for (const auto& c : steps) expect_ticker(bybit.parse_ticker(js(c.message)), c);

    // The snapshot follows the symbol through a subscription of others (a
    // switch, a single subscribe).
    ASSERT_TRUE(bybit.parse_ticker(js(snapshot)));
    (void)bybit.build_subscription_messages({"ETHUSDT"});
    // Filled from the snapshot just sent again, not from the earlier steps: the volume is 12.5 and
    // not 13, the bid 99.5, and the change 104 - 90 = 14.
    const char* delta = R"({"topic":"tickers.BTCUSDT","ts":9,"type":"delta","data":{"lastPrice":"104"}})";
    expect_ticker(bybit.parse_ticker(js(delta)), {delta, true, {"BTCUSDT", 104, 99.5, 100.5, 11.11, 14, 90, 110, 80, 12.5, 9, {}}});
}

TEST(BybitTicker, ADeltaOfASymbolWithNoSnapshotGivesOnlyWhatItCarries) {
    auto bybit = provider();  // nothing subscribed through the adapter
    // Carries a price, a high and a bid but no open, low, volume, ratio or ask, so that a
    // filled-in value would show in one of the absent fields.
    const char* delta = R"({"topic":"tickers.SOLUSDT","ts":9,"type":"delta","cs":1,"data":{"symbol":"SOLUSDT",
        "lastPrice":"150","highPrice24h":"155","bid1Price":"149.9","bid1Size":"2"}})";
    expect_ticker(bybit.parse_ticker(js(delta)), {delta, true, {"SOLUSDT", 150, 149.9, none, none, none, none, 155, none, none, 9, {}}});
    // The same delta is parsed a second time, and the fields it lacked must still be absent. The
    // object is const, so reading a key can't add it: the JSON has to contain these keys with null
    // as their value.
    const auto event = to_json(*bybit.parse_ticker(js(delta)));
    for (const char* key : {"open_price", "low_price", "price_change", "price_change_percent", "volume", "ask_price"})
        EXPECT_TRUE(event[key].is_null()) << key;
    // A delta is never taken for a snapshot: the next one is read alone too.
    const char* next = R"({"topic":"tickers.SOLUSDT","ts":10,"type":"delta","data":{"lastPrice":"151"}})";
    // Had the first delta been stored, the high of 155 and the bid of 149.9 would appear here.
    expect_ticker(bybit.parse_ticker(js(next)), {next, true, {"SOLUSDT", 151, none, none, none, none, none, none, none, none, 10, {}}});
}

TEST(BybitTrade, TheFirstTradeOfTheListWithItsSideAndTime) {
    struct Case {
        // Just the "data" part; the loop puts it into a message with a trade topic.
        const char* data;
        std::optional<NormalizedTrade> expected;
    };
    // The fourth value of the record is true for exactly "Sell". "Buy", "sell" and even null give
    // false, but a missing "S" rejects the trade. The time works alike: text falls back on the
    // clock, absence rejects. If the first element is unreadable, as in the row that starts with
    // "x", the next one is not tried. An object in place of the list gives nothing.
    const Case cases[] = {
        {R"([{"s":"BTCUSDT","p":"100.5","v":"0.25","S":"Sell","T":1700000000001},
             {"s":"X","p":"1","v":"1","S":"Buy","T":2},{"s":"Y","p":"1","v":"1","S":"Buy","T":3}])",
         NormalizedTrade{"BTCUSDT", 100.5, 0.25, true, 1700000000001}},
        {R"([{"s":"A","p":"1","v":"2","S":"Buy","T":5}])", NormalizedTrade{"A", 1, 2, false, 5}},
        {R"([{"s":"A","p":"1","v":"2","S":"sell","T":5}])", NormalizedTrade{"A", 1, 2, false, 5}},
        {R"([{"s":"A","p":"1","v":"2","S":null,"T":"5"}])", NormalizedTrade{"A", 1, 2, false, kNow}},
        {R"([{"s":"A","p":"1","v":"2","S":"Sell"}])", std::nullopt},
        {R"([{"s":"A","p":"1","v":"2","T":5}])", std::nullopt},
        {R"([{"s":"A","p":1,"v":"2","S":"Sell","T":5}])", std::nullopt},
        {R"([{"s":"A","p":"1","v":"","S":"Sell","T":5}])", std::nullopt},
        {R"([{"p":"1","v":"2","S":"Sell","T":5}])", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["x",{"s":"A","p":"1","v":"2","S":"Sell","T":5}])", std::nullopt},
        {R"({"s":"A","p":"1","v":"2","S":"Sell","T":5})", std::nullopt},
    };
    auto bybit = provider();
    for (const auto& c : cases) {
        Json m = js(R"({"topic":"publicTrade.A"})");
        m["data"] = js(c.data);
        auto got = bybit.parse_trade(m);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.data;
        if (!got) continue;
        // Comparing the JSON forms covers each field written there with one check and prints
        // readable values on failure.
        EXPECT_EQ(to_json(*got), to_json(*c.expected)) << c.data;
    }
}

TEST(BybitTrade, EveryTradeOfAFrameInOrderSkippingOnlyUnreadableOnes) {
    auto bybit = provider();
    // The third trade has an empty size and is dropped, while the one after it is kept, so three
    // of four remain in the order of the frame. This is where parse_trades differs from
    // parse_trade, which looks no further than the first element. Two trades share a time, so
    // order can't be restored from it.
    auto trades = bybit.parse_trades(js(R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1672304486868,
        "data":[{"T":1672304486865,"s":"BTCUSDT","S":"Buy","v":"0.001","p":"16578.50","L":"PlusTick",
                 "i":"20f43950-d8dd-5b31-9112-a178eb6023af","BT":false},
                {"T":1672304486865,"s":"BTCUSDT","S":"Sell","v":"0.002","p":"16578.00","L":"MinusTick","i":"a2","BT":false},
                {"T":1672304486866,"s":"BTCUSDT","S":"Sell","v":"","p":"16577.50","i":"a3","BT":false},
                {"T":1672304486867,"s":"BTCUSDT","S":"Buy","v":"0.5","p":"16579","i":"a4","BT":false}]})"));
    std::vector<Json> got;
    for (const auto& trade : trades) got.push_back(to_json(trade));
    // "Buy" gives false and "Sell" true, and the prices are numbers, so "16578.50" equals 16578.5.
    EXPECT_EQ(got, (std::vector<Json>{to_json(NormalizedTrade{"BTCUSDT", 16578.5, 0.001, false, 1672304486865}),
                                      to_json(NormalizedTrade{"BTCUSDT", 16578, 0.002, true, 1672304486865}),
                                      to_json(NormalizedTrade{"BTCUSDT", 16579, 0.5, false, 1672304486867})}));
    // Data that is no list gives an empty result and not an error.
    EXPECT_TRUE(bybit.parse_trades(js(R"({"topic":"publicTrade.A","data":{"s":"A"}})")).empty());
}

// A book is kept from its snapshot and the deltas that follow it in "u"
// order; a level of size 0 is deleted, never a quote.
TEST(BybitBook, DeltasApplyToTheSnapshotInUpdateOrder) {
    // One adapter for the whole sequence, since the book lives in it from frame to frame.
    auto bybit = provider();
    (void)bybit.build_subscription_messages({"BTCUSDT"});
    // Doubled braces are literal ones for fmt. The time is 1000 + u, so the timestamp of an
    // expected record tells which update it came from: u 12 gives 1012. "cts" is fixed at 1 to
    // show that it is not the time used.
    auto frame = [](const char* type, unsigned u, const char* bids, const char* asks) {
        return js(fmt::format(R"({{"topic":"orderbook.50.BTCUSDT","type":"{}","ts":{},"data":{{"s":"BTCUSDT",)"
                              R"("b":{},"a":{},"u":{},"seq":{}}},"cts":1}})",
                              type, 1000 + u, bids, asks, u, 7000 + u));
    };
    struct Step {
        Json message;
        std::optional<NormalizedBookTicker> expected;
    };
    // After update 12 the bids are 100.5 and 100, since 99 was deleted, and the asks 101.5 and
    // 102. Update 13 removes both bids, so there is no record, but the asks survive: update 14
    // adds a bid of 98 and is paired with 101.5. Reordering or dropping a step changes the results
    // of those after it.
    const Step steps[] = {
        // A delta before any snapshot has no book to apply to.
        {frame("delta", 1, R"([["100","1"]])", R"([["101","1"]])"), std::nullopt},
        {frame("snapshot", 10, R"([["100","1"],["99","2"]])", R"([["101","3"],["102","4"]])"),
         NormalizedBookTicker{"BTCUSDT", 100, 1, 101, 3, 1010}},
        // The best ask deleted: the next one, not the deleted level.
        {frame("delta", 11, "[]", R"([["101","0"]])"), NormalizedBookTicker{"BTCUSDT", 100, 1, 102, 4, 1011}},
        // An old update is dropped.
        {frame("delta", 11, R"([["100.5","9"]])", "[]"), std::nullopt},
        {frame("delta", 12, R"([["100.5","9"],["99","0"]])", R"([["101.5","2"]])"),
         NormalizedBookTicker{"BTCUSDT", 100.5, 9, 101.5, 2, 1012}},
        // A side emptied gives no record until it fills again.
        {frame("delta", 13, R"([["100.5","0"],["100","0"]])", "[]"), std::nullopt},
        {frame("delta", 14, R"([["98","1"]])", "[]"), NormalizedBookTicker{"BTCUSDT", 98, 1, 101.5, 2, 1014}},
        // A level that cannot be read ends the book: later deltas have none
        // to apply to until the next snapshot.
        {frame("delta", 15, R"([["nan","1"]])", "[]"), std::nullopt},
        {frame("delta", 16, R"([["97","1"]])", "[]"), std::nullopt},
        // A new snapshot starts the book again ("u" 1 after a restart).
        {frame("snapshot", 1, R"([["90","1"]])", R"([["91","1"]])"), NormalizedBookTicker{"BTCUSDT", 90, 1, 91, 1, 1001}},
        {frame("delta", 2, R"([["90","0"]])", "[]"), std::nullopt},
    };
    for (const auto& step : steps) {
        auto got = bybit.parse_book_ticker(step.message);
        // The whole message is printed because several steps expect no record and differ only in
        // their levels and "u".
        ASSERT_EQ(got.has_value(), step.expected.has_value()) << step.message.dump();
        if (got) {
            EXPECT_EQ(to_json(*got), to_json(*step.expected)) << step.message.dump();
        }
    }
    // The book follows the symbol through a subscription of others.
    (void)bybit.build_subscription_messages({"ETHUSDT"});
    // The last step emptied the bids but kept the book, so this delta gives a full record: its own
    // bid of 95 with the ask of 91 from the snapshot.
    const auto after = bybit.parse_book_ticker(frame("delta", 3, R"([["95","1"]])", "[]"));
    ASSERT_TRUE(after);
    EXPECT_EQ(to_json(*after), to_json(NormalizedBookTicker{"BTCUSDT", 95, 1, 91, 1, 1003}));
}

// The memory is bounded: once it holds as many symbols as it may, a new
// snapshot takes the place of the entry least recently used, so a symbol
// subscribed late in a long session still has its deltas applied, and one
// that still streams keeps its own.
TEST(BybitMemory, ANewSnapshotAtTheBoundTakesThePlaceOfTheLeastRecentlyUsed) {
    // Must equal the adapter's own limit. With a smaller number LATE would still find room and S1
    // would stay; with a larger one S0 would be gone before its delta is sent.
    constexpr int kBound = 2000;  // the symbols the adapter remembers
    auto bybit = provider();
    // Numbered placeholders let the symbol appear twice and let `u` serve as both time and update
    // number. The ask is the same in each frame, so the bid alone shows which update was applied.
    auto book = [](const std::string& symbol, const char* type, unsigned u, const char* bid) {
        return js(fmt::format(R"({{"topic":"orderbook.1.{0}","type":"{1}","ts":{2},"data":{{"s":"{0}",)"
                              R"("b":[["{3}","1"]],"a":[["200","1"]],"u":{2}}}}})",
                              symbol, type, u, bid));
    };
    // `fields` is a raw piece of JSON inserted after the symbol, without enclosing braces.
    auto ticker = [](const std::string& symbol, const char* type, const char* fields) {
        return js(fmt::format(R"({{"topic":"tickers.{0}","ts":5,"type":"{1}","data":{{"symbol":"{0}",{2}}}}})",
                              symbol, type, fields));
    };
    // The high of 12 serves as a marker: the deltas below do not carry it, so a ticker that has it
    // must have been filled from memory.
    const char* snapshot_fields = R"("lastPrice":"10","highPrice24h":"12")";
    // Fills the ticker and the book memory to the limit in the same order, which leaves S0 as the
    // oldest entry in both.
    for (int i = 0; i < kBound; ++i) {
        const std::string symbol = fmt::format("S{}", i);
        ASSERT_TRUE(bybit.parse_book_ticker(book(symbol, "snapshot", 1, "100")));
        ASSERT_TRUE(bybit.parse_ticker(ticker(symbol, "snapshot", snapshot_fields)));
    }
    // S0 streams on; S1 is the least recently used from here.
    ASSERT_TRUE(bybit.parse_book_ticker(book("S0", "delta", 2, "101")));
    // The ticker memory needs its own refresh. The book delta above was for the book, and without
    // this one S0 would be the oldest ticker.
    ASSERT_TRUE(bybit.parse_ticker(ticker("S0", "delta", R"("lastPrice":"11")")));
    // One entry beyond the limit: the book of S1 makes room here and its ticker on the next line.
    ASSERT_TRUE(bybit.parse_book_ticker(book("LATE", "snapshot", 1, "100")));
    ASSERT_TRUE(bybit.parse_ticker(ticker("LATE", "snapshot", snapshot_fields)));

    struct Case {
        std::string symbol;
        bool remembered;
    };
    // S2 is included to show that one entry was given up and not several. S1 comes last and must
    // be the symbol that is forgotten.
    for (const auto& c : {Case{"LATE", true}, Case{"S0", true}, Case{"S2", true}, Case{"S1", false}}) {
        // Update 3 is newer than the last one of each remembered book, 2 for S0 and 1 for the
        // others, so it isn't dropped as old. Its bid of 102 is above the earlier 100 and 101 and
        // becomes the best.
        const auto got = bybit.parse_book_ticker(book(c.symbol, "delta", 3, "102"));
        EXPECT_EQ(got.has_value(), c.remembered) << c.symbol;
        if (got) {
            EXPECT_EQ(got->bid_price, 102) << c.symbol;
        }
        const auto delta = bybit.parse_ticker(ticker(c.symbol, "delta", R"("lastPrice":"13")"));
        // A record is expected even for the forgotten symbol, because the delta carries a price of
        // its own. Forgetting shows in the missing high, not in a missing ticker.
        ASSERT_TRUE(delta) << c.symbol;
        EXPECT_EQ(delta->high_price, c.remembered ? std::optional<double>(12) : std::nullopt) << c.symbol;
    }
}

TEST(BybitBook, TheBestLevelOfBothSidesOrNothing) {
    struct Case {
        const char* message;
        std::optional<NormalizedBookTicker> expected;
    };
    // None of these frames names a type, and each is read by itself: the third row has no bids and
    // gives nothing, although the row before it held a bid for the same symbol. Extra values in a
    // level are ignored, but a level with one value, a numeric price, an empty size or "nan"
    // rejects the frame, even with a readable level after it. A "ts" that is text falls back on
    // the clock, and a missing one gives no record, as does a missing symbol or side.
    const Case cases[] = {
        {R"({"topic":"orderbook.50.BTCUSDT","ts":9,"data":{"s":"BTCUSDT","b":[["100","2"],["99","5"]],
            "a":[["101","3"],["102","1"]]}})",
         NormalizedBookTicker{"BTCUSDT", 100, 2, 101, 3, 9}},
        {R"({"ts":"9","data":{"s":"A","b":[["1","2","x"]],"a":[["3","4"]]}})", NormalizedBookTicker{"A", 1, 2, 3, 4, kNow}},
        {R"({"ts":9,"data":{"s":"A","b":[],"a":[["3","4"]]}})", std::nullopt},
        {R"({"ts":9,"data":{"s":"A","b":[["1"]],"a":[["3","4"]]}})", std::nullopt},
        {R"({"ts":9,"data":{"s":"A","b":[[1,"2"]],"a":[["3","4"]]}})", std::nullopt},
        {R"({"ts":9,"data":{"s":"A","b":[["1","2"]],"a":[["3",""]]}})", std::nullopt},
        {R"({"ts":9,"data":{"s":"A","b":[["nan","2"],["1","2"]],"a":[["3","4"]]}})", std::nullopt},
        {R"({"ts":9,"data":{"s":"A","b":[["1","2"]]}})", std::nullopt},
        {R"({"data":{"s":"A","b":[["1","2"]],"a":[["3","4"]]}})", std::nullopt},
        {R"({"ts":9,"data":{"b":[["1","2"]],"a":[["3","4"]]}})", std::nullopt},
        {R"({"ts":9,"data":[]})", std::nullopt},
    };
    auto bybit = provider();
    for (const auto& c : cases) {
        auto got = bybit.parse_book_ticker(js(c.message));
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.message;
        if (!got) continue;
        // The expected positions are symbol, bid price, bid size, ask price, ask size and time;
        // comparing the JSON forms checks them together.
        EXPECT_EQ(to_json(*got), to_json(*c.expected)) << c.message;
    }
}

}  // namespace
}  // namespace quintavo::providers
