// The downloader against a loopback HTTPS feed whose certificate authority
// only the test trusts: one request per day in order, the answers that give
// a day no candles, and those that fail the call.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "core/async/runtime.h"
#include "data/commands.h"
#include "data/dukascopy.h"
#include "dukascopy_fixture.h"

namespace quintavo::testing {
namespace {

// Drives the history download directly, without the command layer: a test routes replies per day,
// fetch() runs the call to its end on the fixture's runtime, and targets() tells which day files
// were asked for and in what order. The server collects requests over the whole test, so a test
// with several cases either counts from a mark or starts a server of its own. A failed call comes
// back as an error text, not as an exception.
class DukascopyFeed : public LoopbackFeed {
protected:
    // The runtime is stopped while the client and the server still exist. Left to member order,
    // the client, declared last, would be destroyed before the runtime.
    ~DukascopyFeed() override { runtime_.stop(); }

    // An empty start, end or limit is handed on as it is, so the downloader's own defaults apply.
    Result<Json> fetch(std::string symbol, std::string interval, std::optional<std::int64_t> start,
                       std::optional<std::int64_t> end, std::optional<std::int32_t> limit,
                       data::DukascopyLimits limits = {}) {
        auto call = data::fetch_dukascopy_history(data::http_day_fetch(client_), server_.url("/datafeed/"),
                                                  std::move(symbol), std::move(interval), start, end, limit, limits);
        return async::block_on(runtime_, std::move(call));
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }

    async::Runtime runtime_{2};
    connect::HttpClient client_;
};

// The range ends on 17 Jan at 12:00, and the record at second 43,200 is exactly 12:00, so it must
// drop out: the end is exclusive. The symbol in mixed case has to reach the feed in upper case.
TEST_F(DukascopyFeed, AsksForEachDayInTurnSkipsAMissingDayAndKeepsTheRange) {
    // 15 Jan: 10:00 to 10:09; 16 Jan: no file (404); 17 Jan: 00:00, 00:01 and 12:00, past the end.
    std::vector<RawRecord> day15;
    for (int m = 0; m < 10; ++m) day15.push_back({36'000 + m * 60, 110'000 + m, 110'001 + m, 109'990 + m, 110'020 + m, 1.0f});
    server_.route(jan_path(15), {200, day_file(day15), "application/octet-stream"});
    server_.route(jan_path(17), {200, day_file({{0, 120'000, 120'010, 119'900, 120'100, 0.1f},
                                                {60, 120'010, 120'020, 120'000, 120'200, 0.25f},
                                                {43'200, 130'000, 130'000, 130'000, 130'000, 9.0f}}),
                                 "application/octet-stream"});

    auto bars = fetch("eurUSD", "5m", kJan15 + 10 * 3'600'000, kJan15 + 2 * kDay + 12 * 3'600'000, 100);
    ASSERT_TRUE(bars.has_value()) << bars.error();
    EXPECT_EQ(targets(), (std::vector<std::string>{jan_path(15), jan_path(16), jan_path(17)}));
    const std::int64_t ten = kJan15 + 10 * 3'600'000;
    // The first bar takes minutes 0 to 4: open 110,000, high 110,020 + 4, low 109,990, close
    // 110,001 + 4, each divided by 1e5. The empty stretch up to 17 Jan yields no filler bars.
    const Json expected = Json::array({
        Json::array({double(ten), 1.1, 1.10024, 1.0999, 1.10005, 5.0}),
        Json::array({double(ten + 300'000), 1.10005, 1.10029, 1.09995, 1.1001, 5.0}),
        Json::array({double(kJan15 + 2 * kDay), 1.2, 1.202, 1.199, 1.2002, 0.10000000149011612 + 0.25}),
    });
    EXPECT_EQ(bars->dump(), expected.dump());
}

// Each instrument's integers are read at its own scale: an index and the
// gas contract from the same record.
TEST_F(DukascopyFeed, ReadsEachInstrumentAtItsOwnScale) {
    // 5,432,100 divided by 1e3 is 5432.1 for the index, and divided by 1e4 is 543.21 for the gas
    // contract.
    const RawRecord record{0, 5'432'100, 5'432'500, 5'431'000, 5'433'000, 2.0f};
    struct Case {
        std::string symbol;
        double open;
    };
    for (const Case& c : {Case{"USA500IDXUSD", 5432.1}, Case{"GASCMDUSD", 543.21}}) {
        server_.route(jan_path(15, c.symbol), {200, day_file({record}), "application/octet-stream"});
        auto bars = fetch(c.symbol, "1m", kJan15, kJan15 + 60'000, 1);
        ASSERT_TRUE(bars.has_value()) << bars.error();
        ASSERT_EQ(bars->size(), 1u) << c.symbol;
        EXPECT_DOUBLE_EQ((*bars)[0][1].get<double>(), c.open) << c.symbol;
    }
}

TEST_F(DukascopyFeed, AnswersThatGiveADayNoCandles) {
    std::vector<RawRecord> hundred;
    for (int m = 0; m < 100; ++m) hundred.push_back({m * 60, 100'000, 100'000, 100'000, 100'000, 1.0f});
    const std::string whole = day_file(hundred);
    // One whole record and ten bytes of a second. The stream itself decodes, but the day must be
    // dropped whole: if the complete record were kept, a third bar would appear in the answer.
    const std::string cut_record = xz_lzma(encode_records({{0, 1, 1, 1, 1, 1.0f}}) + std::string(10, '\0'), home_.tmp());
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    const Case cases[] = {
        {"html page", {200, "<html><body>maintenance</body></html>", "text/html"}},
        {"empty body", {200, ""}},
        {"truncated stream", {200, whole.substr(0, whole.size() / 2)}},
        {"not lzma", {200, "garbage that is no stream"}},
        {"record cut short", {200, cut_record}},
        {"decodes past the cap", {200, day_file(std::vector<RawRecord>(200, hundred[0]))}},
        {"no file", {404, "Not Found"}},
    };
    const std::string good = day_file({{0, 150'000, 150'000, 150'000, 150'000, 2.0f}});
    data::DukascopyLimits limits;
    // The full day decodes to exactly 2,400 bytes, so this also shows that a size equal to the cap
    // is accepted.
    limits.max_decoded_bytes = 24 * 100;  // the 100-minute day fits, 200 minutes do not
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case starts with no requests and no routes, so the count below
        // belongs to this case alone.
        HttpTestServer server(tls());
        server.route(jan_path(15), {200, whole});
        server.route(jan_path(16), c.reply);
        server.route(jan_path(17), {200, good});
        auto call = data::fetch_dukascopy_history(data::http_day_fetch(client_), server.url("/datafeed/"), "EURUSD",
                                                  "1d", kJan15, kJan15 + 3 * kDay, 10, limits);
        auto bars = async::block_on(runtime_, std::move(call));
        ASSERT_TRUE(bars.has_value()) << bars.error();
        EXPECT_EQ(server.requests().size(), 4u);  // the end's own day is asked for too
        // The days on either side survive whatever the middle day answers: 15 Jan with 100 minutes
        // of volume 1, and 17 Jan with its one record.
        EXPECT_EQ(bars->dump(), "[[1705276800000.0,1.0,1.0,1.0,1.0,100.0],[1705449600000.0,1.5,1.5,1.5,1.5,2.0]]");
    }
}

TEST_F(DukascopyFeed, AnswersThatFailTheCall) {
    const std::string url16 = server_.url(jan_path(16));
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string error_prefix;
        // Set for replies that come at once and whose error text is known in full. The stalls have
        // only the start of theirs compared.
        bool exact;
    };
    // The two stalls differ in the text they must give: without a head the download failed, with a
    // head but no full body the reading failed.
    ScriptedReply stall_head{200, ""};
    stall_head.mode = ScriptedReply::Mode::StallBeforeHead;
    ScriptedReply stall_body{200, "partial"};
    stall_body.mode = ScriptedReply::Mode::StallInBody;
    const Case cases[] = {
        {"server error", {500, "oops"}, "Failed to download " + url16 + ": HTTP status 500", true},
        {"forbidden", {403, "no"}, "Failed to download " + url16 + ": HTTP status 403", true},
        {"oversized", {200, std::string(5000, 'x')},
         "Failed to read response " + url16 + ": the response body exceeds 4096 bytes", true},
        {"stalled before the head", stall_head, "Failed to download " + url16 + ": ", false},
        {"stalled in the body", stall_body, "Failed to read response " + url16 + ": ", false},
    };
    data::DukascopyLimits limits;
    // Lower than the 5,000 bytes of the oversized reply, while the compressed one-record file of
    // 15 Jan stays well within it.
    limits.max_body_bytes = 4096;
    server_.route(jan_path(15), {200, day_file({{0, 1, 1, 1, 1, 1.0f}})});
    // Only the stalls wait out the timeout, which covers each request whole
    // (connection and handshake too): short, yet a few times what the
    // answered cases (they come first) took on this machine as it is loaded
    // now, so that the first day and the stalled day's head are in time.
    std::chrono::steady_clock::duration answered{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using std::chrono::milliseconds;
        // If the slowest answered case took 200 ms, the stalls get 800 ms; if it took 50 ms, four
        // times that is 200 ms and the lower bound of 300 ms applies.
        limits.request_timeout =
            c.exact ? milliseconds(10'000)
                    : std::clamp(std::chrono::duration_cast<milliseconds>(4 * answered), milliseconds(300),
                                 milliseconds(5'000));
        server_.route(jan_path(16), c.reply);
        // The server is shared by the cases, so only the growth of its request list counts.
        const auto before = server_.requests().size();
        const auto started = std::chrono::steady_clock::now();
        // The end lies one millisecond into 17 Jan, so a third day would be due if the failure on
        // the 16th did not stop the call.
        auto bars = fetch("EURUSD", "1h", kJan15, kJan15 + 2 * kDay + 1, 50, limits);
        if (c.exact) answered = std::max(answered, std::chrono::steady_clock::now() - started);
        ASSERT_FALSE(bars.has_value());
        if (c.exact) EXPECT_EQ(bars.error(), c.error_prefix);
        else EXPECT_TRUE(bars.error().starts_with(c.error_prefix)) << bars.error();
        EXPECT_EQ(server_.requests().size() - before, 2u) << "the days after a failure are not asked for";
    }
}

TEST_F(DukascopyFeed, RefusedBeforeAnyRequest) {
    struct Case {
        std::string symbol, interval;
        std::optional<std::int64_t> start, end;
        std::optional<std::int32_t> limit;
        std::string error;
    };
    // The extremes of the type check that times are refused before arithmetic on them can
    // overflow. Going back a huge number of days from the smallest value would wrap around.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // A limit of 1 does not excuse a long range: from 0 to 15 Jan 2024 is 19,737 days, and the
    // end's own day makes 19,738. Where both times are out of range, the text names the start.
    const Case cases[] = {
        {"EURUSD", "1H", kJan15, kJan15 + 1, 1, "Unsupported Dukascopy interval: 1H"},
        {"EURUSD", "1w", kJan15, kJan15 + 1, 1, "Unsupported Dukascopy interval: 1w"},
        {"EUR/USD", "1m", kJan15, kJan15 + 1, 1, "Invalid Dukascopy symbol: EUR/USD"},
        {"../x", "1m", kJan15, kJan15 + 1, 1, "Invalid Dukascopy symbol: ../x"},
        {"EUR USD", "1m", kJan15, kJan15 + 1, 1, "Invalid Dukascopy symbol: EUR USD"},
        {"", "1m", kJan15, kJan15 + 1, 1, "Invalid Dukascopy symbol: "},
        {"XMRUSD", "1m", kJan15, kJan15 + 1, 1, "Unknown Dukascopy instrument: XMRUSD"},
        // 1,100 days back from a midnight touch 1,101 day files.
        {"EURUSD", "1d", std::nullopt, kJan15, 1100, "Too many days requested: 1101"},
        {"EURUSD", "1m", 0, kJan15, 1, "Too many days requested: 19738"},
        {"EURUSD", "1m", kJan15, max, 1, "Invalid timestamp: 9223372036854775807"},
        {"EURUSD", "1m", max - 1, max, 1, "Invalid timestamp: 9223372036854775806"},
        {"EURUSD", "1d", std::nullopt, min, std::numeric_limits<std::int32_t>::max(),
         "Invalid timestamp: -9223372036854775808"},
    };
    for (const auto& c : cases) {
        auto bars = fetch(c.symbol, c.interval, c.start, c.end, c.limit);
        ASSERT_FALSE(bars.has_value()) << c.error;
        EXPECT_EQ(bars.error(), c.error);
    }
    // Checked once after the loop, so it covers the cases together.
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace quintavo::testing
