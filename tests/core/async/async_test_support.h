#pragma once
// Helpers for tests of the async primitives: spawned tasks whose ending the
// test can wait for with a generous bound (so a fault fails instead of
// hanging), and a way to start tasks in a known order.

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/runtime.h"

namespace quintavo::async::testing {

inline constexpr std::chrono::seconds kPatience{20};

enum class Ending { completed, aborted, failed };

// Waits for `future` at most kPatience; false when it did not get ready.
template <class F>
bool ready(const F& future) {
    return future.wait_for(kPatience) == std::future_status::ready;
}

// How a task ended, reported by the task itself.
inline Task<void> report(Task<void> task, std::shared_ptr<std::promise<Ending>> ending) {
    try {
        co_await std::move(task);
        ending->set_value(Ending::completed);
    } catch (const boost::system::system_error& e) {
        ending->set_value(e.code() == asio::error::operation_aborted ? Ending::aborted : Ending::failed);
    } catch (...) {
        ending->set_value(Ending::failed);
    }
}

struct Tracked {
    TaskHandle handle;
    std::shared_future<Ending> ending;

    bool ended() const { return ready(ending); }
    // Ending::failed also when the task did not end in time.
    Ending result() const { return ended() ? ending.get() : Ending::failed; }
};

inline Tracked spawn_tracked(Runtime& rt, Task<void> task) {
    auto ending = std::make_shared<std::promise<Ending>>();
    Tracked tracked{{}, ending->get_future().share()};
    tracked.handle = rt.spawn(report(std::move(task), ending));
    return tracked;
}

// Lets the other tasks ready on the executor run before this one goes on.
inline Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Starts tasks on one strand: a strand runs its handlers in the order they
// were posted, so each task reaches its first wait before the next one
// starts. settle() returns once every task started so far has got there.
// The signals stay alive until the strand has run past every task's end: a
// finished task's frame clears its cancellation slot on the strand after it
// reported its ending, so the test's copy may not be the one that frees it.
class InOrder {
public:
    struct Started {
        std::shared_ptr<asio::cancellation_signal> signal;
        std::shared_future<Ending> ending;
        bool ended() const { return ready(ending); }
        Ending result() const { return ended() ? ending.get() : Ending::failed; }
    };

    explicit InOrder(Runtime& rt) : strand_(asio::make_strand(rt.executor())) {}
    ~InOrder() { settle(); }
    InOrder(const InOrder&) = delete;
    InOrder& operator=(const InOrder&) = delete;

    Started spawn(Task<void> task) {
        auto ending = std::make_shared<std::promise<Ending>>();
        Started t{std::make_shared<asio::cancellation_signal>(), ending->get_future().share()};
        asio::co_spawn(strand_, report(std::move(task), ending),
                       asio::bind_cancellation_slot(t.signal->slot(), [signal = t.signal](std::exception_ptr) {}));
        signals_.push_back(t.signal);
        return t;
    }

    // Aborts `task` as TaskHandle::abort does: emitted on the task's strand.
    void abort(const Started& task) {
        asio::post(strand_, [signal = task.signal] { signal->emit(asio::cancellation_type::all); });
    }

    bool settle() {
        auto done = std::make_shared<std::promise<void>>();
        asio::post(strand_, [done] { done->set_value(); });
        return ready(done->get_future());
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

}  // namespace quintavo::async::testing
