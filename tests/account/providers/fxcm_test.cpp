/*
 * Feeds literal JSON to the FXCM adapter and checks the tickers, book tickers and trades it
 * returns, with no connection involved. Incoming messages are lists whose first element names the
 * event; the tests cover both the socket form, with an object as data, and the REST form, with a
 * JSON text holding rates. Recognising a message and parsing it are checked separately, because a
 * recognised event may still yield nothing. Where a message has no usable time, the result must
 * fall between the opening of a NowWindow and the check. The rest covers time parsing, the
 * outgoing subscription forms and the refusal of key logins.
 */
#include "account/providers/fxcm.h"

#include <gtest/gtest.h>

#include "account_test_support.h"

namespace quintavo::providers::fxcm_test {
namespace {

using quintavo::testing::NowWindow;

Json msg(std::string_view text) { return Json::parse(text); }

// One const instance serves all tests, which therefore can call only its const methods and need no
// set-up of their own.
const FxcmProvider fxcm_provider;

// Puts the data into the event's list: {"Bid":1} becomes ["price",{"Bid":1}]. The argument has to
// be complete JSON, as it is pasted in without quoting.
Json price_event(std::string_view data) { return msg(std::string(R"(["price",)") + std::string(data) + "]"); }

TEST(FxcmPrices, ABareQuoteGivesItsMidAndLeavesTheRestNull) {
    // Opened before parsing, because the quote has no Time and its timestamp comes from the clock
    // during the call.
    NowWindow window;
    auto ticker = fxcm_provider.parse_ticker(price_event(R"({"Symbol":"EUR/USD","Bid":1.25,"Ask":1.5})"));
    ASSERT_TRUE(ticker);
    EXPECT_EQ(ticker->symbol, "EURUSD");
    EXPECT_EQ(ticker->price, 1.375);
    EXPECT_EQ(ticker->open_price, std::nullopt);
    EXPECT_EQ(ticker->high_price, std::nullopt);
    EXPECT_EQ(ticker->low_price, std::nullopt);
    EXPECT_EQ(ticker->price_change, std::nullopt);
    EXPECT_EQ(ticker->price_change_percent, std::nullopt);
    EXPECT_EQ(ticker->volume, std::nullopt);
    EXPECT_EQ(ticker->market_type, "Forex");
    const auto event = to_json(*ticker);
    // Missing values are written out as null, not as zero, so a reader of the event can tell "not
    // given" from a real 0.
    for (const char* key : {"open_price", "high_price", "low_price", "price_change", "price_change_percent", "volume"})
        EXPECT_TRUE(event[key].is_null()) << key;
    EXPECT_TRUE(window.holds(ticker->timestamp));

    // The mid is (99 + 101) / 2 = 100. The expected 2 percent fits the change of 2 measured
    // against that mid; against the open of 98 it would be about 2.04.
    auto full = fxcm_provider.parse_ticker(price_event(
        R"({"Symbol":"XAU/USD","Bid":99,"Ask":101,"PriceChange":2,"Open":98,"High":102,"Low":97,"Volume":7,)"
        R"("Time":"2024-01-02T03:04:05.678+01:00"})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->price, 100);
    EXPECT_EQ(full->price_change_percent, 2);
    EXPECT_EQ(full->open_price, 98);
    EXPECT_EQ(full->high_price, 102);
    EXPECT_EQ(full->low_price, 97);
    EXPECT_EQ(full->volume, 7);
    EXPECT_EQ(full->timestamp, 1704161045678u);
}

TEST(FxcmPrices, OnlyAnOrderedPositiveQuoteIsATicker) {
    // A ticker needs 0 < bid < ask, so equal, crossed, zero and negative quotes give none. A book
    // ticker takes those same quotes as they are and fails only when the symbol is not a text or a
    // price is missing or not a number.
    struct Case {
        const char* data;
        bool ticker;
        bool book;
    } cases[] = {
        {R"({"Symbol":"EUR/USD","Bid":1.1,"Ask":1.2})", true, true},
        {R"({"Symbol":"EUR/USD","Bid":1.2,"Ask":1.2})", false, true},
        {R"({"Symbol":"EUR/USD","Bid":1.3,"Ask":1.2})", false, true},
        {R"({"Symbol":"EUR/USD","Bid":0,"Ask":1.2})", false, true},
        {R"({"Symbol":"EUR/USD","Bid":-1,"Ask":1.2})", false, true},
        {R"({"Symbol":"EUR/USD","Bid":"1.1","Ask":1.2})", false, false},
        {R"({"Symbol":"EUR/USD","Bid":1.1})", false, false},
        {R"({"Symbol":42,"Bid":1.1,"Ask":1.2})", false, false},
        {R"({"Bid":1.1,"Ask":1.2})", false, false},
    };
    for (const auto& c : cases) {
        const auto m = price_event(c.data);
        // Recognition goes by the event's name alone, so it holds for each row, even those from
        // which neither parser gets a result.
        EXPECT_TRUE(fxcm_provider.is_ticker_message(m));
        EXPECT_TRUE(fxcm_provider.is_book_ticker_message(m));
        EXPECT_FALSE(fxcm_provider.is_trade_message(m));
        EXPECT_EQ(fxcm_provider.parse_ticker(m).has_value(), c.ticker) << c.data;
        EXPECT_EQ(fxcm_provider.parse_book_ticker(m).has_value(), c.book) << c.data;
        EXPECT_FALSE(fxcm_provider.parse_trade(m)) << c.data;
    }
}

TEST(FxcmPrices, BookTickersDefaultTheirSizesAndTakeTheClock) {
    NowWindow window;
    // Only the ask size is given: it is kept as 5, while the absent bid size becomes 1000000. The
    // Time from 2024 lies far outside the window, so a timestamp taken from it would fail the
    // check.
    auto book = fxcm_provider.parse_book_ticker(
        price_event(R"({"Symbol":"EUR/USD","Bid":1.1,"Ask":1.2,"AskSize":5,"Time":"2024-01-02T03:04:05Z"})"));
    ASSERT_TRUE(book);
    EXPECT_EQ(book->symbol, "EURUSD");
    EXPECT_EQ(book->bid_quantity, 1000000);
    EXPECT_EQ(book->ask_quantity, 5);
    EXPECT_TRUE(window.holds(book->timestamp)) << "the quote's time is not read";
}

TEST(FxcmEvents, OnlyNamedListsAreEvents) {
    const char* data = R"({"Symbol":"EUR/USD","Bid":1.1,"Ask":1.2})";
    // Elements after the data are ignored, so a longer list still parses.
    EXPECT_TRUE(fxcm_provider.parse_ticker(msg(std::string(R"(["price",)") + data + R"(,"extra"])")));
    // The four refused shapes are a name without data, an object in place of a list, a name in the
    // wrong letter case, and a number where the name belongs.
    for (const std::string& text : {std::string(R"(["price"])"), std::string(R"({"price":)") + data + "}",
                                   std::string(R"(["Price",)") + data + "]", std::string(R"([1,)") + data + "]"}) {
        const auto m = msg(text);
        EXPECT_FALSE(fxcm_provider.is_ticker_message(m)) << text;
        EXPECT_FALSE(fxcm_provider.is_trade_message(m)) << text;
        EXPECT_FALSE(fxcm_provider.parse_ticker(m)) << text;
        EXPECT_FALSE(fxcm_provider.parse_book_ticker(m)) << text;
    }
}

TEST(FxcmTicks, TicksBecomeTradesWhenTheyCarryAVolume) {
    // What counts is that the Volume key is present: null or a text still makes a trade, with
    // quantity 0, while a tick without the key makes none. A missing price or a symbol that is not
    // a text also gives no trade.
    struct Case {
        const char* data;
        std::optional<double> quantity;  // none: no trade
    } cases[] = {
        {R"({"Symbol":"EUR/USD","Price":1.1,"Volume":3,"Time":"2024-01-02T02:04:05.678Z"})", 3.0},
        {R"({"Symbol":"EUR/USD","Price":1.1,"Volume":null,"Time":"2024-01-02T02:04:05.678Z"})", 0.0},
        {R"({"Symbol":"EUR/USD","Price":1.1,"Volume":"3","Time":"2024-01-02T02:04:05.678Z"})", 0.0},
        {R"({"Symbol":"EUR/USD","Price":1.1})", std::nullopt},
        {R"({"Symbol":"EUR/USD","Volume":3})", std::nullopt},
        {R"({"Symbol":7,"Price":1.1,"Volume":3})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = msg(std::string(R"(["tick",)") + c.data + "]");
        EXPECT_TRUE(fxcm_provider.is_trade_message(m));
        EXPECT_FALSE(fxcm_provider.is_ticker_message(m));
        auto trade = fxcm_provider.parse_trade(m);
        ASSERT_EQ(trade.has_value(), c.quantity.has_value()) << c.data;
        // The assertion above has already matched the empty result with a row that expects none,
        // so there are no fields left to check.
        if (!trade) continue;
        EXPECT_EQ(trade->symbol, "EURUSD");
        EXPECT_EQ(trade->price, 1.1);
        EXPECT_EQ(trade->quantity, *c.quantity);
        EXPECT_FALSE(trade->is_buyer_maker);
        // One constant serves here because the rows that yield a trade all carry the same Time.
        EXPECT_EQ(trade->timestamp, 1704161045678u);
    }
}

TEST(FxcmTimes, Rfc3339DateTimesNeedAnOffset) {
    // A T, a t or a space may separate date and time, but the offset is required and is either a Z
    // in either case or hours and minutes with a colon. Trailing characters, a dot without digits
    // and dates not in the calendar are refused; 2000 is a leap year and 2100 is not.
    struct Case {
        const char* text;
        // Unsigned, so an instant before 1970 has no value. The range applies after the offset:
        // 1969-12-31T23:59:59-01:00 is 00:59:59 UTC on the next day, which gives 3599000, while
        // the same clock time with Z is refused.
        std::optional<std::uint64_t> millis;
    } cases[] = {
        {"2024-01-02T03:04:05.678+01:00", 1704161045678u},
        {"2024-01-02t02:04:05.678z", 1704161045678u},
        {"2024-01-02 02:04:05.678Z", 1704161045678u},
        {"2024-01-02T02:04:05.6789999Z", 1704161045678u},
        {"2024-01-02T02:04:05.6Z", 1704161045600u},
        {"2024-01-01T21:34:05-04:30", 1704161045000u},
        {"1970-01-01T00:00:00Z", 0u},
        {"2024-02-29T00:00:00Z", 1709164800000u},
        {"2000-02-29T00:00:00Z", 951782400000u},
        {"1969-12-31T23:59:59-01:00", 3599000u},
        {"2024-01-02T03:04:05.678", std::nullopt},
        {"2024-01-02T03:04:05", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2100-02-29T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-00-10T00:00:00Z", std::nullopt},
        {"2024-01-00T00:00:00Z", std::nullopt},
        {"2024-01-02T24:00:00Z", std::nullopt},
        {"2024-01-02T03:04:05.Z", std::nullopt},
        {"2024-01-02X03:04:05Z", std::nullopt},
        {"2024-01-02T03:04:05+0100", std::nullopt},
        {"2024-01-02T03:04:05Z ", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"", std::nullopt},
    };
    // Digits past the millisecond are cut, not rounded, so .6789999 gives 678, and a short
    // fraction is scaled, so .6 gives 600. An offset can change the day: 21:34:05-04:30 on the 1st
    // is 02:04:05 UTC on the 2nd.
    for (const auto& c : cases) EXPECT_EQ(fxcm::rfc3339_millis(c.text), c.millis) << c.text;

    NowWindow window;
    // A time that cannot be read does not cost the trade; only its timestamp falls back to the
    // clock.
    auto trade = fxcm_provider.parse_trade(msg(R"(["tick",{"Symbol":"X","Price":1,"Volume":1,"Time":"2024-01-02T03:04:05"}])"));
    ASSERT_TRUE(trade);
    EXPECT_TRUE(window.holds(trade->timestamp)) << "no offset: the current time";
}

TEST(FxcmSubscription, OneFrameNamesEveryPair) {
    // The leading 42 is the Engine.IO message type 4 followed by the Socket.IO event type 2. The
    // split is not at a fixed position: DOGEUSD becomes DOGE/USD. US30 stays whole, and so does
    // USD, which would leave nothing before the slash.
    EXPECT_EQ(fxcm_provider.build_subscription_messages({"EURUSD", "DOGEUSD", "US30", "XAUUSD", "USD"}),
              (std::vector<std::string>{
                  R"(42["subscribe",{"pairs":["EUR/USD","DOGE/USD","US30","XAU/USD","USD"],"type":["price","tick"]}])"}));
    // Without symbols there is still one frame, with an empty pair list.
    EXPECT_EQ(fxcm_provider.build_subscription_messages({}),
              (std::vector<std::string>{R"(42["subscribe",{"pairs":[],"type":["price","tick"]}])"}));
    // Already in the feed's form: passed on, never split again.
    for (const char* pair : {"EUR/USD", "BTC/USD", "A/B"}) EXPECT_EQ(fxcm::pair_of(pair), pair);
}

// The REST API's form: an event named after the symbol, its argument a JSON
// text whose "Rates" are bid, ask, high and low.
TEST(FxcmRates, SymbolEventsCarryTheirRatesAsAJsonText) {
    // Two numeric rates and a symbol inside the text are enough for a quote; high and low are
    // optional. As with price events, a crossed quote is still a book ticker but no ticker.
    struct Case {
        const char* event;
        bool ticker;
        bool book;
    };
    // The escaped quotes make the second element a JSON string, so its content is parsed
    // separately, and text that is not JSON gives no result. The last two rows hold a valid quote
    // and are refused for their event names, price and message.
    const Case cases[] = {
        {R"(["EUR/USD","{\"Updated\":1504267787000,\"Rates\":[1.1,1.2,1.3,1.0],\"Symbol\":\"EUR/USD\"}"])", true, true},
        {R"(["US30","{\"Rates\":[1.1,1.2],\"Symbol\":\"US30\"}"])", true, true},
        {R"(["EUR/USD","{\"Rates\":[1.2,1.1],\"Symbol\":\"EUR/USD\"}"])", false, true},  // crossed
        {R"(["EUR/USD","{\"Rates\":[1.1],\"Symbol\":\"EUR/USD\"}"])", false, false},
        {R"(["EUR/USD","{\"Rates\":[\"1.1\",1.2],\"Symbol\":\"EUR/USD\"}"])", false, false},
        {R"(["EUR/USD","{\"Rates\":[1.1,1.2]}"])", false, false},
        {R"(["EUR/USD","not json"])", false, false},
        {R"(["price","{\"Rates\":[1.1,1.2],\"Symbol\":\"EUR/USD\"}"])", false, false},
        {R"(["message","{\"Rates\":[1.1,1.2],\"Symbol\":\"EUR/USD\"}"])", false, false},
    };
    for (const auto& c : cases) {
        const auto m = msg(c.event);
        EXPECT_EQ(fxcm_provider.parse_ticker(m).has_value(), c.ticker) << c.event;
        EXPECT_EQ(fxcm_provider.parse_book_ticker(m).has_value(), c.book) << c.event;
    }
    // This check and the later one on the bare quote pick their rows by index, so the first two
    // cases have to stay in place.
    const auto full = fxcm_provider.parse_ticker(msg(cases[0].event));
    EXPECT_EQ(full->symbol, "EURUSD");
    EXPECT_EQ(full->high_price, 1.3);
    EXPECT_EQ(full->low_price, 1.0);
    EXPECT_EQ(full->timestamp, 1504267787000u);
    EXPECT_EQ(full->open_price, std::nullopt) << "an update carries no open";
    EXPECT_EQ(full->price_change, std::nullopt);
    EXPECT_EQ(full->price_change_percent, std::nullopt);
    // With only two rates the high and low are left empty instead of being filled from the bid or
    // ask.
    const auto bare = fxcm_provider.parse_ticker(msg(cases[1].event));
    EXPECT_DOUBLE_EQ(bare->price, 1.15);
    EXPECT_EQ(bare->high_price, std::nullopt);
    EXPECT_EQ(bare->low_price, std::nullopt);
    EXPECT_EQ(bare->open_price, std::nullopt);
}

TEST(FxcmRates, UpdatedBelowTenToTheElevenIsSeconds) {
    // Values below 100000000000 are multiplied by 1000, so 1504167248 becomes 1504167248000, and
    // larger ones are taken unchanged. A negative number or a text is not used, and the clock
    // stands in.
    struct Case {
        const char* updated;
        std::uint64_t millis;  // 0: the time of arrival
    };
    const Case cases[] = {
        {"1504167248", 1504167248000u},      // the REST API's documented update, in seconds
        {"1504267787000", 1504267787000u},   // milliseconds
        {"99999999999", 99999999999000u},    // the last value read as seconds
        {"100000000000", 100000000000u},     // the first read as milliseconds
        {"-5", 0},
        {R"(\"1504167248\")", 0},  // a text, not a number
    };
    for (const auto& c : cases) {
        // Opened anew for each case, so that it encloses just this one parse.
        NowWindow window;
        // The value is pasted into the inner JSON text, which is itself a quoted string. That is
        // why the text case keeps its backslashes: they make it a string inside the inner JSON.
        const std::string event = std::string(R"(["EUR/USD","{\"Updated\":)") + c.updated +
                                  R"(,\"Rates\":[1.1,1.2],\"Symbol\":\"EUR/USD\"}"])";
        const auto ticker = fxcm_provider.parse_ticker(msg(event));
        ASSERT_TRUE(ticker) << event;
        if (c.millis == 0) EXPECT_TRUE(window.holds(ticker->timestamp)) << c.updated;
        else EXPECT_EQ(ticker->timestamp, c.millis) << c.updated;
    }
}

TEST(FxcmSubscription, OneFormPerPairForTheRestApi) {
    // Each symbol is first put into slash form and then percent-encoded, so EURUSD ends as
    // EUR%2FUSD. XAU/USD is already split and is only encoded, and US30 needs neither.
    EXPECT_EQ(fxcm_provider.subscription_forms({"EURUSD", "US30", "XAU/USD"}),
              (std::vector<std::string>{"pairs=EUR%2FUSD", "pairs=US30", "pairs=XAU%2FUSD"}));
    // No symbols means no posts at all, unlike the socket form, which still sends its one frame.
    EXPECT_TRUE(fxcm_provider.subscription_forms({}).empty());
}

TEST(FxcmLogin, KeyLoginsAreRefused) {
    auto login = fxcm_provider.build_auth_message("key", "secret");
    // The error is read only once the result is known to hold no message, so this has to stop the
    // test.
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "FXCM uses access token authentication, not API key/secret");
    EXPECT_EQ(fxcm_provider.name(), "fxcm");
}

}  // namespace
}  // namespace quintavo::providers::fxcm_test
