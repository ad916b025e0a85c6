#pragma once
// A scripted broker server on loopback that speaks the binary TCP protocol
// through the program's own codec. It answers a login as told (LoginAck, at
// once or late, Error 401, silence, or a closed socket), answers Ping with
// Pong, records every frame it receives, sends whatever a test asks
// (messages, raw bytes such as bad lengths or half frames) to the latest
// connection, can drop connections, and can be stopped and started again
// on the same port. With a book (keep_book) it is a broker: it sends each
// login its account's snapshot, applies and answers every order message,
// and can drop a connection at an order, stop reading (frozen), and send
// its frames split, merged or with the lists repeated.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/connect/tcp/binary_message.h"
#include "broker_book.h"

namespace quintavo::testing {

// Close: the socket is closed right after the login is read.
enum class LoginReply { Accept, Refuse, Silent, Close };

// Where the connection is dropped at the next order message: Unread, the
// message is read and thrown away; Unanswered, applied and not answered;
// Answered, applied and answered; AfterHeartbeat, applied and its lists
// sent but its answer withheld (so are the answers of the orders after it),
// and the connection dropped right after the next heartbeat's answer.
enum class OrderDrop { None, Unread, Unanswered, Answered, AfterHeartbeat };

// How the broker writes what it sends: a write per frame, each frame in
// pieces written apart, or all frames of one answer in one write.
enum class Delivery { Whole, Split, Merged };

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
    // An accepted login is acknowledged this late.
    void set_login_delay(std::chrono::milliseconds delay);
    void set_answer_pings(bool answer);

    // ---- the broker's book -------------------------------------------------
    void keep_book(bool keep);
    // Runs `change` on the book under the server's lock; the frames it
    // returns go to the latest connection as the broker's own.
    void with_book(const std::function<std::vector<connect::BinaryMessage>(BrokerBook&)>& change);
    // A copy of the book as it is now.
    [[nodiscard]] BrokerBook book() const;
    void drop_at_next_order(OrderDrop drop);
    // A frozen broker reads nothing until it thaws.
    void set_frozen(bool frozen);
    void set_delivery(Delivery delivery);
    // The lists of every answer are sent twice.
    void set_repeat_lists(bool repeat);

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
