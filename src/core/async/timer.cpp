#include "core/async/timer.h"

#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quintavo::async {

Task<void> sleep_for(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<std::exception_ptr> capture(Task<void> task) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return error;
}

Task<bool> with_timeout(Duration limit, Task<void> task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The winner cancels the other and waits for it to end.
    auto first = co_await (capture(std::move(task)) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return false;
    if (auto error = std::get<0>(first)) std::rethrow_exception(error);
    co_return true;
}

}  // namespace quintavo::async
