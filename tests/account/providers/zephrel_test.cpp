/*
 * Feeds hand-written broker messages to the Zephrel adapter and checks each stage by itself:
 * market messages to normalized records, credentials to login text, account messages to orders,
 * positions, history and balances, and finally dispatch into a trade manager. The reading tests
 * share one const provider and look only at return values and log lines. The dispatch tests get a
 * fresh provider, manager and sink each, and look at the live state and the emitted events. A
 * distinction runs through the tables: a missing required member refuses the record, while some
 * members that are present but not numeric read as 0.
 */
#include "account/providers/zephrel.h"

#include <gtest/gtest.h>

#include "account/trademanager/trade_manager.h"
#include "account_test_support.h"
#include "core/time_utils.h"

namespace quintavo::providers {
namespace {

using quintavo::testing::LogCapture;
using quintavo::testing::NowWindow;
using quintavo::testing::RecordingSink;
using trademanager::OrderType;
using trademanager::Side;

// Raw text is used instead of built-up JSON so that a case shows exactly what comes over the wire,
// including the difference between 123, 1.5 and "123". Malformed text throws and fails the test.
Json msg(std::string_view text) { return Json::parse(text); }

// Shared by all the tests outside the dispatch fixture. Being const, it admits only const member
// functions, so parsing and building the login cannot depend on an earlier call through the
// interface.
const ZephrelProvider zephrel;

TEST(ZephrelMarket, TicksGiveATickerAndABookTicker) {
    // One tick is read twice, with different needs, so each case holds two separate expectations.
    // The ticker needs last and volume, which the book ticker does without: a tick lacking "last"
    // gives no ticker but still a book bid of 1.09. Symbol, bid and ask are needed by both. A bid
    // given as the text "1.5" counts as present and reads as 0, whereas "last" given as text
    // refuses the ticker.
    struct Case {
        const char* message;
        std::optional<double> ticker_bid;  // none: no ticker
        std::optional<double> book_bid;    // none: no book ticker
    } cases[] = {
        {R"({"type":"Tick","symbol":"EURUSD","last":1.1,"bid":1.09,"ask":1.11,"volume":5,"timestamp":123})", 1.09, 1.09},
        {R"({"type":"Tick","symbol":"EURUSD","bid":1.09,"ask":1.11,"volume":5})", std::nullopt, 1.09},
        {R"({"type":"Tick","symbol":"EURUSD","last":1.1,"bid":"1.5","ask":1.11,"volume":5})", 0.0, 0.0},
        {R"({"type":"Tick","symbol":"EURUSD","last":1.1,"ask":1.11,"volume":5})", std::nullopt, std::nullopt},
        {R"({"type":"Tick","symbol":"EURUSD","last":1.1,"bid":1.09,"volume":5})", std::nullopt, std::nullopt},
        {R"({"type":"Tick","symbol":"EURUSD","last":1.1,"bid":1.09,"ask":1.11})", std::nullopt, 1.09},
        {R"({"type":"Tick","symbol":7,"last":1.1,"bid":1.09,"ask":1.11,"volume":5})", std::nullopt, std::nullopt},
        {R"({"type":"Tick","symbol":"EURUSD","last":"1.1","bid":1.09,"ask":1.11,"volume":5})", std::nullopt, 1.09},
    };
    for (const auto& c : cases) {
        const auto m = msg(c.message);
        // The kind depends on "type" alone, so even a tick that cannot be read is claimed as both
        // kinds. Callers must still check whether the parse gave a record.
        EXPECT_TRUE(zephrel.is_ticker_message(m)) << c.message;
        EXPECT_TRUE(zephrel.is_book_ticker_message(m)) << c.message;
        EXPECT_FALSE(zephrel.is_trade_message(m)) << c.message;
        auto ticker = zephrel.parse_ticker(m);
        auto book = zephrel.parse_book_ticker(m);
        // Presence is asserted first, and ASSERT ends the test on a mismatch, so the dereferences
        // below touch neither an empty record nor an empty expectation.
        ASSERT_EQ(ticker.has_value(), c.ticker_bid.has_value()) << c.message;
        ASSERT_EQ(book.has_value(), c.book_bid.has_value()) << c.message;
        if (ticker) {
            EXPECT_EQ(ticker->bid_price, *c.ticker_bid) << c.message;
        }
        if (book) {
            EXPECT_EQ(book->bid_price, *c.book_bid) << c.message;
            // A tick carries prices but no sizes, hence quantities of 0 on both sides.
            EXPECT_EQ(book->bid_quantity, 0);
            EXPECT_EQ(book->ask_quantity, 0);
        }
    }
    auto full = zephrel.parse_ticker(msg(cases[0].message));
    // Comparing the whole text pins the key order and shows that day figures the tick lacks are
    // written as null, while the volume of 5 is written as the floating value 5.0.
    EXPECT_EQ(to_json(*full).dump(),
              R"({"symbol":"EURUSD","price":1.1,"bid_price":1.09,"ask_price":1.11,"price_change_percent":null,)"
              R"("price_change":null,"open_price":null,"high_price":null,"low_price":null,"volume":5.0,)"
              R"("timestamp":123,"market_type":"Mixed"})");
}

TEST(ZephrelMarket, OnlyAnUnsignedIntegerIsATimestamp) {
    // A stamp that is negative, fractional, quoted or null does not refuse the trade; the current
    // time takes its place.
    for (const char* stamp : {"-5", "1.5", "\"123\"", "null"}) {
        // The window has to be opened before the parse, since the substitute time is taken while
        // the message is being read.
        NowWindow window;
        const auto m = msg(std::string(R"({"type":"Trade","symbol":"X","price":1,"quantity":2,"side":"buy","timestamp":)") +
                           stamp + "}");
        auto trade = zephrel.parse_trade(m);
        ASSERT_TRUE(trade) << stamp;
        EXPECT_TRUE(window.holds(trade->timestamp)) << stamp << " gave " << trade->timestamp;
    }
    // An absent stamp is treated like an unreadable one, and this holds for depth messages too.
    // The last check is the counterpart: a plain 123 is kept as it is.
    NowWindow window;
    auto missing = zephrel.parse_book_ticker(msg(R"({"type":"Depth","symbol":"X","bids":[[1,2]],"asks":[[3,4]]})"));
    ASSERT_TRUE(missing);
    EXPECT_TRUE(window.holds(missing->timestamp));
    EXPECT_EQ(zephrel.parse_trade(msg(R"({"type":"Trade","symbol":"X","price":1,"quantity":2,"side":"buy","timestamp":123})"))
                  ->timestamp,
              123u);
}

TEST(ZephrelMarket, TradesAreSellsOnlyForTheLowerCaseWord) {
    struct Case {
        // This is a raw JSON fragment, which is why the words carry their own quotes. That lets
        // the table also hold the number 1 and null, which give no record, while any of the other
        // texts listed simply counts as not a sell.
        const char* side;
        std::optional<bool> buyer_maker;  // none: no record
    } cases[] = {{R"("sell")", true}, {R"("SELL")", false}, {R"("Sell")", false}, {R"("buy")", false},
                 {R"("sell ")", false}, {"1", std::nullopt}, {"null", std::nullopt}};
    for (const auto& c : cases) {
        const auto m = msg(std::string(R"({"type":"Trade","symbol":"BTCUSD","price":100.5,"quantity":0.25,"side":)") +
                           c.side + "}");
        auto trade = zephrel.parse_trade(m);
        ASSERT_EQ(trade.has_value(), c.buyer_maker.has_value()) << c.side;
        if (trade) {
            EXPECT_EQ(trade->is_buyer_maker, *c.buyer_maker) << c.side;
            EXPECT_EQ(trade->price, 100.5);
            EXPECT_EQ(trade->quantity, 0.25);
        }
    }
    // Each message lacks exactly one of symbol, price and quantity, and has a valid side, so the
    // missing member is the sole reason for the refusal.
    for (const char* missing : {R"({"type":"Trade","price":1,"quantity":1,"side":"buy"})",
                                R"({"type":"Trade","symbol":"X","quantity":1,"side":"buy"})",
                                R"({"type":"Trade","symbol":"X","price":1,"side":"buy"})"})
        EXPECT_FALSE(zephrel.parse_trade(msg(missing))) << missing;
}

TEST(ZephrelMarket, DepthReadsOnlyTheBestLevels) {
    // Only the first level of each side is used: bids of [[100.5,2],[100,9]] give 100.5 and 2. A
    // level needs at least two elements, and further ones are ignored. The price must be a number,
    // while a quantity of "x" becomes 0. An empty side, a flat list such as [100.5,2] or an object
    // in place of the list gives no record at all.
    struct Case {
        const char* bids;
        const char* asks;
        std::optional<std::pair<double, double>> bid;  // none: no record
    } cases[] = {
        {"[[100.5,2],[100,9]]", "[[101,3]]", std::pair{100.5, 2.0}},
        {R"([[100.5,"x"]])", "[[101,3]]", std::pair{100.5, 0.0}},
        {"[[100.5,2,7]]", "[[101,3]]", std::pair{100.5, 2.0}},
        {"[[100.5]]", "[[101,3]]", std::nullopt},
        {"[[100.5,2]]", "[]", std::nullopt},
        {"[100.5,2]", "[[101,3]]", std::nullopt},
        {R"([["100.5",2]])", "[[101,3]]", std::nullopt},
        {"{}", "[[101,3]]", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = msg(std::string(R"({"type":"Depth","symbol":"BTCUSD","timestamp":9,"bids":)") + c.bids +
                           R"(,"asks":)" + c.asks + "}");
        EXPECT_TRUE(zephrel.is_book_ticker_message(m));
        // Depth feeds the book ticker only. Unlike a tick it must not be taken for a ticker, which
        // would need a last price and a volume that this message does not have.
        EXPECT_FALSE(zephrel.is_ticker_message(m));
        EXPECT_FALSE(zephrel.parse_ticker(m));
        auto book = zephrel.parse_book_ticker(m);
        ASSERT_EQ(book.has_value(), c.bid.has_value()) << c.bids << " " << c.asks;
        if (book) {
            EXPECT_EQ(book->bid_price, c.bid->first);
            EXPECT_EQ(book->bid_quantity, c.bid->second);
            // The ask side is the same [[101,3]] in each case that yields a record, so fixed
            // numbers are enough here.
            EXPECT_EQ(book->ask_price, 101);
            EXPECT_EQ(book->ask_quantity, 3);
            EXPECT_EQ(book->timestamp, 9u);
        }
    }
}

TEST(ZephrelMarket, AMessageWithoutATextTypeHasNoKind) {
    // The type must match letter for letter: "tick" and "Tick " are both refused. A numeric type,
    // a missing one, a bare list and a bare string must give "no" as well, without throwing. The
    // final case has a valid type, but one for account messages, which market checks must leave
    // alone.
    for (const char* text : {R"({"type":"tick","symbol":"X","last":1,"bid":1,"ask":1,"volume":1})",
                             R"({"type":"Tick ","symbol":"X","last":1,"bid":1,"ask":1,"volume":1})",
                             R"({"type":5,"symbol":"X"})", R"({"symbol":"X","last":1})", R"(["Tick"])",
                             R"("Tick")", R"({"type":"balance_update"})"}) {
        const auto m = msg(text);
        EXPECT_FALSE(zephrel.is_ticker_message(m)) << text;
        EXPECT_FALSE(zephrel.is_trade_message(m)) << text;
        EXPECT_FALSE(zephrel.is_book_ticker_message(m)) << text;
        EXPECT_FALSE(zephrel.parse_ticker(m)) << text;
        // The parse functions check the type themselves. The first two messages hold every member
        // a tick needs, so a parser relying on its caller's check would return a record here.
        EXPECT_FALSE(zephrel.parse_book_ticker(m)) << text;
    }
}

// The connection unwraps the Socket.IO "message" event; a list reaching the
// adapter is no broker message, whatever it holds.
TEST(ZephrelMarket, AListHasNoKind) {
    for (const char* text : {R"(["message",{"type":"Tick","symbol":"EURUSD","last":1.1,"bid":1.0,"ask":1.2,"volume":1}])",
                             R"(["price",{"type":"balance_update","balance":1}])"}) {
        const auto m = msg(text);
        EXPECT_FALSE(zephrel.is_ticker_message(m)) << text;
        EXPECT_FALSE(zephrel.parse_ticker(m)) << text;
        // The second list wraps a balance message, so the account checks must also refuse to look
        // inside a list.
        EXPECT_FALSE(zephrel.is_user_data_event(m)) << text;
        EXPECT_FALSE(zephrel.is_trading_message(m)) << text;
    }
}

TEST(ZephrelLogin, TheAccountNumberMustBeAnUnsigned64BitDecimal) {
    // Digits only, with at most one leading plus. 18446744073709551615 is the largest unsigned
    // 64-bit value and passes; one more is refused instead of wrapping round to 0. Blanks are not
    // trimmed, a minus sign is refused, and a lone sign has no digits to read.
    struct Case {
        std::string account;
        std::optional<std::string> login;  // none: refused
    } cases[] = {
        {"42", R"({"account_number":42,"password":"pw","type":"terminal_login"})"},
        {"+42", R"({"account_number":42,"password":"pw","type":"terminal_login"})"},
        {"18446744073709551615", R"({"account_number":18446744073709551615,"password":"pw","type":"terminal_login"})"},
        {"", std::nullopt},   {"+", std::nullopt},   {"-", std::nullopt},    {"-42", std::nullopt},
        {" 42", std::nullopt}, {"42 ", std::nullopt}, {"4x2", std::nullopt},  {"++42", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        auto login = zephrel.build_auth_message(c.account, "pw");
        if (c.login) {
            ASSERT_TRUE(login) << c.account;
            // The text is compared, not the parsed JSON, so the account must appear as an unquoted
            // number with all 20 digits intact. Going through a double would lose the last ones.
            EXPECT_EQ(*login, *c.login);
        } else {
            ASSERT_FALSE(login) << c.account;
            EXPECT_EQ(login.error(), "Invalid account number format");
        }
    }
}

TEST(ZephrelLogin, ThePasswordIsEscapedAndAppearsOnlyInTheLoginText) {
    // Holds a quote, a backslash, a line break and a non-ASCII letter. The first three have to be
    // escaped to keep the login valid JSON; the letter stays as UTF-8.
    const std::string password = "p\"a\\ss\nwörd";
    auto login = zephrel.build_auth_message("1001", password);
    ASSERT_TRUE(login);
    EXPECT_EQ(*login, R"({"account_number":1001,"password":"p\"a\\ss\nwörd","type":"terminal_login"})");
    // Reading the login back must return the password byte for byte, which would catch escaping
    // done twice.
    EXPECT_EQ(Json::parse(*login)["password"], password);
    // The account is at fault here, so the error may speak of it, but the password passed along
    // with it must not turn up in that text.
    auto refused = zephrel.build_auth_message("x1001", password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find("wörd"), std::string::npos);
}

// ---- account messages

TEST(ZephrelAccount, InstrumentsTakeTheirQuoteFromTheSymbol) {
    // BUSD has to win over the shorter USD: ETHBUSD gives ETH and BUSD, not ETHB and USD. A symbol
    // with no known quote, such as EURGBP, is kept whole as the base and gets USD. XUSDUSD gives
    // X, so a repeated quote is stripped more than once.
    struct Case {
        const char* symbol;
        const char* base;
        const char* quote;
    } cases[] = {{"BTCUSDT", "BTC", "USDT"}, {"ETHBUSD", "ETH", "BUSD"}, {"EURUSD", "EUR", "USD"},
                 {"EURGBP", "EURGBP", "USD"}, {"USDTUSD", "", "USDT"},  {"XUSDUSD", "X", "USD"}};
    for (const auto& c : cases) {
        const auto instrument = zephrel::instrument(c.symbol);
        EXPECT_EQ(instrument.symbol, c.symbol);
        EXPECT_EQ(instrument.base_asset, c.base) << c.symbol;
        EXPECT_EQ(instrument.quote_asset, c.quote) << c.symbol;
    }
    // The message supplies only the symbol, so the remaining fields are fixed values filled in by
    // the adapter. Orders are later compared with an instrument built this same way.
    const auto instrument = zephrel::instrument("BTCUSDT");
    EXPECT_EQ(instrument.instrument_type, trademanager::InstrumentType::Crypto);
    EXPECT_EQ(instrument.exchange, "Zephrel");
    EXPECT_EQ(instrument.contract_size, 1.0);
    EXPECT_EQ(instrument.tick_size, 0.01);
    EXPECT_EQ(instrument.margin_requirement, 0.01);
    EXPECT_EQ(instrument.trading_hours,
              (trademanager::TradingHours{"00:00", "23:59", "UTC", {1, 2, 3, 4, 5, 6, 7}}));
    EXPECT_EQ(instrument.settlement_type, trademanager::SettlementType::TPlus0);
}

// Wraps entries in an otherwise valid message, so a failure comes from the entries alone. Empty
// text gives an empty list, which is a valid message and used as such below.
std::string pending(std::string_view entries) {
    return std::string(R"({"type":"order_update","account_number":7,"pending_orders":[)") + std::string(entries) + "]}";
}

// A complete order that the dispatch tests use as well; they look it up by "987", so the id here
// and there must agree.
constexpr const char* kOrder =
    R"({"order_id":987,"symbol":"BTCUSDT","side":"Sell","order_type":"StopLimit","volume":0.5,"price":1.25,"stop_loss":1.0,"created_at":55})";

TEST(ZephrelAccount, PendingOrdersAreReadEntryByEntry) {
    LogCapture log;
    // Seven entries go in and two survive, those at index 0 and 3. The others fail on a lower-case
    // side, a Market type, not being an object, a negative id and a fractional creation time. One
    // bad entry must not take the rest of the list with it.
    auto orders = zephrel::read_pending_orders(msg(pending(std::string(kOrder) + R"(,
        {"order_id":1,"symbol":"X","side":"buy","order_type":"Limit","volume":1,"created_at":1},
        {"order_id":2,"symbol":"X","side":"Buy","order_type":"Market","volume":1,"created_at":1},
        {"order_id":3,"symbol":"X","side":"Long","order_type":"Limit","volume":1,"created_at":1},
        "not an object",
        {"order_id":-4,"symbol":"X","side":"Buy","order_type":"Limit","volume":1,"created_at":1},
        {"order_id":5,"symbol":"X","side":"Short","order_type":"Stop","volume":1,"created_at":1.5})")));
    ASSERT_TRUE(orders);
    ASSERT_EQ(orders->size(), 2u);
    const auto& first = (*orders)[0];
    EXPECT_EQ(first.order_id, "987");
    EXPECT_EQ(first.client_order_id, "zephrel_987");
    EXPECT_EQ(first.instrument, zephrel::instrument("BTCUSDT"));
    // Two vocabularies are accepted for the side: "Sell" reads as Short here, and "Long" reads as
    // Long in the second survivor.
    EXPECT_EQ(first.side, Side::Short);
    EXPECT_EQ(first.order_type, OrderType::StopLimit);
    EXPECT_EQ(first.quantity, 0.5);
    EXPECT_EQ(first.price, 1.25);
    // The message has one price field, so a StopLimit order gets 1.25 both as its price and as its
    // stop price. The Limit order below came without a price and has neither.
    EXPECT_EQ(first.stop_price, 1.25);
    EXPECT_EQ(first.stop_loss, 1.0);
    EXPECT_EQ(first.take_profit, std::nullopt);
    EXPECT_EQ(first.status, trademanager::OrderStatus::New);
    EXPECT_EQ(first.time_in_force, trademanager::TimeInForce::gtc());
    EXPECT_EQ(first.timestamp, 55u);
    EXPECT_EQ(first.provider, "zephrel");
    const auto& second = (*orders)[1];
    EXPECT_EQ(second.order_id, "3");
    EXPECT_EQ(second.side, Side::Long);
    EXPECT_EQ(second.price, std::nullopt);
    EXPECT_EQ(second.stop_price, std::nullopt);

    // The number in each line is the entry's index from 0, not its order id: the entry with id -4
    // is reported as order 5. An unknown side adds a line of its own ahead of the failure.
    // Comparing the full list also shows that the two good entries log nothing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "🔧 DEBUG: Unknown side string: buy",
                               "🔧 DEBUG: Failed to parse order 1",
                               "🔧 DEBUG: Failed to parse order 2",
                               "🔧 DEBUG: Failed to parse order 4",
                               "🔧 DEBUG: Failed to parse order 5",
                               "🔧 DEBUG: Failed to parse order 6",
                           }));

    // An empty list and an unreadable message are different results. The first means that the
    // broker holds no orders and leads to clearing; the second, caused by a missing account number
    // or a list that is not an array, yields no value to apply.
    EXPECT_EQ(zephrel::read_pending_orders(msg(pending(""))), std::vector<trademanager::Order>{});
    EXPECT_FALSE(zephrel::read_pending_orders(msg(R"({"type":"order_update","pending_orders":[]})")));
    EXPECT_FALSE(zephrel::read_pending_orders(msg(R"({"type":"order_update","account_number":7,"pending_orders":{}})")));
}

std::string positions(std::string_view entry) {
    return std::string(R"({"type":"position_update","account_number":7,"positions":[)") + std::string(entry) + "]}";
}

// The commission is deliberately null and the stop loss absent, which lets one entry show both a
// required member without a number and an optional member left out.
constexpr const char* kPosition =
    R"({"position_id":11,"symbol":"EURUSD","side":"Long","volume":2,"entry_price":1.4,"current_price":1.5,)"
    R"("unrealized_pnl":0.2,"commission":null,"swap":-0.5,"opened_at":100,"updated_at":200,"take_profit":1.8})";

TEST(ZephrelAccount, PositionsAreDroppedSilentlyUnlessEveryMemberReads) {
    LogCapture log;
    auto read = zephrel::read_positions(msg(positions(kPosition)));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    const auto& p = (*read)[0];
    EXPECT_EQ(p.position_id, "11");
    EXPECT_EQ(p.side, Side::Long);
    EXPECT_EQ(p.quantity, 2);
    // Worked out from the current price, not the entry price: 2 * 1.5 / 100 = 0.03, while 1.4
    // would give 0.028. The comparison allows for rounding in the last digits.
    EXPECT_DOUBLE_EQ(p.margin_used, 0.03);
    EXPECT_EQ(p.leverage, 100);
    EXPECT_EQ(p.margin_available, 0);
    EXPECT_EQ(p.realized_pnl, 0);
    EXPECT_EQ(p.commission, 0) << "present but not a number";
    EXPECT_EQ(p.swap_charges, -0.5);
    EXPECT_EQ(p.stop_loss, std::nullopt);
    EXPECT_EQ(p.take_profit, 1.8);
    // The position's time is opened_at, 100, and not updated_at, 200, although updated_at must
    // still be present and readable.
    EXPECT_EQ(p.timestamp, 100u);
    EXPECT_EQ(p.provider, "zephrel");

    const Json base = msg(kPosition);
    // Each change spoils one member of a good position. Unlike an order, a position takes only
    // "Long" or "Short" in this exact case, so "Buy" drops it. Ids and prices given as text drop
    // it too.
    struct Change {
        const char* key;
        Json value;  // null with `erase`: the member is removed
        bool erase;
    } dropping[] = {
        {"side", "Buy", false},  {"side", "long", false},   {"side", 1, false},  {"swap", nullptr, true},
        {"commission", nullptr, true}, {"updated_at", nullptr, true}, {"updated_at", -1, false},
        {"opened_at", 1.5, false}, {"position_id", "11", false}, {"current_price", "1.5", false},
    };
    for (const auto& c : dropping) {
        // A fresh copy per case keeps an earlier change from being the real cause of a later drop.
        Json entry = base;
        // Removing and nulling are different cases: the commission is null in the base entry and
        // reads as 0, yet taking the key away drops the position.
        if (c.erase) entry.erase(c.key);
        else entry[c.key] = c.value;
        auto dropped = zephrel::read_positions(msg(positions(entry.dump())));
        // The message itself stays readable when its only entry is dropped, so the result is an
        // empty list and not a missing one.
        ASSERT_TRUE(dropped) << entry.dump();
        EXPECT_TRUE(dropped->empty()) << entry.dump();
    }
    EXPECT_TRUE(log.lines().empty()) << "a dropped position is silent";
}

TEST(ZephrelAccount, ClosedPositionsKeepTheSideTextAndNeedTheBatchTimestamp) {
    // This side, "Buy", would drop an open position, but a closed one keeps it as plain text. The
    // entry also names account 8 while the message around it names 7, so the two can be told
    // apart.
    const char* entry =
        R"({"position_id":5,"account_number":8,"symbol":"EURUSD","side":"Buy","volume":1,"entry_price":1.1,)"
        R"("exit_price":1.2,"realized_pnl":10,"commission":"x","swap":0.5,"stop_loss":1.0,"opened_at":1,"closed_at":2,)"
        R"("close_reason":"tp","comment":""})";
    // The head supplies the members under test and must end with a comma, because the list follows
    // directly. A second entry holding nothing but an id is added to show that incomplete records
    // are left out.
    const auto batch = [&](std::string_view head) {
        return msg(std::string(R"({"type":"history_update",)") + std::string(head) + R"("closed_positions":[)" + entry +
                   R"(,{"position_id":6}]})");
    };
    auto update = zephrel::read_history_update(batch(R"("account_number":7,"total_count":3,"timestamp":99,)"));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->account_number, 7u);
    // The total is taken from the message and not counted: it stays 3 although the list has two
    // entries and only one is kept.
    EXPECT_EQ(update->total_count, 3u);
    EXPECT_EQ(update->timestamp, 99u);
    // A history_update adds to what is already known, so it must not ask for the held history to
    // be cleared.
    EXPECT_FALSE(update->should_clear);
    ASSERT_EQ(update->closed_positions.size(), 1u) << "the incomplete entry is dropped";
    const auto& record = update->closed_positions[0];
    EXPECT_EQ(record.account_number, 8u) << "the entry's own account";
    EXPECT_EQ(record.side, "Buy");
    EXPECT_EQ(record.commission, 0);
    EXPECT_EQ(record.swap, 0.5);
    EXPECT_EQ(record.stop_loss, 1.0);
    EXPECT_EQ(record.take_profit, std::nullopt);
    EXPECT_EQ(record.close_reason, "tp");

    // Each head leaves out one of timestamp, total count and account number, and any single gap
    // refuses the whole batch. There is no fallback to the current time as there is for market
    // messages.
    EXPECT_FALSE(zephrel::read_history_update(batch(R"("account_number":7,"total_count":3,)")));
    EXPECT_FALSE(zephrel::read_history_update(batch(R"("account_number":7,"timestamp":99,)")));
    EXPECT_FALSE(zephrel::read_history_update(batch(R"("total_count":3,"timestamp":99,)")));
}

TEST(ZephrelAccount, BalancesNeedTheirMembersPresent) {
    // Equity, free margin and margin need only be present, whereas the balance must be a number.
    // In the second case the null free margin falls back to the balance, giving 100 available, and
    // a margin of "x" reads as 0. The last message has every member but the wrong type, so it is
    // refused as well.
    struct Case {
        const char* message;
        std::optional<std::pair<double, double>> available_locked;  // none: no balance
    } cases[] = {
        {R"({"type":"balance_update","account_number":7,"balance":100,"equity":1,"free_margin":80,"margin":20,"timestamp":5})", std::pair{80.0, 20.0}},
        {R"({"type":"balance_update","account_number":7,"balance":100,"equity":null,"free_margin":null,"margin":"x"})", std::pair{100.0, 0.0}},
        {R"({"type":"balance_update","account_number":7,"balance":100,"free_margin":80,"margin":20})", std::nullopt},
        {R"({"type":"balance_update","account_number":7,"balance":100,"equity":1,"margin":20})", std::nullopt},
        {R"({"type":"balance_update","account_number":7,"balance":100,"equity":1,"free_margin":80})", std::nullopt},
        {R"({"type":"balance_update","balance":100,"equity":1,"free_margin":80,"margin":20})", std::nullopt},
        {R"({"type":"balance_update","account_number":7,"balance":"100","equity":1,"free_margin":80,"margin":20})", std::nullopt},
        {R"({"type":"position_update","account_number":7,"balance":100,"equity":1,"free_margin":80,"margin":20})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto balance = zephrel.parse_balance_update(msg(c.message));
        ASSERT_EQ(balance.has_value(), c.available_locked.has_value()) << c.message;
        if (!balance) continue;
        EXPECT_EQ(balance->asset, "USD");
        EXPECT_EQ(balance->total, 100);
        EXPECT_EQ(balance->available, c.available_locked->first) << c.message;
        EXPECT_EQ(balance->locked, c.available_locked->second) << c.message;
        EXPECT_EQ(balance->provider, "zephrel");
    }
    // A stamp in the message is kept. It is checked apart from the loop because the second case
    // carries none and has no fixed value to compare with.
    EXPECT_EQ(zephrel.parse_balance_update(msg(cases[0].message))->timestamp, 5u);
}

// The sink is attached to the manager in SetUp, so what the provider hands over becomes visible
// twice: as live state in the manager and as an event in the sink. Each test starts with both of
// them empty.
class ZephrelDispatch : public ::testing::Test {
protected:
    ZephrelProvider provider;
    trademanager::TradeManager trades{trademanager::StorageSource{}};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    void SetUp() override { trades.set_app_handle(sink); }
};

TEST_F(ZephrelDispatch, EachKindReachesItsManager) {
    // The two flags are separate questions. user_data says whether the provider claims the type;
    // taken is what the handler returns. An order_update without an account number is taken though
    // it changes nothing, while a balance_update without equity is claimed but not taken. The last
    // two types count as trading messages only.
    struct Case {
        std::string message;
        bool user_data;
        bool taken;
        const char* event;  // the event it leads to, or null
    } cases[] = {
        {R"({"type":"account_info","balance":5})", true, true, nullptr},
        {R"({"type":"order_placed"})", true, true, nullptr},
        {R"({"type":"order_cancelled"})", true, true, nullptr},
        {pending(kOrder), true, true, "orders_batch_update"},
        {R"({"type":"order_update","pending_orders":[]})", true, true, nullptr},
        {positions(kPosition), true, true, "positions_batch_update"},
        {R"({"type":"balance_update","account_number":7,"balance":100,"equity":1,"free_margin":80,"margin":20})", true,
         true, "balance_update"},
        {R"({"type":"balance_update","account_number":7,"balance":100,"free_margin":80,"margin":20})", true, false, nullptr},
        {R"({"type":"history_snapshot","account_number":7,"closed_positions":[],"total_count":0,"timestamp":1})", true,
         true, "history_update"},
        {R"({"type":"history_update","account_number":7,"closed_positions":[],"total_count":0})", true, true, nullptr},
        {R"({"type":"execution_result","success":false,"symbol":"EURUSD","volume":1,"execution_price":1.1})", true, true, nullptr},
        {R"({"type":"account_update"})", false, false, nullptr},
        {R"({"type":"list_status"})", false, false, nullptr},
    };
    for (const auto& c : cases) {
        const auto m = msg(c.message);
        EXPECT_TRUE(provider.is_trading_message(m)) << c.message;
        EXPECT_EQ(provider.is_user_data_event(m), c.user_data) << c.message;
        // Without a manager there is nowhere to put the data, so the answer is false for every
        // case, including the kinds that otherwise need no manager state.
        EXPECT_FALSE(provider.handle_user_data_event(m, nullptr)) << "no trade manager: " << c.message;
        // All cases share one sink, so the count before the call is what shows that this message
        // added exactly one event, or none.
        const auto before = sink->events().size();
        EXPECT_EQ(provider.handle_user_data_event(m, &trades), c.taken) << c.message;
        const auto events = sink->events();
        if (c.event) {
            ASSERT_EQ(events.size(), before + 1) << c.message;
            EXPECT_EQ(events.back().name, c.event) << c.message;
        } else {
            EXPECT_EQ(events.size(), before) << c.message;
        }
    }
    EXPECT_TRUE(provider.is_balance_event(msg(R"({"type":"balance_update"})")));
    EXPECT_FALSE(provider.is_balance_event(msg(R"({"type":"position_update"})")));
    EXPECT_FALSE(provider.is_trading_message(msg(R"({"type":"Tick"})")));
    // A tick is refused even with a manager at hand, so a false answer here means "not an account
    // message" and not "no manager".
    EXPECT_FALSE(provider.handle_user_data_event(msg(R"({"type":"Tick"})"), &trades));
    // The state outlives the loop. Order 987 is still there although a later order_update with an
    // empty list but no account number went through, so a message that cannot be read must not
    // clear anything.
    EXPECT_EQ(trades.live_orders->order("987")->client_order_id, "zephrel_987");
    EXPECT_EQ(trades.live_positions->position("11")->quantity, 2);
    // The balance message had no timestamp, so the stored one is put into the expected value. The
    // comparison then covers the other fields: total 100, available 80, locked 20.
    EXPECT_EQ(trades.live_balances->balance("USD"),
              (trademanager::Balance{"USD", 100, 80, 20, 0, 0, trades.live_balances->balance("USD")->timestamp, "zephrel"}));
}

TEST_F(ZephrelDispatch, EmptyListsStillReplaceTheLiveState) {
    // One order and one position are put in first; without them the zero sizes at the end would
    // hold even if the empty lists were ignored.
    ASSERT_TRUE(provider.handle_user_data_event(msg(pending(kOrder)), &trades));
    ASSERT_TRUE(provider.handle_user_data_event(msg(positions(kPosition)), &trades));
    ASSERT_TRUE(provider.handle_user_data_event(msg(pending("")), &trades));
    ASSERT_TRUE(provider.handle_user_data_event(msg(positions("")), &trades));
    EXPECT_EQ(trades.live_orders->size(), 0u);
    EXPECT_EQ(trades.live_positions->size(), 0u);
    // The event goes out for the empty list too, with a count of 0, so a listener learns that the
    // last order is gone.
    EXPECT_EQ(sink->named("orders_batch_update").back().payload["order_count"], 0);
}

TEST_F(ZephrelDispatch, ASuccessfulExecutionIsConfirmed) {
    LogCapture log;
    // The confirmation needs success to be the boolean true, not the text "true", a symbol, and
    // both volume and price as numbers. The volume appears in the line as 0.5 and the price as
    // 1.25.
    struct Case {
        const char* message;
        bool confirmed;
    } cases[] = {
        {R"({"type":"execution_result","success":true,"symbol":"ZEPHUSD","volume":0.5,"execution_price":1.25})", true},
        {R"({"type":"execution_result","success":"true","symbol":"ZEPHUSD","volume":0.5,"execution_price":1.25})", false},
        {R"({"type":"execution_result","success":true,"symbol":"ZEPHUSD","volume":0.5})", false},
        {R"({"type":"execution_result","success":true,"symbol":"ZEPHUSD","volume":"0.5","execution_price":1.25})", false},
        {R"({"type":"execution_result","success":true,"volume":0.5,"execution_price":1.25})", false},
    };
    for (const auto& c : cases) {
        // The log keeps growing over the loop, so the count is compared before and after each
        // message. The handler returns true even when no confirmation is written.
        const auto before = log.count("✅ BROKER: 0.5 ZEPHUSD executed at 1.25");
        EXPECT_TRUE(provider.handle_user_data_event(msg(c.message), &trades)) << c.message;
        EXPECT_EQ(log.count("✅ BROKER: 0.5 ZEPHUSD executed at 1.25"), before + (c.confirmed ? 1 : 0)) << c.message;
    }
}

// The report may arrive on another connection's trade manager than the one
// the order went out through: the program's trade managers share the map.
TEST_F(ZephrelDispatch, AnExecutionIsTimedFromASendThroughAnotherTradeManagerOfTheMap) {
    LogCapture log;
    // Both managers hold the same map, which is what lets one of them find a send time recorded
    // through the other.
    const auto send_times = std::make_shared<trademanager::MarketSendTimes>();
    trademanager::TradeManager sender(trademanager::StorageSource{}, send_times);
    trademanager::TradeManager receiver(trademanager::StorageSource{}, send_times);
    // The time is filed under the symbol and volume, the two things the report also carries. It is
    // set 2 ms back so that there is an elapsed time to measure.
    sender.market_send_times->record("ZEPHUSD", 0.5, std::chrono::steady_clock::now() - std::chrono::milliseconds(2));
    const auto report =
        msg(R"({"type":"execution_result","success":true,"symbol":"ZEPHUSD","volume":0.5,"execution_price":1.25})");
    ASSERT_TRUE(provider.handle_user_data_event(report, &receiver));
    // The same report is handled twice on purpose. The first uses up the recorded send time, so
    // the second finds none and falls back to the line without a duration.
    ASSERT_TRUE(provider.handle_user_data_event(report, &receiver));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the start of the line is compared, because the measured duration differs from run to
    // run.
    EXPECT_TRUE(lines[0].starts_with("✅ BROKER CONFIRMED: 0.5 ZEPHUSD executed in ")) << lines[0];
    EXPECT_EQ(lines[1], "✅ BROKER: 0.5 ZEPHUSD executed at 1.25");
}

}  // namespace
}  // namespace quintavo::providers
