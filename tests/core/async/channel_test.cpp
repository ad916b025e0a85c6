/*
 * Drives a channel through its two ends, from the test thread alone where nothing has to suspend
 * and with runtime tasks where a receive must wait. Items carry their own sequence numbers, so
 * loss, repetition and reordering show in the values received. To end a channel, a test drops its
 * last sender at a chosen point, often by moving it into a local whose block closes at once.
 * Futures awaited through ready() turn a missed wake-up into a failure instead of a hang.
 */
#include "core/async/channel.h"

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "core/async/runtime.h"

namespace quintavo::async {
namespace {

using testing::Ending;
using testing::ready;
using testing::spawn_tracked;

// The by-value sender lives in the coroutine frame, so this producer counts as a live sender until
// its frame is gone. A refused send becomes an exception, which the tracked task reports as
// Ending::failed.
Task<void> produce(Sender<std::pair<int, int>> tx, int id, int count) {
    // With a count of 2000 the yield below happens 32 times, at seq 0, 64 and so on up to 1984.
    for (int seq = 0; seq < count; ++seq) {
        if (!tx.send({id, seq})) throw std::runtime_error("send failed");
        // Interleave with the other producers now and then.
        if (seq % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

// Returns only when recv yields an empty optional, so it needs all senders to be dropped. The
// receiver is borrowed and must outlive the task.
Task<std::vector<std::pair<int, int>>> drain(Receiver<std::pair<int, int>>& rx) {
    std::vector<std::pair<int, int>> all;
    while (auto item = co_await rx.recv()) all.push_back(*item);
    co_return all;
}

TEST(Channel, KeepsEachSendersOrderAndEndsWhenAllSendersAreGone) {
    Runtime rt(4);
    constexpr int kProducers = 4, kCount = 2000;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    std::vector<testing::Tracked> producers;
    // Each producer gets a copy of tx. The test's own sender must then go too, or drain would wait
    // for an end that never comes.
    for (int id = 0; id < kProducers; ++id) producers.push_back(spawn_tracked(rt, produce(tx, id, kCount)));
    { auto dropped = std::move(tx); }

    auto received = block_on(rt, drain(rx));
    for (auto& p : producers) ASSERT_EQ(p.result(), Ending::completed);
    ASSERT_EQ(received.size(), std::size_t{kProducers * kCount});
    std::map<int, int> next;
    for (auto [id, seq] : received) {
        // A new map entry starts at 0, so each producer must begin with seq 0, and any gap or
        // repeat breaks the equality.
        ASSERT_EQ(seq, next[id]) << "producer " << id;
        next[id] = seq + 1;
    }
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneOrClosed) {
    {
        auto [tx, rx] = make_channel<int>();
        ASSERT_TRUE(tx.send(1));
        { auto gone = std::move(rx); }
        // The receiver died with item 1 still queued; the refusal comes back as an error value,
        // not as an exception.
        auto sent = tx.send(2);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), "channel closed");
    }
    {
        Runtime rt(2);
        auto [tx, rx] = make_channel<int>();
        // The second sender shows that close() reaches senders other than the one already used.
        auto copy = tx;
        ASSERT_TRUE(tx.send(1));
        rx.close();
        EXPECT_EQ(copy.send(2).error(), "channel closed");
        // What was queued before the close is still delivered, then the end.
        EXPECT_EQ(block_on(rt, rx.recv()), 1);
        // Both senders are still alive here, so this end comes from close() alone.
        EXPECT_EQ(block_on(rt, rx.recv()), std::nullopt);
    }
}

TEST(Channel, WaitingReceiverSeesTheEndWhenTheLastSenderDrops) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>();
    // The optionals let reset() end each sender's life at an exact point.
    std::optional<Sender<int>> first(std::move(tx));
    std::optional<Sender<int>> second(*first);
    ASSERT_TRUE(second->send(9));

    std::promise<std::vector<std::optional<int>>> got;
    // References go in as parameters, not captures: the frame keeps parameters, while the
    // temporary closure dies before the task is done.
    auto receiver = spawn_tracked(rt, [](Receiver<int>& rx, std::promise<std::vector<std::optional<int>>>& got) -> Task<void> {
        std::vector<std::optional<int>> seen;
        seen.push_back(co_await rx.recv());
        seen.push_back(co_await rx.recv());
        got.set_value(seen);
    }(rx, got));
    // The drops may come before or after the task reaches its second recv; both orders must give 9
    // and then the end.
    first.reset();
    second.reset();
    auto future = got.get_future();
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(future.get(), (std::vector<std::optional<int>>{9, std::nullopt}));
    EXPECT_EQ(receiver.result(), Ending::completed);
}

TEST(Channel, RecvManyTakesQueuedItemsInBatches) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>();
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(tx.send(i));

    std::vector<std::size_t> sizes;
    std::vector<int> all;
    for (int batch = 0; batch < 3; ++batch) {
        auto items = block_on(rt, rx.recv_many(50));
        sizes.push_back(items.size());
        all.insert(all.end(), items.begin(), items.end());
    }
    // The third batch returns the 20 items left rather than waiting to fill 50.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    for (int i = 0; i < 120; ++i) ASSERT_EQ(all[i], i);

    // An empty queue: recv_many waits for the next item.
    std::promise<std::vector<int>> got;
    auto waiter = spawn_tracked(rt, [](Receiver<int>& rx, std::promise<std::vector<int>>& got) -> Task<void> {
        got.set_value(co_await rx.recv_many(50));
    }(rx, got));
    // One item is enough to complete the wait, whether it is sent before or after the task starts
    // waiting.
    ASSERT_TRUE(tx.send(120));
    auto future = got.get_future();
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(future.get(), std::vector<int>{120});
    EXPECT_EQ(waiter.result(), Ending::completed);

    { auto gone = std::move(tx); }
    // An empty vector is how recv_many tells the end, as opposed to an empty queue, where it
    // waits.
    EXPECT_TRUE(block_on(rt, rx.recv_many(50)).empty());
}

TEST(Channel, TryRecvTakesOnlyWhatIsQueued) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    ASSERT_TRUE(tx.send("a"));
    ASSERT_TRUE(tx.send("b"));
    EXPECT_EQ(rx.try_recv(), "a");
    EXPECT_EQ(rx.try_recv(), "b");
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, KeepsOrderWhenTheQueueGrowsAcrossTheEndOfItsRing) {
    auto [tx, rx] = make_channel<int>();
    int next_sent = 0, next_taken = 0;
    // Each round leaves some behind, so the front moves round the ring and
    // the ring grows while its items wrap past the end.
    for (int round = 1; round <= 6; ++round) {
        // Round r adds 11r and takes 7r, so 4, 12, 24, 40, 60 and then 84 items stay behind. In
        // all 231 are sent and 147 taken before the final drain.
        for (int i = 0; i < round * 11; ++i) ASSERT_TRUE(tx.send(next_sent++));
        for (int i = 0; i < round * 7; ++i) ASSERT_EQ(rx.try_recv(), next_taken++);
    }
    while (auto item = rx.try_recv()) ASSERT_EQ(*item, next_taken++);
    EXPECT_EQ(next_taken, next_sent);
}

// wait_queued: true once the count is queued or the channel has ended,
// false at the deadline; it takes nothing, and an abort ends it.
Task<bool> wait_queued_for(Receiver<int>& rx, std::size_t count, std::chrono::steady_clock::duration limit) {
    // The timer belongs to this frame and so outlasts the wait that uses it.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    co_return co_await rx.wait_queued(count, std::chrono::steady_clock::now() + limit, timer);
}

Task<void> report_wait(Receiver<int>& rx, std::size_t count, std::promise<bool>& out) {
    // One minute is longer than kPatience, so the deadline cannot be what satisfies a test. On
    // abort the exception skips set_value and leaves `out` unset.
    const bool queued = co_await wait_queued_for(rx, count, std::chrono::minutes(1));
    out.set_value(queued);
}

TEST(Channel, WaitQueuedEndsAtTheCountAtTheEndOrAtTheDeadline) {
    using Clock = std::chrono::steady_clock;
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>();

    std::promise<bool> three;
    auto waiter = spawn_tracked(rt, report_wait(rx, 3, three));
    auto three_seen = three.get_future();
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ(three_seen.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(tx.send(3));
    ASSERT_TRUE(ready(three_seen));
    EXPECT_TRUE(three_seen.get());
    EXPECT_EQ(waiter.result(), Ending::completed);
    EXPECT_TRUE(block_on(rt, wait_queued_for(rx, 3, std::chrono::minutes(1)))) << "the three are still queued";
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(rx.try_recv(), i);

    // Taken before the task starts and fixes its deadline, so the time measured cannot fall short
    // of the 30 ms limit.
    const auto before = Clock::now();
    EXPECT_FALSE(block_on(rt, wait_queued_for(rx, 1, std::chrono::milliseconds(30))));
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(30));

    std::promise<bool> never;
    auto aborted = spawn_tracked(rt, report_wait(rx, 1, never));
    aborted.handle.abort();
    ASSERT_EQ(aborted.result(), Ending::aborted);
    ASSERT_TRUE(tx.send(4));
    EXPECT_EQ(rx.try_recv(), 4);

    std::promise<bool> ended;
    // The queue is empty and 5 are asked for, so true here means the end: the result alone does
    // not promise that the count is queued.
    auto at_end = spawn_tracked(rt, report_wait(rx, 5, ended));
    { auto gone = std::move(tx); }
    auto ended_seen = ended.get_future();
    ASSERT_TRUE(ready(ended_seen));
    EXPECT_TRUE(ended_seen.get());
    EXPECT_EQ(at_end.result(), Ending::completed);
}

TEST(Channel, AbortedReceiveTakesNothing) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>();
    auto receiver = spawn_tracked(rt, [](Receiver<int>& rx) -> Task<void> {
        co_await rx.recv();
        // Reached only if recv returns; the ending would then be failed instead of aborted.
        throw std::runtime_error("received after abort");
    }(rx));
    receiver.handle.abort();
    ASSERT_EQ(receiver.result(), Ending::aborted);
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(rx.try_recv(), 7);
    // The receiver still works for the next task.
    ASSERT_TRUE(tx.send(8));
    EXPECT_EQ(block_on(rt, rx.recv()), 8);
}

}  // namespace
}  // namespace quintavo::async
