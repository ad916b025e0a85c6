/*
 * Checks how JSON text becomes typed values and back, with the exact wording of errors as part of
 * the contract. Text passes through parse_json first, whose own tests cover repeated keys, NUL
 * bytes, lone surrogates, nesting and error positions. The resulting Json is then read into
 * scalars or into two local records described by traits, and written out again. The last test
 * reads command arguments by name, where the same type errors come back wrapped with the key and
 * the command.
 */
#include "core/command_args.h"
#include "core/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quintavo {
namespace {

struct Candle {
    std::int64_t timestamp = 0;
    double open = 0, high = 0, low = 0, close = 0, volume = 0;
};

enum class Side { Long, Short };

// Mixes the kinds of field a record can have: required ones, an optional one, and one that falls
// back to its default when absent.
struct Order {
    std::string symbol;
    Side side = Side::Long;
    std::optional<double> price;
    std::uint8_t decimals = 0;
    std::vector<std::string> tags;
};

}  // namespace

template <>
struct json::RecordTraits<Candle> {
    // This name appears in messages, as in "expected struct Candle with 6 elements".
    static constexpr std::string_view name = "Candle";
    // The order counts twice: it is the order in which members are written, and the order in which
    // elements of an array are matched to fields.
    static constexpr auto fields = std::make_tuple(
        json::field("timestamp", &Candle::timestamp), json::field("open", &Candle::open),
        json::field("high", &Candle::high), json::field("low", &Candle::low), json::field("close", &Candle::close),
        json::field("volume", &Candle::volume));
};

template <>
struct json::EnumTraits<Side> {
    // These spellings are matched with case, so "short" is refused, and an error lists them in
    // this order.
    static constexpr std::array variants = {json::Variant<Side>{"Long", Side::Long},
                                            json::Variant<Side>{"Short", Side::Short}};
};

template <>
struct json::RecordTraits<Order> {
    static constexpr std::string_view name = "Order";
    // Only tags may be left out as a plain field. The initialiser of decimals in Order does not
    // make it optional: without the key, reading fails with "missing field `decimals`".
    static constexpr auto fields =
        std::make_tuple(json::field("symbol", &Order::symbol), json::field("side", &Order::side),
                        json::field("price", &Order::price), json::field("decimals", &Order::decimals),
                        json::field_or_default("tags", &Order::tags));
};

namespace {

// Uses EXPECT and not ASSERT, since ASSERT returns without a value and this function must return
// one. On bad text the test is marked as failed and goes on with a default Json.
Json parse(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Json();
}

// Gives "<ok>" for a successful read, so tables can hold successes and failures in one column. The
// text must be valid JSON; errors of the parser are not what this reports.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::read<T>(parse(text));
    return r ? std::string("<ok>") : r.error();
}

TEST(JsonCodec, ScalarTypeErrorsNameTheValueAndTheExpectedType) {
    struct Case {
        std::string text;
        std::string f64, i64, u8, string, boolean;
    };
    // Integers are told from floating point by spelling: 5.0 is refused as i64 although its value
    // is whole, while 300 is accepted as f64. A wrong kind gives "invalid type"; an integer
    // outside the range, such as 300 or -1 for u8, gives "invalid value".
    const std::vector<Case> cases = {
        {R"("abc")", R"(invalid type: string "abc", expected f64)", R"(invalid type: string "abc", expected i64)",
         R"(invalid type: string "abc", expected u8)", "<ok>", R"(invalid type: string "abc", expected a boolean)"},
        {"1.5", "<ok>", "invalid type: floating point `1.5`, expected i64",
         "invalid type: floating point `1.5`, expected u8", "invalid type: floating point `1.5`, expected a string",
         "invalid type: floating point `1.5`, expected a boolean"},
        {"5.0", "<ok>", "invalid type: floating point `5.0`, expected i64",
         "invalid type: floating point `5.0`, expected u8", "invalid type: floating point `5.0`, expected a string",
         "invalid type: floating point `5.0`, expected a boolean"},
        {"300", "<ok>", "<ok>", "invalid value: integer `300`, expected u8",
         "invalid type: integer `300`, expected a string", "invalid type: integer `300`, expected a boolean"},
        {"-1", "<ok>", "<ok>", "invalid value: integer `-1`, expected u8",
         "invalid type: integer `-1`, expected a string", "invalid type: integer `-1`, expected a boolean"},
        {"null", "invalid type: null, expected f64", "invalid type: null, expected i64",
         "invalid type: null, expected u8", "invalid type: null, expected a string",
         "invalid type: null, expected a boolean"},
        {"true", "invalid type: boolean `true`, expected f64", "invalid type: boolean `true`, expected i64",
         "invalid type: boolean `true`, expected u8", "invalid type: boolean `true`, expected a string", "<ok>"},
        {"[1]", "invalid type: sequence, expected f64", "invalid type: sequence, expected i64",
         "invalid type: sequence, expected u8", "invalid type: sequence, expected a string",
         "invalid type: sequence, expected a boolean"},
        {"{}", "invalid type: map, expected f64", "invalid type: map, expected i64", "invalid type: map, expected u8",
         "invalid type: map, expected a string", "invalid type: map, expected a boolean"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<double>(c.text), c.f64) << c.text;
        EXPECT_EQ(error_of<std::int64_t>(c.text), c.i64) << c.text;
        EXPECT_EQ(error_of<std::uint8_t>(c.text), c.u8) << c.text;
        EXPECT_EQ(error_of<std::string>(c.text), c.string) << c.text;
        EXPECT_EQ(error_of<bool>(c.text), c.boolean) << c.text;
    }
    // The largest 64-bit unsigned number, 2^64 - 1, must survive parsing without turning into a
    // double. The i64 and i32 cases below lie beyond the signed ranges; 2147483648 is just one
    // above the i32 maximum.
    EXPECT_EQ(error_of<std::uint64_t>("18446744073709551615"), "<ok>");
    EXPECT_EQ(error_of<std::int64_t>("18446744073709551615"),
              "invalid value: integer `18446744073709551615`, expected i64");
    EXPECT_EQ(error_of<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32");
}

TEST(JsonCodec, RecordsReadFromObjects) {
    // Unknown keys such as "extra" are skipped. In the third row price is absent as well, yet the
    // error names decimals, because an absent optional field is no error. The row with symbol 7
    // also lacks decimals, but the wrong type is reported before the missing field. A repeated key
    // can be refused here because the parser keeps both members.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"symbol":"EURUSD","side":"Short","price":1.1,"decimals":5,"extra":[1]})", "<ok>"},
        {R"({"side":"Short","decimals":5})", "missing field `symbol`"},
        {R"({"symbol":"X","side":"Short"})", "missing field `decimals`"},
        {R"({"symbol":"X","symbol":"Y","side":"Short","decimals":1})", "duplicate field `symbol`"},
        {R"({"symbol":"X","side":"short","decimals":1})", "unknown variant `short`, expected one of `Long`, `Short`"},
        {R"({"symbol":"X","side":1,"decimals":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"symbol":7,"side":"Short"})", "invalid type: integer `7`, expected a string"},
        {R"({"symbol":"X","side":"Long","decimals":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string"},
        {R"("text")", R"(invalid type: string "text", expected struct Order)"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(error_of<Order>(text), expected) << text;

    // An explicit null for price reads as no value, just like a missing key, and tags falls back
    // to an empty list.
    auto order = json::read<Order>(parse(R"({"symbol":"EURUSD","side":"Short","price":null,"decimals":5})"));
    ASSERT_TRUE(order);
    EXPECT_EQ(order->symbol, "EURUSD");
    EXPECT_EQ(order->side, Side::Short);
    EXPECT_FALSE(order->price.has_value());
    EXPECT_TRUE(order->tags.empty());
}

// An array is matched by position and its length must be exact. Too few and too many elements have
// different texts: the first names the record and its size, the second only asks for fewer
// elements.
TEST(JsonCodec, RecordsReadFromArraysOfExactlyTheirFields) {
    EXPECT_EQ(error_of<Candle>("[1,2,3,4,5,6]"), "<ok>");
    EXPECT_EQ(error_of<Candle>("[1,2]"), "invalid length 2, expected struct Candle with 6 elements");
    EXPECT_EQ(error_of<Candle>("[]"), "invalid length 0, expected struct Candle with 6 elements");
    EXPECT_EQ(error_of<Candle>("[1,2,3,4,5,6,7]"), "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(error_of<Candle>(R"([1,2,"3",4,5,6])"), R"(invalid type: string "3", expected f64)");
}

TEST(JsonCodec, WritesRecordsInFieldOrder) {
    // The initialisers follow the order of the members in Order, and the text expected below
    // follows the order of the fields in its traits; here the two agree.
    Order order{"BTCUSDT", Side::Long, 42.5, 2, {"a"}};
    EXPECT_EQ(json::write(order).dump(),
              R"({"symbol":"BTCUSDT","side":"Long","price":42.5,"decimals":2,"tags":["a"]})");
    auto back = json::read<Order>(json::write(order));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->price, 42.5);

    // A price that is not finite is written as null, in the value and in its text.
    for (const double price : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        order.price = price;
        // Both checks are needed: a double holding NaN could still print as null, so the stored
        // value itself is tested before the text.
        const Json written = json::write(order);
        EXPECT_TRUE(written["price"].is_null());
        EXPECT_EQ(written.dump(), R"({"symbol":"BTCUSDT","side":"Long","price":null,"decimals":2,"tags":["a"]})");
    }
}

TEST(JsonText, ParserKeepsMemberOrderAndRepeatedKeys) {
    auto v = parse_json(R"({"z":1,"a":{"k":[1,2,{"q":null}]},"z":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"z":1,"a":{"k":[1,2,{"q":null}]},"z":2})");
    // Both members named "z" are kept in the text, and a lookup by name gives the last one.
    EXPECT_EQ(*find_member(*v, "z"), 2);
    EXPECT_EQ(find_member(*v, "missing"), nullptr);

    auto bad = parse_json(R"({"a":)");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("at line 1 column"), std::string::npos) << bad.error();

    // A NUL byte is no JSON anywhere: a value followed by one (and more) is
    // not that value.
    using namespace std::string_literals;
    // The inputs are built as std::string, which keeps its length across a NUL; a plain literal
    // would end there. They cover a NUL right after a value, one with more text behind it, and one
    // inside a quoted text.
    for (const auto& text : {R"({"a":1})"s + '\0', R"({"a":1})"s + '\0' + "x", R"(["a)"s + '\0' + R"("])"}) {
        const auto refused = parse_json(text);
        ASSERT_FALSE(refused) << text.size();
        EXPECT_NE(refused.error().find("NUL"), std::string::npos) << refused.error();
    }
}

// Text cut inside an emoji, as the page's JSON.stringify writes it: each lone
// half reads as U+FFFD, a whole pair as its character, and an escaped
// backslash before "u" is no escape at all.
TEST(JsonText, ALoneSurrogateReadsAsTheReplacementCharacter) {
    // The UTF-8 bytes of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string text;
        std::string value;
    } cases[] = {
        {R"("ab\ud83d")", "ab" + fffd},
        {R"("\ude00x")", fffd + "x"},
        {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83dA")", fffd + "A"},
        {R"("\\ud83d")", "\\ud83d"},
        {R"("\\\ud83d")", "\\" + fffd},
    };
    // In the third case the first half is followed by another first half, so it stands alone, and
    // the second and third escapes then join into one emoji. In the last case two backslashes make
    // one character, and the third one starts a real escape.
    for (const auto& c : cases) {
        const auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(v->get<std::string>(), c.value) << c.text;
    }
    // A damaged text deep inside a request must not cost the whole request: the id stays readable,
    // so a reply can still be matched to it.
    const auto request = parse_json(R"({"id":7,"cmd":"x","args":{"content":"ab\ud83d"}})");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["id"], 7);
    // Positions in errors are those of the text as sent.
    const auto bad = parse_json(R"(["\ud83d", tru])");
    // Column 15 is the closing bracket, where "tru" breaks off, with the escape counted as the six
    // characters sent. Counted after its replacement by the three bytes of U+FFFD, it would be
    // column 12.
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("at line 1 column 15"), std::string::npos) << bad.error();
}

TEST(JsonText, NestingIsLimitedTo128Levels) {
    // Alternates arrays and objects, so that both count towards one depth: even levels open with
    // "[", odd ones with an object of one key. The closing loop runs backwards to match them.
    const auto nested = [](std::size_t depth, std::string_view inner) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
        text += inner;
        for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
        return text;
    };
    EXPECT_TRUE(parse_json(nested(128, "1")));
    EXPECT_TRUE(parse_json(nested(128, "\"[[[[\"")));  // brackets inside a text do not count
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {nested(129, "1"), "recursion limit exceeded at line 1 column 385"},
        {"\n  " + std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 2 column 131"},
    };
    for (const auto& c : cases) {
        const auto refused = parse_json(c.text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
}

// Callers ask with names in snake case while the JSON keys are in camel case: each underscore goes
// and the letter after it becomes upper case, so "left_width" finds "leftWidth". Errors name the
// key as it is spelled in the JSON.
TEST(CommandArgs, ReadsCamelCaseKeysWithTheFrameworkTexts) {
    EXPECT_EQ(camel_case("relative_path"), "relativePath");
    EXPECT_EQ(camel_case("tbc_path"), "tbcPath");
    EXPECT_EQ(camel_case("symbol"), "symbol");
    EXPECT_EQ(camel_case("visible_start_time"), "visibleStartTime");

    const Json args = parse(R"({"symbol":"EURUSD","leftWidth":"wide","maybe":null})");
    CommandArgs reader("set_panel_sizes", args);
    EXPECT_EQ(reader.get<std::string>("symbol").value(), "EURUSD");
    EXPECT_EQ(reader.get<double>("left_width").error(),
              R"(invalid args `leftWidth` for command `set_panel_sizes`: invalid type: string "wide", expected f64)");
    EXPECT_EQ(reader.get<double>("current_price").error(),
              "invalid args `currentPrice` for command `set_panel_sizes`: command set_panel_sizes missing required "
              "key currentPrice");
    // The key that was an error as a plain double just above is an empty value when asked for as
    // an optional. A key that is present but null gives the same.
    EXPECT_FALSE(reader.get<std::optional<double>>("current_price").value().has_value());
    EXPECT_FALSE(reader.get<std::optional<double>>("maybe").value().has_value());
}

}  // namespace
}  // namespace quintavo
