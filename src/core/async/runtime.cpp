#include "core/async/runtime.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace quintavo::async {

struct TaskHandle::State {
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    // Touched only on `strand`: asio's signals are not thread-safe.
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::condition_variable done;
};

void TaskHandle::abort() const {
    if (!state_ || state_->finished.load()) return;
    asio::post(state_->strand, [state = state_] {
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::all);
    });
}

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

void TaskHandle::wait() const {
    if (!state_) return;
    // A task of a stopped runtime never finishes: none of its handlers runs
    // again. Waiting for it there (a destructor that stops its writer, run
    // by the pool's last handler while the process exits) would hold the
    // pool's join forever.
    const auto& context = state_->strand.get_inner_executor().context();
    std::unique_lock lock(state_->mutex);
    while (!state_->done.wait_for(lock, std::chrono::milliseconds(20), [&] { return state_->finished.load(); }))
        if (context.stopped()) return;
}

Runtime::Runtime(std::size_t threads) : work_(io_.get_executor()) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    for (auto& t : threads_)
        if (t.joinable()) t.detach();
    threads_.clear();
}

TaskHandle Runtime::spawn(Task<void> task) {
    auto state = std::make_shared<TaskHandle::State>(asio::make_strand(io_));
    auto finish = [state](std::exception_ptr) {
        // An aborted or failed task simply ends; its own code reports what
        // the user needs to see.
        {
            std::lock_guard lock(state->mutex);
            state->finished.store(true);
        }
        state->done.notify_all();
    };
    asio::co_spawn(state->strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), finish));
    return TaskHandle(state);
}

Runtime& runtime() {
    static Runtime rt(std::max(2u, std::thread::hardware_concurrency()));
    return rt;
}

}  // namespace quintavo::async
