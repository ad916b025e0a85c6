#pragma once
// The asynchronous runtime: one io_context on a pool of worker threads.
// Command tasks and background tasks are coroutines spawned here. Every
// spawned task can be aborted; it then ends at its next await point (the
// awaited operation completes with operation_aborted and the coroutine
// unwinds), so a service can always stop what it started.

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/task.h"

namespace quintavo::async {

// Handle of a spawned task. Dropping it leaves the task running.
class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to end at its next await point. Safe from any thread,
    // any number of times, also after the task has finished.
    void abort() const;

    // True once the coroutine has returned, failed or been aborted.
    [[nodiscard]] bool is_finished() const;

    // Blocks until the task has finished, or its runtime has stopped, when it
    // never will (tests and shutdown only).
    void wait() const;

    explicit operator bool() const { return state_ != nullptr; }

    struct State;

private:
    friend class Runtime;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    explicit Runtime(std::size_t threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts `task` on a strand of its own and returns at once.
    TaskHandle spawn(Task<void> task);

    // Stops the pool and joins its threads; pending tasks are destroyed.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The process-wide runtime, started on first use with one worker per core
// (at least two).
Runtime& runtime();

// Runs `task` on `rt` and blocks the calling thread for its result. For tests
// and the few synchronous edges of the program; never call it from a worker.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    rt.spawn([](Task<T> t, std::promise<T>& p) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                p.set_value();
            } else {
                p.set_value(co_await std::move(t));
            }
        } catch (...) {
            p.set_exception(std::current_exception());
        }
    }(std::move(task), promise));
    return future.get();
}

}  // namespace quintavo::async
