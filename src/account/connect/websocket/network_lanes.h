#pragma once
// The I/O threads of the connections: each lane is one io_context run by one
// thread. On the runtime's pool every completion of a socket operation is
// handed to whichever worker the io_context wakes, a futex wake and a thread
// switch for each frame; on a context of one thread a read's completion and
// the read loop's next step stay on the thread that is already running. The
// WebSocket connections share one lane; the broker's TCP connection has its
// own, so that its writer's gathering window and its order frames never wait
// behind a burst of market frames. Each task runs on a strand of its own
// there, handed over with async::run_on (abortable).

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace quintavo::connect {

// One I/O thread, started when made. A service made on a lane holds it, so
// the lane's context outlives the sockets opened on it.
class NetworkLane {
public:
    NetworkLane();
    ~NetworkLane();
    NetworkLane(const NetworkLane&) = delete;
    NetworkLane& operator=(const NetworkLane&) = delete;

    // A new strand of the lane's thread.
    [[nodiscard]] boost::asio::any_io_executor strand();

    // Ends the thread and joins it; handlers not yet run stay unrun. Called
    // once the services on the lane have stopped, never from the lane itself;
    // later calls do nothing.
    void stop();

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

// The program's two lanes, made at start-up and stopped by the orderly exit
// after the services on them.
class NetworkLanes {
public:
    NetworkLanes();

    [[nodiscard]] const std::shared_ptr<NetworkLane>& websocket() const { return websocket_; }
    [[nodiscard]] const std::shared_ptr<NetworkLane>& broker() const { return broker_; }

    // Stops the broker's lane, then the WebSocket connections'.
    void stop();

private:
    std::shared_ptr<NetworkLane> websocket_;
    std::shared_ptr<NetworkLane> broker_;
};

}  // namespace quintavo::connect
