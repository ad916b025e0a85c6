// dukascopy_fetch_historical through the dispatcher, as the page calls it,
// with the feed's base address from its setting pointed at a loopback feed.
#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "data/commands.h"
#include "dukascopy_fixture.h"
#include "support/command_app.h"

namespace quintavo::testing {
namespace {

// Each test routes day files or status codes on the loopback server, sends JSON arguments through
// the command app and compares the answer, in places also the requests that reached the feed. A
// good answer carries an array of bars, a failed one its error text in the same field. The base
// class has the server ready before the constructor here writes its address into the setting.
class DukascopyCommand : public LoopbackFeed {
protected:
    DukascopyCommand() {
        // The address goes into the setting before the app is built, and so before a command can
        // run.
        base_.set(server_.url("/datafeed/"));
        command::AppServices services;
        services.http = std::make_shared<connect::HttpClient>();
        commands_.build(std::make_shared<command::AppState>(std::move(services)));
    }

    CommandApp::Outcome fetch(Json args) { return commands_.call("dukascopy_fetch_historical", std::move(args)); }

    EnvSetting base_{"QUINTAVO_DUKASCOPY_BASE_URL"};
    CommandApp commands_{data::register_data_commands};
};

TEST_F(DukascopyCommand, AnswersTheBarsOfTheRange) {
    // 15 Jan 2024, 10:00 to 10:29, one record a minute.
    std::vector<RawRecord> minutes;
    // Minute m opens at 148.000 plus m thousandths and closes one thousandth higher, so a bar's
    // open and close show which minutes went into it: minutes 7 to 21 give 148.007 and 148.022.
    for (int m = 0; m < 30; ++m) minutes.push_back({36'000 + m * 60, 148'000 + m, 148'001 + m, 147'990, 148'100, 0.1f});
    server_.route(jan_path(15, "USDJPY"), {200, day_file(minutes)});
    const std::int64_t start = kJan15 + 10 * 3'600'000 + 7 * 60'000;  // 10:07: bars at 10:07 and 10:22

    auto bars = fetch({{"symbol", "usdjpy"}, {"interval", "15m"}, {"startTime", start}, {"endTime", kJan15 + kDay}});
    ASSERT_TRUE(bars.ok) << bars.value.dump();
    // Minutes 7 to 21 and 22 to 29, the volume summed as doubles in file order.
    auto volume = [](int n) {
        // 0.1f widened to a double is 0.10000000149011612, so fifteen minutes add up to about
        // 1.50000002 and not to 1.5.
        double sum = 0;
        for (int i = 0; i < n; ++i) sum += static_cast<double>(0.1f);
        return sum;
    };
    // The yen pair's points are thousandths.
    const Json expected = Json::array({Json::array({1705313220000.0, 148.007, 148.1, 147.99, 148.022, volume(15)}),
                                       Json::array({1705314120000.0, 148.022, 148.1, 147.99, 148.03, volume(8)})});
    // Comparing the text pins the number form too: a time written as an integer would lack the
    // ".0".
    EXPECT_EQ(bars.value.dump(), expected.dump());
    EXPECT_EQ(bars.value[0][0].dump(), "1705313220000.0");
    // The end, midnight of the 16th, is itself outside the range, yet that day's file is asked
    // for. It has no route and adds no bars.
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[1].target, jan_path(16, "USDJPY"));

    // A limit below 1 counts as 1: the oldest bar only.
    auto one = fetch({{"symbol", "USDJPY"}, {"interval", "15m"}, {"startTime", start}, {"endTime", kJan15 + kDay},
                      {"limit", 0}});
    ASSERT_TRUE(one.ok) << one.value.dump();
    ASSERT_EQ(one.value.size(), 1u);
    EXPECT_EQ(one.value[0][0].dump(), "1705313220000.0");

    // A day without a file is a success with an empty array, not an error.
    auto none = fetch({{"symbol", "USDJPY"}, {"interval", "1h"}, {"startTime", kJan15 + 3 * kDay},
                       {"endTime", kJan15 + 3 * kDay + 1}});
    ASSERT_TRUE(none.ok) << none.value.dump();
    EXPECT_EQ(none.value.dump(), "[]");
}

TEST_F(DukascopyCommand, AnswersTheFailureTexts) {
    // Only the first case gets as far as this route; the others are refused on their arguments.
    server_.route(jan_path(15), {500, "down"});
    struct Case {
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"symbol", "EURUSD"}, {"interval", "1h"}, {"startTime", kJan15}, {"endTime", kJan15 + 1}},
         "Failed to download " + server_.url(jan_path(15)) + ": HTTP status 500"},
        {{{"symbol", "EURUSD"}, {"interval", "60m"}}, "Unsupported Dukascopy interval: 60m"},
        {{{"symbol", "EURUSD"}, {"interval", "1d"}, {"endTime", kJan15}, {"limit", 1100}}, "Too many days requested: 1101"},
        {{{"symbol", "EUR.USD"}, {"interval", "1d"}}, "Invalid Dukascopy symbol: EUR.USD"},
        {{{"symbol", "eurxyz"}, {"interval", "1d"}}, "Unknown Dukascopy instrument: EURXYZ"},
    };
    for (const auto& c : cases) {
        auto answer = fetch(c.args);
        EXPECT_FALSE(answer.ok) << c.args.dump();
        EXPECT_EQ(answer.value, c.error) << c.args.dump();
    }
    // Argument decoding refuses a fraction and an out-of-range limit.
    for (const Json& args : {Json{{"symbol", "EURUSD"}, {"interval", "1h"}, {"startTime", 1.5}},
                             Json{{"symbol", "EURUSD"}, {"interval", "1h"}, {"limit", 4'294'967'296LL}},
                             Json{{"interval", "1h"}}}) {
        // 4,294,967,296 is 2^32: cut to 32 bits it would become 0, which counts as a valid limit
        // of 1, so it has to be refused while decoding. The last set of arguments has no symbol.
        auto answer = fetch(args);
        EXPECT_FALSE(answer.ok) << args.dump();
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid args `")) << answer.value.dump();
    }
    // The single request is that of the HTTP 500 case.
    EXPECT_EQ(server_.requests().size(), 1u);
}

// One day file per class of instrument, each written in the instrument's own
// points: the bars come back in its price, whatever its point.
TEST_F(DukascopyCommand, EachInstrumentsPricesAreDividedByItsOwnPoint) {
    struct Case {
        const char* symbol;
        std::int32_t open, close, low, high;  // in points
        double price_open, price_close, price_low, price_high;
    };
    const Case cases[] = {
        {"EURUSD", 108'765, 108'770, 108'760, 108'780, 1.08765, 1.0877, 1.0876, 1.0878},
        {"USDJPY", 148'123, 148'130, 148'100, 148'150, 148.123, 148.13, 148.1, 148.15},
        {"EURCZK", 251'234, 251'240, 251'200, 251'300, 25.1234, 25.124, 25.12, 25.13},
        {"XAUUSD", 2'034'560, 2'034'900, 2'034'100, 2'035'000, 2034.56, 2034.9, 2034.1, 2035.0},
        {"BTCUSD", 425'123, 425'200, 424'900, 425'500, 42512.3, 42520.0, 42490.0, 42550.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        // The record lies at 00:10, but the hour's bar carries the start of the range as its time.
        server_.route(jan_path(15, c.symbol), {200, day_file({{600, c.open, c.close, c.low, c.high, 2.0f}})});
        auto bars = fetch({{"symbol", c.symbol}, {"interval", "1h"}, {"startTime", kJan15}, {"endTime", kJan15 + 3'600'000}});
        ASSERT_TRUE(bars.ok) << bars.value.dump();
        ASSERT_EQ(bars.value.size(), 1u) << bars.value.dump();
        // The record holds open, close, low, high; the answer holds open, high, low, close. Exact
        // equality is fair because dividing two exactly held numbers, such as 108,765 by 1e5,
        // rounds to the same double as the literal 1.08765.
        EXPECT_EQ(bars.value[0], Json::array({static_cast<double>(kJan15), c.price_open, c.price_high, c.price_low,
                                              c.price_close, 2.0}));
    }
}

}  // namespace
}  // namespace quintavo::testing
