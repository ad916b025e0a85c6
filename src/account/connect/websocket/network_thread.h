#pragma once
// The I/O threads of the connections: each one io_context run by one
// thread. On the runtime's pool every completion of a socket operation is
// handed to whichever worker the io_context wakes, a futex wake and a thread
// switch for each frame; on a context of one thread a read's completion
// and the read loop's next step stay on the thread that is already running.
// The WebSocket connections share one; the broker's TCP connection has its
// own, so that its writer's gathering window and its order frames never
// wait behind a burst of market frames. Each task runs on a strand of its
// own there.

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/task.h"

namespace quintavo::connect {

enum class NetworkLane { WebSocket, Broker };

// A new strand of the lane's I/O thread, which is started on first use and
// stopped at the end of the process.
[[nodiscard]] boost::asio::any_io_executor network_strand(NetworkLane lane = NetworkLane::WebSocket);

namespace detail {

// What the caller's abort and the task on the I/O thread share. Asio's own
// forwarding in co_spawn keeps a raw pointer to its signal in the posted
// hand-over, which outlives the signal when the task ends at the moment the
// caller is aborted; this one is held by both sides.
struct AbortLink {
    explicit AbortLink(boost::asio::any_io_executor s) : strand(std::move(s)) {}
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;  // touched on `strand` only
    bool ended = false;                       // likewise
};

template <class T>
struct Completion {
    using type = void(std::exception_ptr, T);
};
template <>
struct Completion<void> {
    using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `task` on a new strand of the lane's I/O thread and resumes the
// caller with its result (or its exception) on the caller's own executor.
// Aborting the caller aborts the task; the caller resumes only once the task
// has ended.
template <class T>
async::Task<T> on_network_thread(async::Task<T> task, NetworkLane lane = NetworkLane::WebSocket) {
    namespace asio = boost::asio;
    using Signature = typename detail::Completion<T>::type;
    auto link = std::make_shared<detail::AbortLink>(network_strand(lane));
    auto initiate = [link, task = std::move(task)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([link](asio::cancellation_type type) {
                asio::post(link->strand, [link, type] {
                    if (!link->ended) link->signal.emit(type);
                });
            });
        auto finish = [link, handler = std::move(handler)](std::exception_ptr error, auto... value) mutable {
            link->ended = true;
            auto executor = asio::get_associated_executor(handler);
            asio::dispatch(executor, [handler = std::move(handler), error, value...]() mutable {
                std::move(handler)(error, std::move(value)...);
            });
        };
        asio::co_spawn(link->strand, std::move(task), asio::bind_cancellation_slot(link->signal.slot(), std::move(finish)));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

}  // namespace quintavo::connect
