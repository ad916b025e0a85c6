#pragma once
// Blocking work of the tasks (file access, SQLite, desktop calls) runs on
// threads of its own, so a slow disk, a save waiting for its file's lock or a
// write waiting out a busy database never holds up the runtime's workers.
//
// Not co_spawn onto the other executor: Asio 1.81's co_spawn forwards a
// cancellation to the spawned coroutine through a raw pointer that dangles
// once that coroutine has finished, so aborting the awaiting task at the
// wrong moment crashes. This hand-over installs no cancellation handler; an
// abort takes effect at the task's next await point, after the work is done.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/task.h"

namespace quintavo::async {

template <class R>
struct CompletionOf {
    using type = void(std::exception_ptr, R);
};
template <>
struct CompletionOf<void> {
    using type = void(std::exception_ptr);
};

// Runs `fn` on `executor`; the awaiting task resumes on its own executor
// with the result (an exception thrown by `fn` is rethrown there).
template <class Executor, class F>
async::Task<std::invoke_result_t<F&>> run_on(Executor executor, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    using Signature = typename CompletionOf<R>::type;
    auto initiation = [executor](auto handler, F work) {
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
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        std::move(initiation), asio::use_awaitable, std::move(fn));
}

// The pool of blocking work.
boost::asio::thread_pool& blocking_pool();

template <class F>
async::Task<std::invoke_result_t<F&>> run_blocking(F fn) {
    return run_on(blocking_pool().get_executor(), std::move(fn));
}

}  // namespace quintavo::async
