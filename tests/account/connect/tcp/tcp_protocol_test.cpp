#include "account/connect/tcp/binary_message.h"

#include <gtest/gtest.h>

#include "account_test_support.h"

namespace quintavo::connect {
namespace {

using testing::WireBytes;

Bytes hex(std::string_view text) {
    Bytes out;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
        i += 2;
    }
    return out;
}

std::string decode_error(const Bytes& bytes) {
    auto decoded = decode_binary_message(bytes);
    return decoded ? std::string("decoded") : decoded.error();
}

LivePosition sample_position() {
    return LivePosition{.position_id = 11, .account_number = 31, .symbol = "BTCUSDT", .side = WireSide::Short,
                        .quantity = 2, .entry_price = 100, .current_price = 150, .unrealized_pnl = -5.5,
                        .commission = 0.25, .swap = 0.5, .stop_loss = 90.0, .take_profit = std::nullopt,
                        .stop_loss_order_id = 7, .take_profit_order_id = std::nullopt, .timestamp = 1000,
                        .opened_at = 900, .margin = 3, .open_rate = 1.5};
}

void live_position_bytes(WireBytes& b) {
    b.u64(11).u64(31).text("BTCUSDT").u32(1).f64(2).f64(100).f64(150).f64(-5.5).f64(0.25).f64(0.5)
        .some_f64(90.0).none().some_u64(7).none().u64(1000).u64(900).f64(3).f64(1.5);
}

PendingOrder sample_order() {
    return PendingOrder{.order_id = 1234567, .account_number = 31, .symbol = "EURUSD",
                        .order_kind = PendingOrderKind::StopLimit, .side = WireSide::Long, .quantity = 0.5,
                        .price = 1.1, .stop_loss = std::nullopt, .take_profit = 1.3,
                        .status = PendingOrderStatus::Expired, .timestamp = 2000, .expiry = 3000, .comment = "x"};
}

void pending_order_bytes(WireBytes& b) {
    b.u64(1234567).u64(31).text("EURUSD").u32(2).u32(0).f64(0.5).some_f64(1.1).none().some_f64(1.3).u32(2)
        .u64(2000).some_u64(3000).text("x");
}

ClosedPosition sample_closed() {
    return ClosedPosition{.position_id = 5, .account_number = 31, .symbol = "XAUUSD", .side = WireSide::Long,
                          .volume = 1, .entry_price = 1900, .exit_price = 1910, .realized_pnl = 10,
                          .commission = 0.1, .swap = 0.2, .stop_loss = std::nullopt, .take_profit = 1950.0,
                          .opened_at = 100, .closed_at = 200, .close_reason = CloseReason::Other,
                          .comment = "tp"};
}

void closed_bytes(WireBytes& b) {
    b.u64(5).u64(31).text("XAUUSD").u32(0).f64(1).f64(1900).f64(1910).f64(10).f64(0.1).f64(0.2).none()
        .some_f64(1950.0).u64(100).u64(200).u32(4).text("tp");
}

struct VariantCase {
    const char* kind;
    BinaryMessage message;
    Bytes bytes;
};

std::vector<VariantCase> every_variant() {
    std::vector<VariantCase> cases;
    auto add = [&](const char* kind, BinaryMessage m, const std::function<void(WireBytes&)>& fill) {
        WireBytes b;
        b.u32(static_cast<std::uint32_t>(m.index()));
        fill(b);
        cases.push_back({kind, std::move(m), b.bytes()});
    };
    add("Login", Login{42, "secret"}, [](WireBytes& b) { b.u64(42).text("secret"); });
    add("LoginAck", LoginAck{1, 2}, [](WireBytes& b) { b.u64(1).u64(2); });
    add("Subscribe", Subscribe{{"EURUSD", "BTCUSDT"}}, [](WireBytes& b) { b.u64(2).text("EURUSD").text("BTCUSDT"); });
    add("SymbolListNotice", SymbolListNotice{{"A"}, 1}, [](WireBytes& b) { b.u64(1).text("A").u64(1); });
    add("Ping", Ping{5}, [](WireBytes& b) { b.u64(5); });
    add("Pong", Pong{6}, [](WireBytes& b) { b.u64(6); });
    add("Tick", Tick{"EURUSD", 1.1, 1.2, 1.15, 10, 1000, "Forex"},
        [](WireBytes& b) { b.text("EURUSD").f64(1.1).f64(1.2).f64(1.15).f64(10).u64(1000).text("Forex"); });
    add("Trade", Trade{"EURUSD", 1.15, 3, "sell", 1001},
        [](WireBytes& b) { b.text("EURUSD").f64(1.15).f64(3).text("sell").u64(1001); });
    add("Depth", Depth{"EURUSD", {{1.1, 5}, {1.09, 6}}, {{1.2, 7}}, 1002}, [](WireBytes& b) {
        b.text("EURUSD").u64(2).f64(1.1).f64(5).f64(1.09).f64(6).u64(1).f64(1.2).f64(7).u64(1002);
    });
    add("PositionBroadcast", PositionBroadcast{{"acct", 31, {sample_position()}, 1.5, 2.5, 3, 4}}, [](WireBytes& b) {
        b.text("acct").u64(31).u64(1);
        live_position_bytes(b);
        b.f64(1.5).f64(2.5).u64(3).u64(4);
    });
    add("AccountBalanceBroadcast",
        AccountBalanceBroadcast{{"acct", 31, 1000, 1010, 200, 800, 505, 0, "USD", 77, true}}, [](WireBytes& b) {
            b.text("acct").u64(31).f64(1000).f64(1010).f64(200).f64(800).f64(505).f64(0).text("USD").u64(77).u8(1);
        });
    add("PendingOrdersBroadcast", PendingOrdersBroadcast{"acct", 31, {sample_order()}, 8, 9}, [](WireBytes& b) {
        b.text("acct").u64(31).u64(1);
        pending_order_bytes(b);
        b.u64(8).u64(9);
    });
    add("ClosedPositionsBroadcast", ClosedPositionsBroadcast{31, {sample_closed()}, 12, 42, true}, [](WireBytes& b) {
        b.u64(31).u64(1);
        closed_bytes(b);
        b.u64(12).u64(42).u8(1);
    });
    add("Error", Error{500, "oops", 3}, [](WireBytes& b) { b.u32(500).text("oops").u64(3); });
    add("TcpPlaceOrder", TcpPlaceOrder{"EURUSD", "buy", "limit", 1, 1.1, std::nullopt, 1.3, "place_order"},
        [](WireBytes& b) {
            b.text("EURUSD").text("buy").text("limit").f64(1).some_f64(1.1).none().some_f64(1.3).text("place_order");
        });
    add("TcpCancelOrder", TcpCancelOrder{9, "EURUSD", "cancel_order"},
        [](WireBytes& b) { b.u64(9).text("EURUSD").text("cancel_order"); });
    add("TcpClosePosition", TcpClosePosition{10, "EURUSD", "close_sell"},
        [](WireBytes& b) { b.u64(10).text("EURUSD").text("close_sell"); });
    add("TcpModifyOrder", TcpModifyOrder{std::nullopt, 10, "EURUSD", "modify_position_sl", std::nullopt, 1.05, std::nullopt},
        [](WireBytes& b) { b.none().some_u64(10).text("EURUSD").text("modify_position_sl").none().some_f64(1.05).none(); });
    add("TcpOrderResponse", TcpOrderResponse{true, "ok", "ref", 3, 4, std::nullopt},
        [](WireBytes& b) { b.u8(1).text("ok").some_text("ref").some_u64(3).u64(4).none(); });
    return cases;
}

TEST(TcpProtocol, TheExamplesEncodeByteForByte) {
    struct Case {
        BinaryMessage message;
        const char* bytes;
    };
    const std::vector<Case> cases = {
        {Ping{1'700'000'000'000}, "04 00 00 00 00 68 E5 CF 8B 01 00 00"},
        {Pong{42}, "05 00 00 00 2A 00 00 00 00 00 00 00"},
        {Subscribe{{"EURUSD"}}, "02 00 00 00 01 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 45 55 52 55 53 44"},
        {Subscribe{}, "02 00 00 00 00 00 00 00 00 00 00 00"},
        {Error{401, "no", 0}, "0D 00 00 00 91 01 00 00 02 00 00 00 00 00 00 00 6E 6F 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        const auto bytes = encode_binary_message(c.message);
        EXPECT_EQ(bytes, hex(c.bytes)) << c.bytes;
        auto decoded = decode_binary_message(bytes);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, c.message);
    }
    EXPECT_EQ(encode_binary_message(Subscribe{{"EURUSD"}}).size(), 26u);
    EXPECT_EQ(encode_frame(Ping{1'700'000'000'000}), hex("00 00 00 0C 04 00 00 00 00 68 E5 CF 8B 01 00 00"));
}

TEST(TcpProtocol, EveryKindHasItsWireLayoutAndRoundTrips) {
    const auto cases = every_variant();
    ASSERT_EQ(cases.size(), kMessageKinds);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(encode_binary_message(c.message), c.bytes);
        auto decoded = decode_binary_message(c.bytes);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, c.message);
        // Cut short anywhere, the message is refused with the end of input.
        for (std::size_t cut = 0; cut < c.bytes.size(); ++cut)
            ASSERT_EQ(decode_error(Bytes(c.bytes.begin(), c.bytes.begin() + cut)), "unexpected end of input") << cut;
    }
}

TEST(TcpProtocol, OutOfRangeIndicesAreRefusedWithTheirRange) {
    const auto expected = [](std::uint64_t index, std::uint64_t count) {
        return "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
               std::to_string(count);
    };
    EXPECT_EQ(decode_error(hex("13 00 00 00")), expected(19, 19));
    EXPECT_EQ(decode_error(hex("FF FF FF FF")), expected(4294967295u, 19));

    auto position_with = [](std::uint32_t side) {
        WireBytes b;
        b.u32(9).text("").u64(0).u64(1).u64(1).u64(0).text("S").u32(side);
        return b;
    };
    EXPECT_EQ(decode_error(position_with(2)), expected(2, 2));

    auto order_with = [](std::uint32_t kind, std::uint32_t side, std::uint32_t status) {
        WireBytes b;
        b.u32(11).text("").u64(0).u64(1).u64(1).u64(0).text("S").u32(kind).u32(side).f64(1).none().none().none()
            .u32(status).u64(0).none().text("").u64(0).u64(0);
        return b;
    };
    EXPECT_EQ(decode_error(order_with(2, 1, 2)), "decoded");
    EXPECT_EQ(decode_error(order_with(3, 0, 0)), expected(3, 3));
    EXPECT_EQ(decode_error(order_with(0, 2, 0)), expected(2, 2));
    EXPECT_EQ(decode_error(order_with(0, 0, 3)), expected(3, 3));

    auto closed_with = [](std::uint32_t reason, std::uint8_t should_clear) {
        WireBytes b;
        b.u32(12).u64(31).u64(1).u64(5).u64(31).text("S").u32(0).f64(1).f64(1).f64(1).f64(1).f64(0).f64(0).none()
            .none().u64(1).u64(2).u32(reason).text("").u64(1).u64(2).u8(should_clear);
        return b;
    };
    EXPECT_EQ(decode_error(closed_with(4, 0)), "decoded");
    EXPECT_EQ(decode_error(closed_with(4, 1)), "decoded");
    EXPECT_EQ(decode_error(closed_with(5, 0)), expected(5, 5));
    EXPECT_EQ(decode_error(closed_with(0, 2)), "invalid value: integer `2`, expected a boolean (0 or 1)");
}

TEST(TcpProtocol, MalformedFieldsAreRefused) {
    WireBytes bad_tag;
    bad_tag.u32(17).u8(2);
    EXPECT_EQ(decode_error(bad_tag), "invalid value: integer `2`, expected an optional value tag (0 or 1)");

    WireBytes bad_text;
    bad_text.u32(6).u64(3).u8(0xFF).u8(0xFF).u8(0xFF);
    EXPECT_EQ(decode_error(bad_text), "invalid value: text is not valid UTF-8");

    WireBytes bad_bool;
    bad_bool.u32(18).u8(3);
    EXPECT_EQ(decode_error(bad_bool), "invalid value: integer `3`, expected a boolean (0 or 1)");

    EXPECT_EQ(decode_error(hex("05 00 00")), "unexpected end of input");
    EXPECT_EQ(decode_error({}), "unexpected end of input");
}

TEST(TcpProtocol, TrailingBytesOfAFrameAreIgnored) {
    auto bytes = encode_binary_message(Pong{42});
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
    auto decoded = decode_binary_message(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, BinaryMessage(Pong{42}));
}

TEST(TcpProtocol, AHugeDeclaredListEndsAtTheMissingBytes) {
    WireBytes b;
    b.u32(11).text("acct").u64(31).u64(1'000'000);
    for (int i = 0; i < 2; ++i) pending_order_bytes(b);
    EXPECT_EQ(decode_error(b), "unexpected end of input");
}

TEST(TcpFrame, LengthsOutsideTheAcceptedRangeAreRefused) {
    struct Case {
        std::array<std::uint8_t, 4> header;
        std::string result;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, "Invalid frame length: 0"},
        {{0, 0, 0, 1}, "1"},
        {{0x00, 0x98, 0x96, 0x80}, "10000000"},
        {{0x00, 0x98, 0x96, 0x81}, "Invalid frame length: 10000001"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "Invalid frame length: 4294967295"},
    };
    for (const auto& c : cases) {
        auto length = frame_length(c.header);
        EXPECT_EQ(length ? std::to_string(*length) : length.error(), c.result);
    }
}

TEST(TcpFrame, FramesFollowEachOtherInABatch) {
    Bytes batch;
    append_frame(batch, Pong{42});
    append_frame(batch, Subscribe{});
    EXPECT_EQ(batch, hex("00 00 00 0C 05 00 00 00 2A 00 00 00 00 00 00 00"
                         "00 00 00 0C 02 00 00 00 00 00 00 00 00 00 00 00"));
}

}  // namespace
}  // namespace quintavo::connect
