// The Bybit adapter's private side: the signed login, private
// subscriptions, message tests, operation answers and account records.

#include "account/providers/bybit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_test_support.h"
#include "platform/child_process.h"
#include "support/temp_home.h"

namespace quintavo::providers {
namespace {

using quintavo::testing::LogCapture;

// Fixed clock in milliseconds, injected into the adapter so that time-dependent results are exact.
// A record stamped with this value shows that the parser fell back on the clock instead of the
// time in the message.
constexpr std::uint64_t kNow = 1'700'000'000'123;

// Builds a new adapter on each call, so a test that calls it twice shares no state between the
// calls. The lambda captures nothing because kNow is a constant.
BybitProvider provider() {
    return BybitProvider([] { return kNow; });
}

Json js(std::string_view text) { return Json::parse(text); }

// The parentheses pick the count-and-character constructor. Braces would prefer the
// initializer-list one and not give a run of equal bytes.
std::string bytes(std::size_t count, char value) { return std::string(count, value); }

// Checks the hash against published vectors first, so a failure here separates a broken HMAC from
// a wrongly built login text, which the BybitAuth tests check.
TEST(BybitHmac, MatchesTheRfc4231Vectors) {
    std::string key4;
    // The fourth vector's key is the 25 bytes 0x01 to 0x19 in ascending order. It is built in a
    // loop because these bytes are control characters.
    for (char c = 1; c <= 25; ++c) key4.push_back(c);
    struct Case {
        std::string key, data;
        const char* digest;
    };
    const Case cases[] = {
        {bytes(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(20, '\xaa'), bytes(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, bytes(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Keys longer than a block are hashed first.
        {bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {bytes(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The digests are lowercase hex, so this comparison also fixes the letter case of the
    // function's output. The data is printed on failure to tell the vectors apart.
    for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.digest) << c.data;
}

// Writes two lowercase digits per byte, high half first: 's' is 0x73 and gives "73". The loop
// variable is an unsigned char because a byte such as 0xff in a signed char would be negative, and
// shifting it would index outside kDigits.
std::string hex_of(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// What the openssl tool computes for the same login text.
std::string openssl_hmac(const std::filesystem::path& folder, std::string_view secret, std::string_view text) {
    // The text to sign goes through a file whose path is the tool's last argument, while the key
    // travels as hex, so a secret with binary bytes can still be passed on a command line.
    const auto file = folder / "payload";
    testing::write_file(file, text);
    // A key shorter than a block is padded with zero bytes, so the empty key
    // and a single zero byte sign alike; the tool refuses an empty key.
    const std::string hex = secret.empty() ? "00" : hex_of(secret);
    auto run = platform::run_process(
        {.program = "openssl", .args = {"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + hex, file.string()}});
    // A failure comes back as text that can't equal a 64-digit signature. The caller's comparison
    // then fails and shows the reason, and no separate error path is needed.
    if (!run || run->exit_code != 0) return "openssl failed";
    auto out = run->stdout_text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // The tool prints a label, a space and then the digest, so the digest is what follows the last
    // space. Searching from the end keeps this right when the path in the label has spaces. With
    // no space at all, npos + 1 wraps to 0 and the whole output is returned.
    return out.substr(out.rfind(' ') + 1);
}

// Compares the adapter's signature with one computed by a separate program, so a mistake in the
// adapter's own HMAC can't confirm itself. The openssl tool has to be installed and found by name,
// or each case fails.
TEST(BybitAuth, TheLoginFrameIsSignedOverGetRealtimeAndTheExpiry) {
    testing::TempHome home;
    // The folder has to exist before openssl_hmac writes its payload file there.
    std::filesystem::create_directories(home.tmp());
    struct Case {
        std::string key, secret;
        std::uint64_t expiry;
    };
    // The rows cover a plain login, an empty secret, an API key whose quotes need JSON escaping, a
    // 100-byte secret that is longer than the 64-byte hash block, and a binary secret with an
    // empty key. In "\xff\x01 binary" the space also ends the hex escape, which would otherwise
    // take in the 'b'.
    const Case cases[] = {
        {"XKEY", "s3cr3t", 1700000010123},
        {"k", "", 1},
        {"key with \"quote\"", bytes(100, 'z'), 99999999999999},
        {"", "\xff\x01 binary", 1700000010000},
    };
    for (const auto& c : cases) {
        Json frame = js(build_bybit_auth(c.key, c.secret, c.expiry));
        // Method, path and expiry are joined with no separator, for example
        // "GET/realtime1700000010123". The expiry signed here must be the one sent in args[1], or
        // the signature would not match the frame.
        const std::string text = "GET/realtime" + std::to_string(c.expiry);
        ASSERT_EQ(frame.size(), 2u);
        // Json keeps the keys in the order of the parsed text, so looking at the first key really
        // checks the order in which the frame was written.
        EXPECT_EQ(frame.begin().key(), "args") << "keys in ascending order";
        EXPECT_EQ(frame["op"], "auth");
        ASSERT_EQ(frame["args"].size(), 3u);
        EXPECT_EQ(frame["args"][0], c.key);
        EXPECT_TRUE(frame["args"][1].is_number_unsigned()) << "the expiry is an integer, not a text";
        EXPECT_EQ(frame["args"][1], c.expiry);
        const std::string signature = frame["args"][2];
        // SHA-256 gives 32 bytes, hence 64 hex digits. Length and alphabet are checked before the
        // value, so a wrong encoding is reported as such and not just as a different signature.
        EXPECT_EQ(signature.size(), 64u);
        EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(signature, openssl_hmac(home.tmp(), c.secret, text)) << c.expiry;
    }
}

// The capture starts before the adapter is used, so a line written while it is constructed or
// while it signs would be caught, with the key or the secret in it.
TEST(BybitAuth, TheProviderSignsForTenSecondsFromNowAndLogsNoSecret) {
    LogCapture log;
    auto bybit = provider();
    auto frame = bybit.build_auth_message("APIKEY", "TOPSECRET");
    ASSERT_TRUE(frame);
    Json parsed = js(*frame);
    // The expiry is the injected clock plus 10000 ms: 1700000000123 becomes 1700000010123.
    EXPECT_EQ(parsed["args"][1], kNow + 10000);
    // Equality with the free function ties the provider to the frame that was checked against
    // openssl above. The provider adds just the choice of expiry.
    EXPECT_EQ(*frame, build_bybit_auth("APIKEY", "TOPSECRET", kNow + 10000));
    EXPECT_TRUE(log.lines().empty());
}

TEST(BybitPrivateSubscriptions, FourTopicsWalletFirstExecutionLast) {
    LogCapture log;
    // The texts are compared whole, so key order and spacing count too. Each topic has its own
    // frame, and the shared "req_id" of "account" is what session_answer later uses to recognise
    // the replies. One log line covers the four frames.
    EXPECT_EQ(provider().private_subscription_messages(),
              (std::vector<std::string>{R"({"args":["wallet"],"op":"subscribe","req_id":"account"})",
                                        R"({"args":["position"],"op":"subscribe","req_id":"account"})",
                                        R"({"args":["order"],"op":"subscribe","req_id":"account"})",
                                        R"({"args":["execution"],"op":"subscribe","req_id":"account"})"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"📡 Bybit private subscriptions: 4 topics"});
}

// The answers to the session's own requests, told apart by the "req_id"
// the subscriptions carry; without it only a refusal is an answer.
TEST(BybitPrivateSubscriptions, AnswersAreReadByTheirRequestId) {
    using Request = SessionAnswer::Request;
    // `request` is empty when the message is no answer to the session. The two fields after it are
    // then not compared.
    struct Case {
        const char* message;
        std::optional<Request> request;
        bool accepted;
        std::vector<std::string> symbols;
    };
    // With a "req_id", "account" or "market" names the request. Without one, a refused subscribe
    // is sorted by its text: "Request not authorized" belongs to the account side, "Invalid
    // symbol" to the public side. The symbol comes from the bracketed topic, so "[tickers.X]"
    // yields "X". A login is known by its "op" alone, and a successful subscribe without an id or
    // a ping reply is no answer.
    const Case cases[] = {
        {R"({"success":true,"ret_msg":"","op":"auth","conn_id":"c1"})", Request::Logon, true, {}},
        {R"({"success":false,"ret_msg":"Params Error","op":"auth","conn_id":"c1"})", Request::Logon, false, {}},
        {R"({"success":true,"ret_msg":"","op":"subscribe","conn_id":"c1","req_id":"account"})",
         Request::AccountSubscription, true, {}},
        {R"({"success":true,"ret_msg":"subscribe","op":"subscribe","conn_id":"c1","req_id":"market"})",
         Request::PublicSubscription, true, {}},
        {R"({"success":false,"ret_msg":"Params Error","op":"subscribe","conn_id":"c1","req_id":"market"})",
         Request::PublicSubscription, false, {}},
        {R"({"success":false,"ret_msg":"Invalid symbol :[tickers.X]","op":"subscribe","req_id":"market"})",
         Request::PublicSubscription, false, {"X"}},
        {R"({"success":false,"ret_msg":"Invalid symbol :[tickers.X]","op":"subscribe"})", Request::PublicSubscription,
         false, {"X"}},
        {R"({"success":false,"ret_msg":"Request not authorized","op":"subscribe"})", Request::AccountSubscription,
         false, {}},
        {R"({"success":true,"ret_msg":"","op":"subscribe","conn_id":"c1"})", std::nullopt, false, {}},
        {R"({"success":true,"ret_msg":"pong","op":"ping"})", std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new adapter per row shows that the reading depends on the message alone and not on an
        // earlier request.
        const auto answer = provider().session_answer(*parse_json(c.message));
        ASSERT_EQ(answer.has_value(), c.request.has_value());
        if (!answer) continue;
        EXPECT_EQ(answer->request, *c.request);
        EXPECT_EQ(answer->accepted, c.accepted);
        EXPECT_EQ(answer->symbols, c.symbols);
    }
}

TEST(BybitMessageTests, TopicsAndOperationsDecideTheTradingSide) {
    // The flags stand in the order in which the loop below checks them: trading, API response,
    // user data, balance, position, order, account update.
    struct Case {
        const char* message;
        bool trading, api, user, balance, position, order, account;
    };
    // Private topics match exactly and by case, so "order.linear" and "Order" fail. A text topic
    // outranks "op": the tickers row with "op":"auth" is not trading, yet still an API response. A
    // topic that is not text counts as absent, so {"topic":1,"op":"pong"} is judged by its "op".
    // An API response needs "success" as well as "op", which is why a bare pong is none. Wallet
    // and position count as account updates, order and execution do not.
    const Case cases[] = {
        {R"({"topic":"order","data":[]})", true, false, true, false, false, true, false},
        {R"({"topic":"wallet"})", true, false, true, true, false, false, true},
        {R"({"topic":"position"})", true, false, true, false, true, false, true},
        {R"({"topic":"execution"})", true, false, true, false, false, false, false},
        {R"({"topic":"order.linear"})", false, false, false, false, false, false, false},
        {R"({"topic":"Order"})", false, false, false, false, false, false, false},
        {R"({"topic":"tickers.BTCUSDT","op":"auth","success":true})", false, true, false, false, false, false, false},
        {R"({"op":"auth","success":false})", true, true, false, false, false, false, false},
        {R"({"op":"subscribe","success":true,"req_id":"7"})", true, true, false, false, false, false, false},
        {R"({"op":"pong"})", true, false, false, false, false, false, false},
        {R"({"op":"ping","success":true})", false, true, false, false, false, false, false},
        {R"({"topic":1,"op":"pong"})", true, false, false, false, false, false, false},
        {R"({"success":true})", false, false, false, false, false, false, false},
    };
    auto bybit = provider();
    for (const auto& c : cases) {
        Json m = js(c.message);
        EXPECT_EQ(bybit.is_trading_message(m), c.trading) << c.message;
        EXPECT_EQ(bybit.is_api_response(m), c.api) << c.message;
        EXPECT_EQ(bybit.is_user_data_event(m), c.user) << c.message;
        EXPECT_EQ(bybit.is_balance_event(m), c.balance) << c.message;
        EXPECT_EQ(bybit.is_position_event(m), c.position) << c.message;
        EXPECT_EQ(bybit.is_order_event(m), c.order) << c.message;
        EXPECT_EQ(bybit.is_account_update_event(m), c.account) << c.message;
    }
    // Both readers return text values alone: a numeric topic or "req_id" gives nothing and is not
    // converted.
    EXPECT_EQ(bybit.event_type(js(R"({"topic":"wallet"})")), "wallet");
    EXPECT_EQ(bybit.event_type(js(R"({"topic":3})")), std::nullopt);
    EXPECT_EQ(bybit.response_id(js(R"({"op":"auth","success":true,"req_id":"r1"})")), "r1");
    EXPECT_EQ(bybit.response_id(js(R"({"op":"auth","success":true})")), std::nullopt);
    EXPECT_EQ(bybit.response_id(js(R"({"op":"auth","success":true,"req_id":5})")), std::nullopt);
}

TEST(BybitOperationAnswers, EachOutcomeLogsItsLinesAndHints) {
    struct Case {
        const char* message;
        bool handled;
        std::vector<std::string> lines;
    };
    // Success has to be the boolean true; the text "true" is reported as a failure. A missing
    // "ret_msg" reads "Unknown error". When the text mentions both the API key and the signature,
    // just the API key hint is logged, so the order of those two tests matters. A pong is reported
    // whatever "success" says. An unknown text "op" is handled with a log line, while an "op" that
    // is not text is not handled and logs nothing.
    const Case cases[] = {
        {R"({"op":"subscribe","success":true,"ret_msg":""})", true, {"📡 ✅ Bybit subscription successful"}},
        {R"({"op":"subscribe","success":false,"ret_msg":"request not authorized"})", true,
         {"📡 ❌ Bybit subscription failed: request not authorized",
          "💡 Authentication required before subscribing to private topics"}},
        {R"({"op":"subscribe"})", true, {"📡 ❌ Bybit subscription failed: Unknown error"}},
        {R"({"op":"subscribe","success":"true","ret_msg":"x"})", true, {"📡 ❌ Bybit subscription failed: x"}},
        {R"({"op":"auth","success":true})", true, {"🔑 ✅ Bybit authentication successful"}},
        {R"({"op":"auth","success":false,"ret_msg":"API key is invalid; signature too"})", true,
         {"🔑 ❌ Bybit authentication failed: API key is invalid; signature too",
          R"(🔑 ❌ Full response: {"op":"auth","success":false,"ret_msg":"API key is invalid; signature too"})",
          "💡 Check your Bybit testnet API key - make sure it's from https://testnet.bybit.com"}},
        {R"({"op":"auth","success":false,"ret_msg":"Invalid signature"})", true,
         {"🔑 ❌ Bybit authentication failed: Invalid signature",
          R"(🔑 ❌ Full response: {"op":"auth","success":false,"ret_msg":"Invalid signature"})",
          "💡 Check your API secret and signature generation"}},
        {R"({"op":"auth","success":false,"ret_msg":"Expired"})", true,
         {"🔑 ❌ Bybit authentication failed: Expired", R"(🔑 ❌ Full response: {"op":"auth","success":false,"ret_msg":"Expired"})"}},
        {R"({"op":"pong","success":false})", true, {"🏓 Bybit pong received"}},
        {R"({"op":"unsub","success":true})", true, {R"(❓ Unknown Bybit operation: unsub - {"op":"unsub","success":true})"}},
        {R"({"op":1,"success":true})", false, {}},
    };
    auto bybit = provider();
    for (const auto& c : cases) {
        // A capture per row limits the compared lines to those of one message. The whole list is
        // compared, so an extra or misplaced line fails too.
        LogCapture log;
        EXPECT_EQ(bybit.handle_api_response(js(c.message), "", nullptr), c.handled) << c.message;
        EXPECT_EQ(log.lines(), c.lines) << c.message;
    }
}

TEST(BybitAccountRecords, BalanceAndPositionFromTheFirstElement) {
    auto bybit = provider();
    auto balance = [&](const char* m) { return bybit.parse_balance_update(js(m)); };
    // Two coins and two accounts are given so that a parser that reads past the first coin of the
    // first account is noticed. Locked is derived as total minus available: 100.5 - 80 = 20.5.
    auto b = balance(R"({"topic":"wallet","creationTime":5,"data":[{"coin":[
        {"coin":"USDT","walletBalance":"100.5","availableToWithdraw":"80"},{"coin":"BTC","walletBalance":"1","availableToWithdraw":"1"}]},
        {"coin":[{"coin":"ETH","walletBalance":"1","availableToWithdraw":"1"}]}]})");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->asset, "USDT");
    EXPECT_EQ(b->total, 100.5);
    EXPECT_EQ(b->available, 80);
    EXPECT_EQ(b->locked, 20.5);
    EXPECT_EQ(b->timestamp, 5u);
    EXPECT_EQ(b->provider, "bybit");
    // Two fallbacks at once. An empty available amount reads as 0, so the full 10 counts as
    // locked, and a "creationTime" that is text instead of a number is replaced by the clock.
    auto unreadable_available = balance(
        R"({"topic":"wallet","creationTime":"5","data":[{"coin":[{"coin":"USDT","walletBalance":"10","availableToWithdraw":""}]}]})");
    ASSERT_TRUE(unreadable_available);
    EXPECT_EQ(unreadable_available->available, 0) << "what cannot be read is not free";
    EXPECT_EQ(unreadable_available->locked, 10);
    EXPECT_EQ(unreadable_available->timestamp, kNow);
    // These give no record, in order: an unreadable total, a missing available amount, a total
    // sent as a number, a missing "creationTime", no coins, no accounts, and another topic. A
    // missing time rejects the record, whereas a time of the wrong type, as above, does not.
    for (const char* none : {
             R"({"topic":"wallet","creationTime":5,"data":[{"coin":[{"coin":"USDT","walletBalance":"x","availableToWithdraw":"1"}]}]})",
             R"({"topic":"wallet","creationTime":5,"data":[{"coin":[{"coin":"USDT","walletBalance":"1"}]}]})",
             R"({"topic":"wallet","creationTime":5,"data":[{"coin":[{"coin":"USDT","walletBalance":1,"availableToWithdraw":"1"}]}]})",
             R"({"topic":"wallet","data":[{"coin":[{"coin":"USDT","walletBalance":"1","availableToWithdraw":"1"}]}]})",
             R"({"topic":"wallet","creationTime":5,"data":[{"coin":[]}]})",
             R"({"topic":"wallet","creationTime":5,"data":[]})",
             R"({"topic":"position","creationTime":5,"data":[{"coin":[{"coin":"USDT","walletBalance":"1","availableToWithdraw":"1"}]}]})",
         })
        EXPECT_FALSE(balance(none)) << none;

    // The position's size goes into `free` and nothing is derived for `locked`, which is 0. The
    // symbol takes the place of the asset.
    auto p = bybit.parse_position_update(js(R"({"topic":"position","creationTime":9,"data":[{"symbol":"BTCUSDT","size":"0.5"}]})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->asset, "BTCUSDT");
    EXPECT_EQ(p->free, 0.5);
    EXPECT_EQ(p->locked, 0);
    EXPECT_EQ(p->timestamp, 9u);
    // An empty size means no position and reads as 0, so the record is still given.
    auto empty_size = bybit.parse_position_update(js(R"({"topic":"position","creationTime":9,"data":[{"symbol":"X","size":""}]})"));
    ASSERT_TRUE(empty_size);
    EXPECT_EQ(empty_size->free, 0);
    // Unlike an empty text, a size sent as a number rejects the record, and so does a missing
    // "creationTime" on the next line.
    EXPECT_FALSE(bybit.parse_position_update(js(R"({"topic":"position","creationTime":9,"data":[{"symbol":"X","size":1}]})")));
    EXPECT_FALSE(bybit.parse_position_update(js(R"({"topic":"position","data":[{"symbol":"X","size":"1"}]})")));
}

TEST(BybitAccountRecords, OrderReportsKeepBybitsTexts) {
    auto bybit = provider();
    // The closing brace is left off on purpose, so that a caller can append more fields before it
    // closes the object. The same holds for `minimal` below.
    const std::string full = R"({"orderId":"o1","orderLinkId":"c1","symbol":"BTCUSDT","side":"Sell","orderType":"Limit",
        "orderStatus":"PartiallyFilled","qty":"2","price":"100","cumExecQty":"1","avgPrice":"99.5","cumExecFee":"0.01",
        "feeCurrency":"USDT","execType":"Trade","rejectReason":"EC_NoError","execId":"+123")";
    // Wraps one order element in a message. The element must be closed by the caller, and `time`
    // is a raw JSON member, so a test can give it the wrong type or another name.
    auto order = [&](std::string element, const char* time = R"("creationTime":7)") {
        return bybit.parse_order_update(js(R"({"topic":"order",)" + std::string(time) + R"(,"data":[)" + element + "]}"));
    };
    auto o = order(full + "}");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->order_id, "o1");
    EXPECT_EQ(o->client_order_id, "c1");
    EXPECT_EQ(o->side, "Sell");
    EXPECT_EQ(o->order_type, "Limit");
    EXPECT_EQ(o->status, "PartiallyFilled");
    EXPECT_EQ(o->quantity, 2);
    EXPECT_EQ(o->executed_quantity, 1);
    EXPECT_EQ(o->average_price, 99.5);
    EXPECT_EQ(o->commission, 0.01);
    EXPECT_EQ(o->commission_asset, "USDT");
    EXPECT_EQ(o->execution_type, "Trade");
    EXPECT_EQ(o->reject_reason, "EC_NoError");
    // The execution id is "+123": a leading plus sign is accepted and dropped.
    EXPECT_EQ(o->trade_id, 123u);
    EXPECT_EQ(o->timestamp, 7u);
    EXPECT_EQ(o->provider, "bybit");

    // Carries the fields without which no report is given. Fee currency, link id, execution type
    // and reject reason are left out, and the empty quantity reads as 0.
    const std::string minimal = R"({"orderId":"o2","symbol":"X","side":"Buy","orderType":"Market","orderStatus":"New",
        "qty":"","price":"0","cumExecQty":"0","avgPrice":"0","cumExecFee":"0")";
    // An execution id that is no number leaves the trade id empty without losing the report, and a
    // time that is text falls back on the clock.
    auto m = order(minimal + R"(,"execId":"4f2a-uuid"})", R"("creationTime":"late")");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->client_order_id, "");
    EXPECT_EQ(m->quantity, 0);
    EXPECT_EQ(m->trade_id, std::nullopt);
    EXPECT_EQ(m->timestamp, kNow);
    // This is 2^64, one more than 64 bits can hold, and gives no trade id instead of a wrapped 0.
    // The next line has 2^64 - 1, the largest value that still fits.
    EXPECT_EQ(order(minimal + R"(,"execId":"18446744073709551616"})")->trade_id, std::nullopt);
    EXPECT_EQ(order(minimal + R"(,"execId":"18446744073709551615"})")->trade_id, 18446744073709551615u);
    // A required field of the wrong type or missing rejects the whole report: here a numeric
    // quantity, then a missing fee, then a numeric order id.
    EXPECT_FALSE(order(R"({"orderId":"o2","symbol":"X","side":"Buy","orderType":"Market","orderStatus":"New",
        "qty":1.5,"price":"0","cumExecQty":"0","avgPrice":"0","cumExecFee":"0"})"));
    EXPECT_FALSE(order(R"({"orderId":"o2","symbol":"X","side":"Buy","orderType":"Market","orderStatus":"New",
        "qty":"1","price":"0","cumExecQty":"0","avgPrice":"0"})"));
    EXPECT_FALSE(order(R"({"orderId":1,"symbol":"X","side":"Buy","orderType":"Market","orderStatus":"New",
        "qty":"1","price":"0","cumExecQty":"0","avgPrice":"0","cumExecFee":"0"})"));
    // A "ts" does not stand in for the missing "creationTime".
    EXPECT_FALSE(order(minimal + "}", R"("ts":7)"));
}

TEST(BybitAccountRecords, AccountSnapshotSumsEveryCoin) {
    auto bybit = provider();
    // The second coin has two unreadable amounts. They count as 0 and the coin stays in the list,
    // while parse_balance_update gives no record at all for an unreadable total.
    auto a = bybit.parse_account_update(js(R"({"topic":"wallet","creationTime":3,"data":[{"accountType":"CONTRACT",
        "totalPerpUPL":"1.5","totalInitialMargin":"2","totalOrderIM":"0.5","coin":[
        {"coin":"USDT","walletBalance":"100","availableToWithdraw":"60"},
        {"coin":"BTC","walletBalance":"bad","availableToWithdraw":"x"}]}]})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->account_type, "CONTRACT");
    ASSERT_EQ(a->balances.size(), 2u);
    EXPECT_EQ(a->balances[0].locked, 40);
    EXPECT_EQ(a->balances[1].total, 0) << "an unreadable balance counts 0 here";
    EXPECT_EQ(a->balances[1].available, 0);
    // The wallet total is summed over the coins, 100 + 0. The message has no margin total, and the
    // margin balance comes out as the same sum.
    EXPECT_EQ(a->total_wallet_balance, 100);
    EXPECT_EQ(a->total_margin_balance, 100);
    EXPECT_EQ(a->total_unrealized_pnl, 1.5);
    EXPECT_EQ(a->total_initial_margin, 2);
    EXPECT_EQ(a->total_order_initial_margin, 0.5);
    EXPECT_EQ(a->timestamp, 3u);
    // The message says nothing about these permissions; the adapter sets them to true.
    EXPECT_TRUE(a->can_trade && a->can_withdraw && a->can_deposit);
    EXPECT_EQ(a->provider, "bybit");

    // An empty coin list is a valid snapshot here with sums of 0, though it gives no single
    // balance. A missing account type becomes "UNIFIED", and the numeric "totalMarginBalance" of 7
    // is not taken over.
    auto empty = bybit.parse_account_update(js(R"({"topic":"wallet","creationTime":3,"data":[{"coin":[],"totalMarginBalance":7}]})"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->account_type, "UNIFIED");
    EXPECT_TRUE(empty->balances.empty());
    EXPECT_EQ(empty->total_wallet_balance, 0);
    EXPECT_EQ(empty->total_margin_balance, 0);
    // One coin without its available amount, or one that is no object, rejects the whole snapshot,
    // so a sum never silently leaves a coin out. The other rows lack the time, lack the coin list
    // or have another topic.
    for (const char* none : {
             R"({"topic":"wallet","creationTime":3,"data":[{"coin":[{"coin":"A","walletBalance":"1","availableToWithdraw":"1"},{"coin":"B","walletBalance":"1"}]}]})",
             R"({"topic":"wallet","creationTime":3,"data":[{"coin":[{"coin":"A","walletBalance":"1","availableToWithdraw":"1"},7]}]})",
             R"({"topic":"wallet","data":[{"coin":[]}]})",
             R"({"topic":"wallet","creationTime":3,"data":[{}]})",
             R"({"topic":"position","creationTime":3,"data":[{"coin":[]}]})",
         })
        EXPECT_FALSE(bybit.parse_account_update(js(none))) << none;
}

}  // namespace
}  // namespace quintavo::providers
