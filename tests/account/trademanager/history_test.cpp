/*
 * Checks how closed position batches are encoded, announced to the page and written to SQLite
 * shards. A batch given to emit_history_update goes two ways: as a history_update event to the
 * sink in the slot, and as encoded records plus the encoded batch to the store. Storing runs in
 * the background, so a test waits for pending() to reach zero and then drains the store before it
 * reads a shard file. The fixture shares one engine and one slot among its managers, while the
 * last two tests go through a whole TradeManager.
 */
#include "account/trademanager/history/positions.h"

#include <gtest/gtest.h>

#include "account/trademanager/history/history_codec.h"
#include "account/trademanager/records_json.h"
#include "account/trademanager/storage/storage_engine.h"
#include "account/trademanager/trade_manager.h"
#include "account_test_support.h"
#include "storage/shard_reader.h"
#include "support/temp_home.h"

namespace quintavo::trademanager {
namespace {

using quintavo::testing::eventually;
using quintavo::testing::LogCapture;
using quintavo::testing::RecordingSink;
using quintavo::testing::ShardReader;
using quintavo::testing::TempHome;
using quintavo::testing::WireBytes;

// Fields are given by position, so this must follow the declaration order of ClosedPositionRecord.
// The account defaults to 31, and the two optional prices cover both forms, one set and one empty.
ClosedPositionRecord record(std::uint64_t position_id, std::uint64_t account = 31) {
    return {position_id, account, "XAUUSD", "Long", 1, 1900, 1910, 10, 0.5, 0.25, 1890.0, std::nullopt, 100, 200,
            "Manual", "TCP close"};
}

TEST(HistoryStoredForm, RecordsAndBatchesAreEncodedInFieldOrder) {
    const ClosedPositionRecord bare{7, 31, "", "", 1, 2, 3, 4, 5, 6, 1.5, std::nullopt, 10, 20, "", ""};
    WireBytes golden;
    golden.u64(7).u64(31).text("").text("").f64(1).f64(2).f64(3).f64(4).f64(5).f64(6).some_f64(1.5).none().u64(10)
        .u64(20).text("").text("");
    const auto bytes = binary::encode(bare);
    // Each number and each text length takes 8 bytes: 2 ids, 2 empty texts, 6 doubles, 2 times and
    // 2 more empty texts make 14 x 8 = 112. The set optional adds a flag byte and 8 bytes, the
    // empty one just its flag byte, so 112 + 9 + 1 = 122.
    EXPECT_EQ(bytes.size(), 122u);
    EXPECT_EQ(bytes, golden.bytes());

    // Four 8-byte numbers, one of them the record count of zero, and one byte for the flag: 4 x 8
    // + 1 = 33.
    EXPECT_EQ(binary::encode(HistoryUpdate{31, {}, 0, 42, false}).size(), 33u);
    const HistoryUpdate batch{31, {record(5)}, 9, 42, true};
    WireBytes batch_bytes;
    batch_bytes.u64(31).u64(1);
    // The record's bytes follow the count directly, with no length of their own, so a decoder must
    // know the record layout to find the batch's tail.
    const auto record_bytes = binary::encode(record(5));
    auto expected = batch_bytes.bytes();
    expected.insert(expected.end(), record_bytes.begin(), record_bytes.end());
    WireBytes tail;
    tail.u64(9).u64(42).u8(1);
    expected.insert(expected.end(), tail.bytes().begin(), tail.bytes().end());
    EXPECT_EQ(binary::encode(batch), expected);
    EXPECT_EQ(binary::decode<HistoryUpdate>(expected).value(), batch);
}

TEST(HistoryStoredForm, KeysAreMadeOfTheBatchsAccount) {
    EXPECT_EQ(history_record_key(31, 5), "history:31:5");
    // The second number is the batch's fourth field, so two batches with the same account and the
    // same value there share a key and the later one replaces the earlier.
    EXPECT_EQ(history_batch_key(31, 42), "history_update:31:42");
}

class PositionHistoryTest : public ::testing::Test {
protected:
    TempHome home;
    std::filesystem::path folder = home.documents() / "Quintavo" / "trademanager";
    std::shared_ptr<history::StorageEngine> engine = history::StorageEngine::open({.folder = folder}).value();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<EventSlot> slot = std::make_shared<EventSlot>();

    StorageSource source() {
        // The lambda captures its own shared_ptr copy, so a manager holding this source keeps the
        // engine alive by itself.
        return [engine = engine] { return StorageHandle(engine); };
    }
    std::map<std::string, quintavo::testing::ShardRow> rows(int shard) {
        return ShardReader(folder / ("shard_" + std::to_string(shard) + ".db")).rows();
    }
    void written(PositionHistoryManager& history) {
        // The order matters: the engine is drained once the manager has nothing left to hand over,
        // otherwise a batch could still arrive after the drain and be absent from the shard file.
        ASSERT_TRUE(eventually([&] { return history.pending() == 0; }));
        engine->drain();
    }
};

// The manager decides should_clear itself, per account: the second batch passes true and goes out
// as false, while the first batches of 31 and 32 pass false and go out as true.
TEST_F(PositionHistoryTest, OnlyTheFirstBatchOfAnAccountClears) {
    slot->set(sink);
    PositionHistoryManager history(source(), slot);
    history.emit_history_update({31, {}, 0, 1, false});
    history.emit_history_update({31, {}, 0, 2, true});
    history.emit_history_update({32, {}, 0, 3, false});
    const auto events = sink->named("history_update");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload["should_clear"], true);
    EXPECT_EQ(events[1].payload["should_clear"], false);
    EXPECT_EQ(events[2].payload["should_clear"], true);
    EXPECT_EQ(events[0].payload.dump(), to_json_text(HistoryUpdate{31, {}, 0, 1, true}));

    // A new trade manager starts afresh.
    PositionHistoryManager fresh(source(), slot);
    fresh.emit_history_update({31, {}, 0, 4, false});
    EXPECT_EQ(sink->named("history_update").back().payload["should_clear"], true);
}

TEST_F(PositionHistoryTest, BatchesLandInTheShardOfTheirAccount) {
    LogCapture log;
    PositionHistoryManager history(source(), slot);  // no handle: still stored
    // A record of account 77 inside a batch of account 31. It must be filed under the batch's
    // account in both shard and key, while its encoded bytes still carry 77.
    auto foreign = record(6, 77);
    const HistoryUpdate batch{31, {record(5), foreign}, 2, 42, false};
    history.emit_history_update(batch);
    written(history);

    EXPECT_EQ(log.lines(), std::vector<std::string>{"❌ No app handle available for emitting history event"});
    auto stored = batch;
    // The stored batch holds the flag as the manager decided it, not as the caller passed it, so
    // the stored form agrees with the event.
    stored.should_clear = true;
    const auto shard = rows(1);
    ASSERT_EQ(shard.size(), 3u);
    EXPECT_EQ(shard.at("history:31:5").data, binary::encode(record(5)));
    EXPECT_EQ(shard.at("history:31:6").data, binary::encode(foreign));
    EXPECT_EQ(shard.at("history_update:31:42").data, binary::encode(stored));
    EXPECT_TRUE(rows(7).empty()) << "the record's own account plays no part";
}

// The hundred batches write the same two keys, so the result depends on their being stored in the
// order they were emitted. The last round has i = 99, hence exit price 99 and total count 99.
TEST_F(PositionHistoryTest, ALaterBatchIsNeverOverwrittenByAnEarlierOne) {
    PositionHistoryManager history(source(), slot);
    constexpr std::uint64_t kBatches = 100;
    for (std::uint64_t i = 0; i < kBatches; ++i) {
        auto r = record(5);
        r.exit_price = static_cast<double>(i);
        history.emit_history_update({31, {r}, i, 42, false});
    }
    written(history);
    const auto shard = rows(1);
    EXPECT_EQ(binary::decode<ClosedPositionRecord>(shard.at("history:31:5").data)->exit_price, kBatches - 1.0);
    EXPECT_EQ(binary::decode<HistoryUpdate>(shard.at("history_update:31:42").data)->total_count, kBatches - 1);
}

TEST(PositionHistory, AStoreThatFailedToOpenIsReportedPerBatch) {
    LogCapture log;
    auto sink = std::make_shared<RecordingSink>();
    int attempts = 0;
    TradeManager manager([&attempts]() -> StorageHandle {
        ++attempts;
        return tl::make_unexpected(std::string("Failed to create SQLite shard 0: unable to open database file"));
    });
    manager.set_app_handle(sink);
    manager.emit_history_update({31, {record(5)}, 1, 42, false});
    manager.emit_history_update({31, {}, 1, 43, false});
    // The log is awaited as well as pending(), because the expected lines are written off this
    // thread. Exactly two lines also means the failed opening at construction is not logged.
    ASSERT_TRUE(eventually([&] { return manager.position_history->pending() == 0 && log.lines().size() == 2; }));
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "⚠️ Failed to store history update: Failed to create SQLite "
                                                       "shard 0: unable to open database file"));
    // A failing store does not hold back the events: both batches still reach the sink.
    EXPECT_EQ(sink->named("history_update").size(), 2u);
    EXPECT_EQ(attempts, 3) << "opened once when built, then tried again for each batch";
}

TEST(PositionHistory, OneStoreServesEveryTradeManagerMadeOnIt) {
    TempHome home;
    auto store = std::make_shared<history::HistoryStore>();
    auto first = create_trade_manager(store);
    auto second = create_trade_manager(store);
    first->emit_history_update({31, {record(5)}, 1, 42, false});
    second->emit_history_update({32, {record(6, 32)}, 1, 43, false});
    ASSERT_TRUE(eventually([&] {
        return first->position_history->pending() == 0 && second->position_history->pending() == 0;
    }));
    // Both managers must have handed over their batches before the shared queue is drained, since
    // one drain serves the two of them.
    store->drain_storage_queue();
    const auto folder = history::history_shard_folder();
    EXPECT_EQ(ShardReader(folder / "shard_1.db").rows().count("history:31:5"), 1u);
    EXPECT_EQ(ShardReader(folder / "shard_2.db").rows().count("history:32:6"), 1u);
}

}  // namespace
}  // namespace quintavo::trademanager
