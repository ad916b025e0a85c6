#pragma once
// The coroutine type of every asynchronous operation in the program. Kept
// apart from the runtime so that a header declaring coroutines needs only
// Asio's awaitable, not the io_context.

#include <boost/asio/awaitable.hpp>

namespace quintavo::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace quintavo::async
