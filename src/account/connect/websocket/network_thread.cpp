/*
 * Hands out strands on two single-threaded io_contexts, one for the broker lane and one for the
 * WebSocket lane, each built the first time its lane is asked for. Every call makes a new strand,
 * so callers on one lane share a thread but not a strand's ordering.
 */
#include "account/connect/websocket/network_thread.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quintavo::connect {
namespace {

namespace asio = boost::asio;

class NetworkThread {
public:
    // Concurrency hint 1: posts made on the thread itself go to its own
    // queue instead of waking another thread.
    NetworkThread() : io_(1), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

    ~NetworkThread() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    asio::io_context& io() { return io_; }

private:
    // Declaration order is start order: the context and its work guard must exist before the
    // thread enters run(), which returns at once when there is no work.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace

asio::any_io_executor network_strand(NetworkLane lane) {
    if (lane == NetworkLane::Broker) {
        static NetworkThread broker;
        return asio::make_strand(broker.io());
    }
    static NetworkThread websocket;
    return asio::make_strand(websocket.io());
}

}  // namespace quintavo::connect
