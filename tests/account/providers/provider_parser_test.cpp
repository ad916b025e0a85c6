/*
 * Checks the contract that the broker adapters share: the factory picks a parser by id, a parser
 * answers "no" or empty for what it does not handle, and the normalized records turn into JSON
 * with fixed keys. The factory result is used only through the common interface, so these tests
 * need no connection and no trade manager. Message content specific to one broker is left out
 * here.
 */
#include "account/providers/provider_parser.h"

#include <gtest/gtest.h>

namespace quintavo::providers {
namespace {

// Ids match exactly, with no trimming and no case folding: "bybit " with a trailing blank and
// "ZEPHREL" both end at the binance parser. An unknown id therefore still yields a usable parser,
// not a null one.
TEST(ProviderSelection, ExactIdsSelectTheirAdapterAndAnythingElseBinance) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"binance", "binance"}, {"bybit", "bybit"},     {"fxcm", "fxcm"},   {"zephrel", "zephrel"},
        {"", "binance"},        {"Binance", "binance"}, {"ZEPHREL", "binance"}, {"bybit ", "binance"},
    };
    // The id is printed between quotes so that a failing empty or blank-padded id can be told
    // apart in the output.
    for (const auto& [id, name] : cases) EXPECT_EQ(create_provider_parser(id)->name(), name) << '"' << id << '"';
}

TEST(ProviderSelection, UnimplementedOperationsGiveTheNeutralAnswer) {
    auto parser = create_provider_parser("zephrel");
    // This message has no "type" member, the one the zephrel parser goes by, so each check below
    // must refuse it without throwing.
    const Json message = Json::parse(R"({"e":"trade","id":"1","s":"BTCUSDT"})");
    EXPECT_TRUE(parser->build_subscription_messages({"BTCUSDT", "EURUSD"}).empty());
    EXPECT_TRUE(parser->private_subscription_messages().empty());
    EXPECT_FALSE(parser->account_status_request());
    EXPECT_FALSE(parser->is_ticker_message(message));
    EXPECT_FALSE(parser->is_trade_message(message));
    EXPECT_FALSE(parser->is_book_ticker_message(message));
    EXPECT_FALSE(parser->is_trading_message(message));
    EXPECT_FALSE(parser->is_api_response(message));
    EXPECT_FALSE(parser->is_user_data_event(message));
    EXPECT_FALSE(parser->parse_ticker(message));
    EXPECT_FALSE(parser->parse_trade(message));
    EXPECT_FALSE(parser->parse_book_ticker(message));
    EXPECT_FALSE(parser->event_type(message));
    EXPECT_FALSE(parser->response_id(message));
    EXPECT_FALSE(parser->handle_user_data_event(message, nullptr));
    EXPECT_FALSE(parser->handle_api_response(message, "1", nullptr));
}

TEST(NormalizedRecords, JsonFormsKeepFieldOrderAndWriteNonFiniteAsNull) {
    NormalizedTicker t{"EURUSD", 1.1, 1.0, 1.2, 0, 0, 1.1, 1.1, 1.1, 10, 5, "Mixed"};
    EXPECT_EQ(to_json(t).dump(),
              R"({"symbol":"EURUSD","price":1.1,"bid_price":1.0,"ask_price":1.2,"price_change_percent":0.0,)"
              R"("price_change":0.0,"open_price":1.1,"high_price":1.1,"low_price":1.1,"volume":10.0,)"
              R"("timestamp":5,"market_type":"Mixed"})");
    // JSON has no NaN or infinity, so both must come out as null. The emptied market_type keeps
    // its key, still last, with a null value.
    t.volume = std::nan("");
    t.price = -INFINITY;
    t.market_type.reset();
    const auto json = to_json(t);
    EXPECT_TRUE(json["volume"].is_null());
    EXPECT_TRUE(json["price"].is_null());
    EXPECT_EQ(json.back(), nullptr);
    EXPECT_EQ(std::prev(json.end()).key(), "market_type");

    std::vector<std::string> keys;
    const auto trade = to_json(NormalizedTrade{"EURUSD", 1, 2, false, 3});
    for (const auto& [key, value] : trade.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "price", "quantity", "is_buyer_maker", "timestamp"}));
}

}  // namespace
}  // namespace quintavo::providers
