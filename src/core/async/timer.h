#pragma once
// Waiting for time to pass inside a task, and bounding how long an operation
// may take. Both end early with operation_aborted when the task is aborted.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async/task.h"

namespace quintavo::async {

using Duration = std::chrono::steady_clock::duration;

// Suspends the task for `duration` (on the monotonic clock).
Task<void> sleep_for(Duration duration);

// Runs `task` for at most `limit`: true when it finished in time, false when
// the limit struck first; the task is then cancelled at its current await
// point and has ended when this returns. An error of the task is rethrown.
Task<bool> with_timeout(Duration limit, Task<void> task);

// Ends normally however `task` ends, giving its error if it threw: in a race
// of operations the first to succeed wins, so a failing task must not count
// as still running.
Task<std::exception_ptr> capture(Task<void> task);

namespace detail {
template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}
}  // namespace detail

// The task's result, or empty when `limit` struck first (as above).
template <class T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Duration limit, Task<T> task) {
    std::optional<T> result;
    if (!co_await with_timeout(limit, detail::store_result(std::move(task), result))) co_return std::nullopt;
    co_return result;
}

}  // namespace quintavo::async
