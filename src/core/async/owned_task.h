#pragma once
// A spawned task whose end can be awaited: what a service keeps of each task
// it starts, so that stopping the service aborts the task and waits until
// its coroutine has unwound and released what it held.

#include <memory>
#include <mutex>
#include <utility>

#include "core/async/detail/wait_queue.h"
#include "core/async/runtime.h"

namespace quintavo::async {

namespace detail {

// Opens once, for every waiter, when the task's frame is gone.
class TaskEnd final : public WaitQueue {
public:
    void mark_ended() {
        std::unique_lock lock(mutex_);
        ended_ = true;
        admit_and_unlock(lock);
    }
    [[nodiscard]] bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

protected:
    bool take(int) override { return ended_; }
    void give_back(int) override {}

private:
    bool ended_ = false;  // guarded by mutex_
};

// Marks the end when the frame holding it is destroyed: after a return, a
// failure or an abort, and also when the runtime drops a task never run.
class EndMark {
public:
    explicit EndMark(std::shared_ptr<TaskEnd> end) : end_(std::move(end)) {}
    EndMark(EndMark&& other) noexcept : end_(std::move(other.end_)) {}
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;
    EndMark& operator=(EndMark&&) = delete;
    ~EndMark() {
        if (end_) end_->mark_ended();
    }

private:
    std::shared_ptr<TaskEnd> end_;
};

inline Task<void> run_marked(Task<void> task, EndMark mark) {
    (void)mark;
    co_await std::move(task);
}

}  // namespace detail

class OwnedTask {
public:
    OwnedTask() = default;

    // Starts `task` on the process-wide runtime.
    [[nodiscard]] static OwnedTask spawn(Task<void> task) {
        OwnedTask owned;
        owned.end_ = std::make_shared<detail::TaskEnd>();
        owned.handle_ = runtime().spawn(detail::run_marked(std::move(task), detail::EndMark(owned.end_)));
        return owned;
    }

    // Asks the task to end at its next await point; any thread, any time.
    void abort() const { handle_.abort(); }

    // True once the task has ended, and for a default-made one.
    [[nodiscard]] bool is_finished() const { return !end_ || end_->ended(); }

    // Completes once the task has ended (at once when it has); any number
    // of waiters.
    // The wait holds the end itself, not this handle.
    [[nodiscard]] Task<void> ended() const { return wait_for(end_); }

    // abort() then ended().
    [[nodiscard]] Task<void> abort_and_join() const {
        abort();
        return wait_for(end_);
    }

private:
    static Task<void> wait_for(std::shared_ptr<detail::TaskEnd> end) {
        if (end) co_await end->wait(0);
    }

    TaskHandle handle_;
    std::shared_ptr<detail::TaskEnd> end_;
};

}  // namespace quintavo::async
