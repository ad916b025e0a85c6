#include "account/connect/websocket/network_lanes.h"

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quintavo::connect {

namespace asio = boost::asio;

struct NetworkLane::Thread {
    // Concurrency hint 1: posts made on the thread itself go to its own
    // queue instead of waking another thread.
    Thread() : io(1), work(io.get_executor()), runner([this] { io.run(); }) {}

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread runner;
    std::once_flag stopped;
};

NetworkLane::NetworkLane() : thread_(std::make_unique<Thread>()) {}

NetworkLane::~NetworkLane() { stop(); }

asio::any_io_executor NetworkLane::strand() { return asio::make_strand(thread_->io); }

void NetworkLane::stop() {
    std::call_once(thread_->stopped, [this] {
        thread_->work.reset();
        thread_->io.stop();
        if (thread_->runner.joinable()) thread_->runner.join();
    });
}

NetworkLanes::NetworkLanes()
    : websocket_(std::make_shared<NetworkLane>()), broker_(std::make_shared<NetworkLane>()) {}

void NetworkLanes::stop() {
    broker_->stop();
    websocket_->stop();
}

}  // namespace quintavo::connect
