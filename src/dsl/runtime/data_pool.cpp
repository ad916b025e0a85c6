#include "dsl/runtime/data_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#if QUINTAVO_PLAIN_POOL
#include <deque>
#include <thread>
#include <vector>
#else
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif

namespace quintavo::runtime::pool {
namespace {

// The pieces of one call. Any thread that takes part claims pieces one at a
// time until none is left; the caller takes part too, so the call ends even
// when every pool thread is busy, and a thread waiting here runs nothing
// but this call's pieces. A pool thread that comes late finds nothing to
// claim and never touches `piece_`, which lives only as long as the call.
class Job {
public:
    Job(std::size_t pieces, const std::function<void(std::size_t)>& piece) : pieces_(pieces), piece_(&piece) {}

    void take_part() {
        for (;;) {
            const auto i = next_.fetch_add(1);
            if (i >= pieces_) return;
            std::exception_ptr failed;
            try {
                (*piece_)(i);
            } catch (...) {
                failed = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            if (failed && !error_) error_ = failed;
            if (++ended_ == pieces_) all_ended_.notify_all();
        }
    }

    // Until every piece has ended; then the first exception of a piece.
    void wait() {
        std::unique_lock lock(mutex_);
        all_ended_.wait(lock, [this] { return ended_ == pieces_; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    const std::size_t pieces_;
    const std::function<void(std::size_t)>* const piece_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;  // guards ended_ and error_
    std::condition_variable all_ended_;
    std::size_t ended_ = 0;
    std::exception_ptr error_;
};

}  // namespace

#if QUINTAVO_PLAIN_POOL

namespace {

// Threads that run whatever is posted, in posting order. Made on first use
// and never destroyed, as oneTBB's workers: a thread may still hold its
// engine when the program ends.
class PlainPool {
public:
    static PlainPool& instance() {
        static PlainPool* const pool = new PlainPool(std::max(2u, std::thread::hardware_concurrency()));
        return *pool;
    }

    std::size_t size() const { return threads_.size(); }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        posted_.notify_one();
    }

private:
    explicit PlainPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }

    [[noreturn]] void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                posted_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;  // guards queue_
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
};

// `helpers` pool threads join the caller on the job.
void share(const std::shared_ptr<Job>& job, std::size_t helpers) {
    auto& pool = PlainPool::instance();
    for (std::size_t i = 0; i < std::min(helpers, pool.size()); ++i) pool.post([job] { job->take_part(); });
}

}  // namespace

void run_each_index(std::size_t count, int threads, const std::function<void(std::size_t)>& f) {
    if (count == 0) return;
    auto job = std::make_shared<Job>(count, f);
    std::size_t helpers = count - 1;
    if (threads > 0) helpers = std::min(helpers, static_cast<std::size_t>(threads - 1));
    share(job, helpers);
    job->take_part();
    job->wait();
}

void run_ranges(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& f) {
    grain = std::max<std::size_t>(grain, 1);
    run_each_index((n + grain - 1) / grain, 0,
                   [&](std::size_t piece) { f(piece * grain, std::min(n, (piece + 1) * grain)); });
}

void run_beside(std::size_t count, const std::function<void(std::size_t)>& piece,
                const std::function<void(const std::function<void()>& wait)>& main) {
    auto job = std::make_shared<Job>(count, piece);
    share(job, count == 0 ? 0 : count - 1);
    const std::function<void()> wait = [&job] {
        job->take_part();
        job->wait();
    };
    try {
        main(wait);
    } catch (...) {
        // The pieces may use what unwinding is about to destroy.
        job->take_part();
        try {
            job->wait();
        } catch (...) {
        }
        throw;
    }
    wait();
}

#else

void run_each_index(std::size_t count, int threads, const std::function<void(std::size_t)>& f) {
    auto run = [&] {
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const auto& range) {
                for (auto i = range.begin(); i != range.end(); ++i) f(i);
            });
        });
    };
    if (threads > 0) {
        tbb::task_arena arena(threads);
        arena.execute(run);
    } else {
        run();
    }
}

void run_ranges(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& f) {
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(grain, 1)),
                          [&](const auto& range) { f(range.begin(), range.end()); });
    });
}

void run_beside(std::size_t count, const std::function<void(std::size_t)>& piece,
                const std::function<void(const std::function<void()>& wait)>& main) {
    auto job = std::make_shared<Job>(count, piece);
    tbb::this_task_arena::isolate([&] {
        tbb::task_group beside;
        const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()) - 1);
        for (std::size_t i = 0; i < std::min(count, workers); ++i) beside.run([job] { job->take_part(); });
        const std::function<void()> wait = [&job] {
            job->take_part();
            job->wait();
        };
        std::exception_ptr failed;
        try {
            main(wait);
        } catch (...) {
            failed = std::current_exception();
        }
        // take_part keeps a piece's exception for wait, so these return.
        job->take_part();
        beside.wait();
        if (failed) std::rethrow_exception(failed);
        job->wait();
    });
}

#endif

}  // namespace quintavo::runtime::pool
