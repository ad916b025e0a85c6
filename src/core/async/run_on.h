#pragma once
// run_on: the one hand-over of work to another executor. The awaiting task
// resumes on its own executor with the work's result, or with its exception
// rethrown there. What an abort of the awaiting task does depends on the
// work:
// - a plain callable (blocking work: a file, SQLite, a desktop call) is not
//   abortable mid-call: no cancellation handler is installed, and an abort
//   takes effect at the task's next await point, after the work is done;
// - a Task is abortable: the caller's abort is forwarded to it, and the
//   caller resumes only once the task has ended, never while it still runs.
//
// Not a bare co_spawn onto the other executor: Asio 1.81's co_spawn forwards
// a cancellation to the spawned coroutine through a raw pointer to its
// signal kept in the posted hand-over, which dangles once that coroutine has
// finished, so aborting the awaiting task at the wrong moment crashes. The
// callable's hand-over has no cancellation at all; the task's goes through a
// signal that both sides hold (AbortLink).

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/task.h"

namespace quintavo::async {

namespace detail {

template <class R>
struct CompletionOf {
    using type = void(std::exception_ptr, R);
};
template <>
struct CompletionOf<void> {
    using type = void(std::exception_ptr);
};

template <class W>
struct HandedOver {
    static constexpr bool is_task = false;
    using result = std::invoke_result_t<W&>;
};
template <class T>
struct HandedOver<Task<T>> {
    static constexpr bool is_task = true;
    using result = T;
};

// What the caller's abort and the task on the other executor share; held by
// both sides, so neither reaches a signal the other has freed.
template <class Executor>
struct AbortLink {
    explicit AbortLink(Executor e) : executor(std::move(e)) {}
    Executor executor;
    asio::cancellation_signal signal;  // touched on `executor` only
    bool ended = false;                // likewise
};

// The task on `executor` (a strand: the link's members are touched there
// only), the caller's abort forwarded to it.
template <class Executor, class T>
struct SpawnAbortable {
    Executor executor;

    template <class Handler>
    void operator()(Handler handler, Task<T> task) const {
        auto link = std::make_shared<AbortLink<Executor>>(executor);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([link](asio::cancellation_type type) {
                asio::post(link->executor, [link, type] {
                    if (!link->ended) link->signal.emit(type);
                });
            });
        auto finish = [link, handler = std::move(handler)](std::exception_ptr error, auto... value) mutable {
            link->ended = true;
            auto resume_on = asio::get_associated_executor(handler);
            asio::dispatch(resume_on, [handler = std::move(handler), error, value...]() mutable {
                std::move(handler)(error, std::move(value)...);
            });
        };
        asio::co_spawn(link->executor, std::move(task),
                       asio::bind_cancellation_slot(link->signal.slot(), std::move(finish)));
    }
};

// The callable run on `executor`, no cancellation handler installed.
template <class Executor, class F>
struct PostCallable {
    using R = std::invoke_result_t<F&>;
    Executor executor;

    template <class Handler>
    void operator()(Handler handler, F work) const {
        asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
            const auto resume_on = asio::get_associated_executor(handler);
            std::exception_ptr error;
            if constexpr (std::is_void_v<R>) {
                try {
                    work();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(resume_on, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            } else {
                R result{};
                try {
                    result = work();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(resume_on, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            }
        });
    }
};

}  // namespace detail

// The result of `work`: a Task's value, or what the callable returns.
template <class W>
using HandedOverResult = typename detail::HandedOver<W>::result;

// Runs `work` (a callable, or a Task) on `executor` and resumes the awaiting
// task with its result on the awaiting task's own executor. A Task should be
// given a strand of its own (it is aborted there).
template <class Executor, class W>
Task<HandedOverResult<W>> run_on(Executor executor, W work) {
    using R = HandedOverResult<W>;
    using Signature = typename detail::CompletionOf<R>::type;
    // The initiations are named, not made inside the co_await's arguments:
    // g++ 12 destroys such temporaries twice, and these hold the executor.
    if constexpr (detail::HandedOver<W>::is_task) {
        detail::SpawnAbortable<Executor, R> initiation{std::move(executor)};
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
            std::move(initiation), asio::use_awaitable, std::move(work));
    } else {
        detail::PostCallable<Executor, W> initiation{std::move(executor)};
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
            std::move(initiation), asio::use_awaitable, std::move(work));
    }
}

}  // namespace quintavo::async
