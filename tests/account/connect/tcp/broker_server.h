#pragma once
// A scripted broker server on loopback that speaks the binary TCP protocol
// through the program's own codec. It answers a login as told (LoginAck,
// Error 401 or silence), answers Ping with Pong, records every frame it
// receives, sends whatever a test asks (messages, raw bytes such as bad
// lengths or half frames) to the latest connection, can drop connections,
// and can be stopped and started again on the same port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/connect/tcp/binary_message.h"

namespace quintavo::testing {

enum class LoginReply { Accept, Refuse, Silent };

struct ReceivedFrame {
    std::size_t connection = 0;  // 1 for the first accepted connection
    connect::BinaryMessage message;
    std::chrono::steady_clock::time_point at;
};

class BrokerServer {
public:
    BrokerServer();
    ~BrokerServer();
    BrokerServer(const BrokerServer&) = delete;
    BrokerServer& operator=(const BrokerServer&) = delete;

    // Listens on 127.0.0.1: a free port the first time, the same port after
    // a stop.
    void start();
    // Closes the listener and every connection.
    void stop();

    [[nodiscard]] std::string address() const;
    [[nodiscard]] std::uint16_t port() const;

    void set_login_reply(LoginReply reply);
    void set_answer_pings(bool answer);

    // To the latest connection.
    void send(const connect::BinaryMessage& message);
    void send_raw(connect::Bytes bytes);
    // Closes the latest connection (after what was sent before).
    void close_connection();
    // Resets the latest connection: the client reads "connection reset".
    void reset_connection();

    [[nodiscard]] std::vector<ReceivedFrame> received() const;
    // The messages of one connection, in arrival order.
    [[nodiscard]] std::vector<connect::BinaryMessage> received_on(std::size_t connection) const;
    [[nodiscard]] std::size_t connections() const;
    // Connections that are open now.
    [[nodiscard]] std::size_t open_connections() const;

    // Waits (bounded) until `done` holds over what was received.
    bool wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Called on the server's thread with each frame as it is decoded.
    void on_frame(std::function<void(const ReceivedFrame&)> observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How many of `frames` hold messages of kind T.
template <class T>
std::size_t count_of(const std::vector<ReceivedFrame>& frames) {
    std::size_t n = 0;
    for (const auto& f : frames) n += std::holds_alternative<T>(f.message) ? 1 : 0;
    return n;
}

}  // namespace quintavo::testing
