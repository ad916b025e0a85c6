/*
 * Checks who may hold the lock together, in what order waiters are served and what an abort does
 * to the queue. Holder tasks take the lock and keep it until the test opens their gate, so the
 * test decides each overlap and reads the outcome from a shared log. Tests that depend on arrival
 * order start their tasks through InOrder and call settle() before releasing the guard that blocks
 * them. The last test drops this control and counts violations under load instead.
 */
#include "core/async/rw_lock.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "core/async/channel.h"
#include "core/async/runtime.h"

namespace quintavo::async {
namespace {

using testing::Ending;
using testing::InOrder;
using testing::ready;
using testing::spawn_tracked;
using testing::yield;

// A task that takes the lock, says so, and holds it until the test lets go.
class Holder {
public:
    enum Mode { read, write };

    // The gate is a channel on which nothing is sent: the holder waits in recv until its only
    // sender is dropped.
    Holder(std::string name, Mode mode) : name_(std::move(name)), mode_(mode) {
        auto [tx, rx] = make_channel<int>();
        gate_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }

    // The task uses this object's members and the references passed in, so all of them must
    // outlive it.
    Task<void> run(AsyncRwLock<int>& lock, std::vector<std::string>& log, std::mutex& log_mutex) {
        // Readers hold the lock at the same time on different threads, so the log needs a mutex of
        // its own. It is released before the coroutine suspends.
        auto note = [&](const std::string& what) {
            std::lock_guard g(log_mutex);
            log.push_back(what);
        };
        if (mode_ == read) {
            auto guard = co_await lock.read();
            note("+" + name_);
            // Signalled after the note, so once acquired() returns true the "+" entry is in the
            // log.
            acquired_.set_value();
            co_await rx_->recv();
            // Written while the guard is still held, so a writer let in next cannot log its "+"
            // before this "-".
            note("-" + name_);
        } else {
            auto guard = co_await lock.write();
            note("+" + name_);
            acquired_.set_value();
            co_await rx_->recv();
            note("-" + name_);
        }
    }

    bool acquired() { return ready(acquired_future_); }
    // Ends the channel, which makes recv return empty. It also works before the holder has got to
    // recv, since the end lasts.
    void let_go() { gate_.reset(); }

private:
    std::string name_;
    Mode mode_;
    std::promise<void> acquired_;
    // Must be declared after acquired_, from which it is initialised. get_future() may be called
    // only once per promise, while the shared future can be waited on repeatedly.
    std::shared_future<void> acquired_future_ = acquired_.get_future().share();
    std::optional<Sender<int>> gate_;
    std::optional<Receiver<int>> rx_;
};

struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    // Returns a copy, so the test can compare entries without holding the mutex.
    std::vector<std::string> snapshot() {
        std::lock_guard g(mutex);
        return entries;
    }
};

TEST(AsyncRwLock, AdmitsManyReadersAtOnce) {
    Runtime rt(4);
    AsyncRwLock<int> lock(5);
    Log log;
    std::vector<std::unique_ptr<Holder>> readers;
    std::vector<testing::Tracked> tasks;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<Holder>("r" + std::to_string(i), Holder::read));
        tasks.push_back(spawn_tracked(rt, readers.back()->run(lock, log.entries, log.mutex)));
    }
    // All four hold the lock together.
    for (auto& r : readers) ASSERT_TRUE(r->acquired());
    {
        auto extra = lock.try_read();
        ASSERT_TRUE(extra);
        EXPECT_EQ(**extra, 5);
    }
    // The extra guard went with its block, so only the four holders stand in the way here.
    EXPECT_FALSE(lock.try_write());
    for (auto& r : readers) r->let_go();
    for (auto& t : tasks) ASSERT_EQ(t.result(), Ending::completed);
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    **writer = 6;
    EXPECT_EQ(**writer, 6);
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
    Runtime rt(4);
    AsyncRwLock<int> lock;
    Log log;
    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);

    InOrder in_order(rt);
    Holder writer("w", Holder::write), reader("r", Holder::read);
    auto w = in_order.spawn(writer.run(lock, log.entries, log.mutex));
    // The writer must be queued before the try below, or a new reader would rightly be let in.
    ASSERT_TRUE(in_order.settle());
    // The lock is only read-held, yet a newcomer must queue behind the writer.
    EXPECT_FALSE(lock.try_read());
    auto r = in_order.spawn(reader.run(lock, log.entries, log.mutex));
    ASSERT_TRUE(in_order.settle());
    // An empty log shows that neither task has got in: the writer waits for the first reader, the
    // reader for the writer.
    EXPECT_TRUE(log.snapshot().empty());

    first_reader.reset();
    ASSERT_TRUE(writer.acquired());
    writer.let_go();
    ASSERT_TRUE(reader.acquired());
    reader.let_go();
    ASSERT_EQ(w.result(), Ending::completed);
    ASSERT_EQ(r.result(), Ending::completed);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"+w", "-w", "+r", "-r"}));
}

// Sorts each run of entries that may come in either order.
std::vector<std::string> canonical(std::vector<std::string> log, const std::vector<std::size_t>& groups) {
    // `groups` gives the lengths of consecutive runs. With a first size of 2, "+r2", "+r1" becomes
    // "+r1", "+r2"; a run of 1 stays as it is, and nothing moves from one run to another.
    std::size_t at = 0;
    for (auto size : groups) {
        // A log shorter than the groups is returned with its rest unsorted, so the comparison
        // fails instead of the sort running past the end.
        if (at + size > log.size()) break;
        std::sort(log.begin() + at, log.begin() + at + size);
        at += size;
    }
    return log;
}

TEST(AsyncRwLock, ServesArrivalOrderLettingNeighbouringReadersInTogether) {
    Runtime rt(4);
    AsyncRwLock<int> lock;
    Log log;
    auto first_writer = lock.try_write();
    ASSERT_TRUE(first_writer);

    InOrder in_order(rt);
    std::map<std::string, std::unique_ptr<Holder>> holders;
    std::vector<InOrder::Started> tasks;
    for (auto [name, mode] : std::vector<std::pair<std::string, Holder::Mode>>{
             {"r1", Holder::read}, {"r2", Holder::read}, {"w3", Holder::write}, {"r4", Holder::read}, {"r5", Holder::read}}) {
        // The map owns each holder through a pointer, so the object a running task refers to stays
        // in place as more are added.
        auto& h = holders[name] = std::make_unique<Holder>(name, mode);
        tasks.push_back(in_order.spawn(h->run(lock, log.entries, log.mutex)));
    }
    // All five must be queued in this order before the first writer lets go.
    ASSERT_TRUE(in_order.settle());

    first_writer.reset();
    // r1 and r2 hold the lock at the same time; r4 and r5 stay behind w3,
    // else w3 could never get in while they wait for their gates.
    ASSERT_TRUE(holders["r1"]->acquired());
    ASSERT_TRUE(holders["r2"]->acquired());
    // Both readers have to leave before w3 can enter.
    holders["r1"]->let_go();
    holders["r2"]->let_go();
    ASSERT_TRUE(holders["w3"]->acquired());
    holders["w3"]->let_go();
    ASSERT_TRUE(holders["r4"]->acquired());
    ASSERT_TRUE(holders["r5"]->acquired());
    holders["r4"]->let_go();
    holders["r5"]->let_go();
    for (auto& t : tasks) ASSERT_EQ(t.result(), Ending::completed);

    // The ten entries split into r1 and r2 entering, the same two leaving, w3 entering, w3
    // leaving, then r4 and r5 entering and leaving. Only the order within a pair is left open.
    EXPECT_EQ(canonical(log.snapshot(), {2, 2, 1, 1, 2, 2}),
              (std::vector<std::string>{"+r1", "+r2", "-r1", "-r2", "+w3", "-w3", "+r4", "+r5", "-r4", "-r5"}));
}

TEST(AsyncRwLock, AbortedWriterLetsTheReadersBehindItIn) {
    Runtime rt(4);
    AsyncRwLock<int> lock;
    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);

    InOrder in_order(rt);
    std::atomic<bool> writer_got_in{false};
    auto writer = in_order.spawn([](AsyncRwLock<int>& lock, std::atomic<bool>& got_in) -> Task<void> {
        auto guard = co_await lock.write();
        got_in = true;
    }(lock, writer_got_in));
    auto reader = in_order.spawn([](AsyncRwLock<int>& lock) -> Task<void> { auto guard = co_await lock.read(); }(lock));
    ASSERT_TRUE(in_order.settle());

    // The writer is what holds the reader back, so removing it from the queue must also wake the
    // reader; no release follows that could do it.
    in_order.abort(writer);
    ASSERT_EQ(writer.result(), Ending::aborted);
    // The reader gets in while the first reader still holds the lock.
    ASSERT_EQ(reader.result(), Ending::completed);
    first_reader.reset();
    EXPECT_FALSE(writer_got_in);
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, AbortedReaderLeavesTheQueue) {
    Runtime rt(4);
    AsyncRwLock<int> lock;
    auto first_writer = lock.try_write();
    ASSERT_TRUE(first_writer);
    InOrder in_order(rt);
    auto reader = in_order.spawn([](AsyncRwLock<int>& lock) -> Task<void> { auto guard = co_await lock.read(); }(lock));
    auto writer = in_order.spawn([](AsyncRwLock<int>& lock) -> Task<void> { auto guard = co_await lock.write(); }(lock));
    ASSERT_TRUE(in_order.settle());
    in_order.abort(reader);
    ASSERT_EQ(reader.result(), Ending::aborted);
    // The aborted reader was first in line, so this release must pass it over and reach the
    // writer.
    first_writer.reset();
    ASSERT_EQ(writer.result(), Ending::completed);
    EXPECT_TRUE(lock.try_write());
}

struct Presence {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
};

TEST(AsyncRwLock, ExcludesWritersFromEveryoneUnderContention) {
    Runtime rt(4);
    AsyncRwLock<long> lock(0);
    Presence presence;
    constexpr int kRounds = 300;
    auto reader = [](AsyncRwLock<long>& lock, Presence& p) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await lock.read();
            p.readers.fetch_add(1);
            // Each side registers itself before it looks for the other, so an overlap between a
            // reader and a writer is noticed by at least one of them.
            if (p.writers.load() != 0) p.violations.fetch_add(1);
            co_await yield();
            p.readers.fetch_sub(1);
        }
    };
    auto writer = [](AsyncRwLock<long>& lock, Presence& p) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await lock.write();
            // The addition is the left operand and so runs whatever the outcome, which keeps it
            // paired with the fetch_sub below.
            if (p.writers.fetch_add(1) != 0 || p.readers.load() != 0) p.violations.fetch_add(1);
            // Suspends between entering and the increment, so other tasks get a chance to break in
            // while the lock is held.
            co_await yield();
            *guard += 1;
            p.writers.fetch_sub(1);
        }
    };
    std::vector<testing::Tracked> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(spawn_tracked(rt, reader(lock, presence)));
        tasks.push_back(spawn_tracked(rt, writer(lock, presence)));
    }
    for (auto& t : tasks) ASSERT_EQ(t.result(), Ending::completed);
    EXPECT_EQ(presence.violations, 0);
    auto guard = lock.try_read();
    ASSERT_TRUE(guard);
    // Four writers add 1 in each of 300 rounds, giving 1200; a lost update would leave less.
    EXPECT_EQ(**guard, 4 * kRounds);
}

}  // namespace
}  // namespace quintavo::async
