/*
 * Runs a loopback TCP server on a background thread and lets a test steer and inspect it from its
 * own thread. Setters and readouts just take the mutex, while work on sockets or the acceptor is
 * posted to the server's thread and waited for. There, accept_loop starts one serve coroutine per
 * connection, which reads a frame, records it, shows it to the observer and hands it to answer;
 * replies go out through deliver or write. The port is 0 until the first start, so start comes
 * before address is of use. Destruction stops the sockets first, then the thread, and then frees
 * the state both shared.
 */
#include "broker_server.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quintavo::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace connect;

// The serve coroutine, the open list and a pending acknowledge each hold this through a
// shared_ptr, so it outlives its removal from the list until the last of them lets go.
struct Connection {
    explicit Connection(asio::io_context& io, std::size_t id) : socket(io), id(id) {}
    tcp::socket socket;
    // Counts from 1 in the order of acceptance; it is the number a test sees as
    // ReceivedFrame::connection.
    std::size_t id;
    // While empty, orders on this connection get no answer and book changes are not sent to it.
    std::optional<std::uint64_t> account;  // once its login is acknowledged
    bool withholding = false;              // answers no order; dropped after its next Pong
};

// The four kinds that go to the book in answer and that use up a pending OrderDrop.
bool is_order(const BinaryMessage& m) {
    return std::holds_alternative<TcpPlaceOrder>(m) || std::holds_alternative<TcpCancelOrder>(m) ||
           std::holds_alternative<TcpClosePosition>(m) || std::holds_alternative<TcpModifyOrder>(m);
}

// The kinds that deliver sends twice when lists are repeated.
bool is_list(const BinaryMessage& m) {
    return std::holds_alternative<PositionBroadcast>(m) || std::holds_alternative<PendingOrdersBroadcast>(m) ||
           std::holds_alternative<AccountBalanceBroadcast>(m);
}

struct BrokerServer::Impl {
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending, as between construction and start or
    // after a stop. Without it the thread would end and the next run_here would wait forever.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;

    // Touched on the server's thread only.
    std::shared_ptr<tcp::acceptor> acceptor;
    // In order of acceptance, so the last one is the latest. Changed under the mutex as well,
    // because open_connections reads the size from other threads.
    std::vector<std::shared_ptr<Connection>> open;

    // Guards the fields below and the open list. It is not recursive: code that holds it must not
    // call deliver or a public method that locks it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ReceivedFrame> frames;
    // Connections ever accepted. Closing or stopping does not lower it, so ids go on counting
    // after a restart.
    std::size_t accepted = 0;
    // Zero makes the first bind take a free port; start then stores the real one, which a later
    // start binds again.
    std::uint16_t port = 0;
    LoginReply login = LoginReply::Accept;
    std::chrono::milliseconds login_delay{0};
    bool answer_pings = true;
    std::function<void(const ReceivedFrame&)> observer;
    std::optional<BrokerBook> book;
    // Good for one order: answer puts it back to None when it takes it.
    OrderDrop order_drop = OrderDrop::None;
    bool frozen = false;
    Delivery delivery = Delivery::Whole;
    bool repeat_lists = false;

    // Posts f to the server's thread and blocks until it has run, which is why f and the promise
    // can be captured by reference. Calling it on the server's thread (from an observer, say), or
    // while holding a mutex that f locks, would deadlock.
    template <class F>
    void run_here(F f) {
        std::promise<void> done;
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Blocks the server's thread until the bytes are handed over. A failure is ignored because the
    // peer may be gone already; the pending read of serve then ends the connection.
    void write(Connection& c, const Bytes& bytes) {
        error_code ignored;
        asio::write(c.socket, asio::buffer(bytes), ignored);
    }

    // The broker's frames as the delivery mode writes them; on the server's
    // thread.
    void deliver(Connection& c, std::vector<BinaryMessage> frames) {
        Delivery how;
        bool repeat;
        {
            // The settings are copied so that the mutex is free during the writes, which can block
            // and, when split, sleep.
            std::lock_guard lock(mutex);
            how = delivery;
            repeat = repeat_lists;
        }
        if (repeat) {
            std::vector<BinaryMessage> doubled;
            // A repeated list directly follows itself: answer, positions, balance becomes answer,
            // positions, positions, balance, balance.
            for (auto& f : frames) {
                doubled.push_back(f);
                if (is_list(f)) doubled.push_back(f);
            }
            frames = std::move(doubled);
        }
        if (how == Delivery::Merged) {
            Bytes all;
            for (const auto& f : frames) {
                auto bytes = encode_frame(f);
                all.insert(all.end(), bytes.begin(), bytes.end());
            }
            write(c, all);
            return;
        }
        for (const auto& f : frames) {
            const auto bytes = encode_frame(f);
            if (how == Delivery::Whole || bytes.size() < 3) {
                write(c, bytes);
                continue;
            }
            // Three pieces, the first inside the length, written apart.
            const std::size_t cuts[] = {0, 2, bytes.size() / 2, bytes.size()};
            // A frame of 20 bytes is cut at 2 and 10 and leaves as pieces of 2, 8 and 10 bytes.
            for (int i = 0; i < 3; ++i) {
                write(c, Bytes(bytes.begin() + static_cast<long>(cuts[i]), bytes.begin() + static_cast<long>(cuts[i + 1])));
                // TCP keeps no write boundaries; the pause makes it likely that the peer reads the
                // pieces apart.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
    }

    // Runs as a coroutine of its own, so a login delay does not keep serve from reading on. The
    // parameters are taken by value because the caller has returned by the time a delayed
    // acknowledgement resumes.
    asio::awaitable<void> acknowledge(std::shared_ptr<Connection> c, std::uint64_t account,
                                      std::chrono::milliseconds delay) {
        if (delay.count() > 0) {
            asio::steady_timer timer(io, delay);
            error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // The connection may have been closed during the delay; the shared_ptr still keeps the
        // object valid.
        if (!c->socket.is_open()) co_return;
        std::vector<BinaryMessage> frames{LoginAck{7, 1700000000000}};
        {
            std::lock_guard lock(mutex);
            // From here on orders are applied and book changes are sent. Nothing suspends between
            // the snapshot and its delivery, so frames of a with_book call that is posted
            // meanwhile follow the snapshot.
            c->account = account;
            if (book)
                for (auto& m : book->snapshot(account)) frames.push_back(std::move(m));
        }
        deliver(*c, std::move(frames));
    }

    // Null when nothing is open. Callers hold the mutex.
    std::shared_ptr<Connection> latest() { return open.empty() ? nullptr : open.back(); }

    // Callers hold the mutex. Erasing a connection that has left the list already does nothing, so
    // close_connection and the end of serve can both call it.
    void forget(const std::shared_ptr<Connection>& c) {
        std::erase(open, c);
        changed.notify_all();
    }

    // False when the connection is to be closed now.
    bool answer(const std::shared_ptr<Connection>& c, const BinaryMessage& message) {
        LoginReply reply;
        bool pings;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex);
            reply = login;
            pings = answer_pings;
            delay = login_delay;
        }
        // A Silent reply matches none of the three cases: the login stays recorded and unanswered,
        // and the connection stays open.
        if (const auto* login_message = std::get_if<Login>(&message)) {
            if (reply == LoginReply::Close) return false;
            if (reply == LoginReply::Accept)
                asio::co_spawn(io, acknowledge(c, login_message->account_number, delay), asio::detached);
            if (reply == LoginReply::Refuse) write(*c, encode_frame(Error{401, "Invalid credentials", 0}));
        } else if (const auto* ping = std::get_if<Ping>(&message)) {
            // Leaves the connection open and also skips the drop that a withholding connection
            // waits for.
            if (!pings) return true;
            write(*c, encode_frame(Pong{ping->timestamp}));
            if (c->withholding) return false;
        } else if (is_order(message)) {
            std::vector<BinaryMessage> frames, elsewhere;
            OrderDrop drop;
            std::shared_ptr<Connection> current;
            {
                std::lock_guard lock(mutex);
                // The drop is used up by this order even if the next line ignores the order.
                drop = std::exchange(order_drop, OrderDrop::None);
                if (!book || !c->account) return true;
                // Leaves before the book is touched, whereas Unanswered below leaves after the
                // order took effect.
                if (drop == OrderDrop::Unread) return false;
                frames = book->apply(*c->account, message);
                // An order read late from a connection since replaced (a
                // broker that was frozen) changes the account's newer session too.
                current = latest();
                // Everything but the answer, which is the old session's: the lists and
                // a position it closed.
                if (current && current != c && current->account == c->account)
                    for (const auto& m : frames)
                        if (!std::holds_alternative<TcpOrderResponse>(m) && !std::holds_alternative<Error>(m))
                            elsewhere.push_back(m);
            }
            // Outside the block above, since deliver takes the mutex itself.
            if (!elsewhere.empty()) deliver(*current, std::move(elsewhere));
            if (drop == OrderDrop::Unanswered) return false;
            // Stays set for the life of the connection, so later orders, whose own drop is None
            // again, lose their answers too. The lists still go out, and the next answered Ping
            // ends the connection.
            if (drop == OrderDrop::AfterHeartbeat) c->withholding = true;
            if (c->withholding)
                std::erase_if(frames, [](const BinaryMessage& m) {
                    return std::holds_alternative<TcpOrderResponse>(m) || std::holds_alternative<Error>(m);
                });
            deliver(*c, std::move(frames));
            if (drop == OrderDrop::Answered) return false;
        }
        return true;
    }

    // Returns at once when not frozen, else looks again every 2 ms, so set_frozen only has to
    // change the flag.
    asio::awaitable<void> thawed() {
        asio::steady_timer timer(io);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (!frozen) co_return;
            }
            timer.expires_after(std::chrono::milliseconds(2));
            error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // One loop per connection. An end of stream, a length the codec rejects, a payload it cannot
    // decode or a false from answer all leave the loop for the same closing steps.
    asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
        for (;;) {
            co_await thawed();
            // A stop or a close can have come while the broker was frozen.
            if (!c->socket.is_open()) break;
            error_code ec;
            std::array<std::uint8_t, 4> header{};
            co_await asio::async_read(c->socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto length = frame_length(header);
            if (!length) break;
            Bytes payload(*length);
            co_await asio::async_read(c->socket, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto message = decode_binary_message(payload);
            if (!message) break;
            ReceivedFrame frame{c->id, *message, std::chrono::steady_clock::now()};
            std::function<void(const ReceivedFrame&)> seen;
            {
                std::lock_guard lock(mutex);
                frames.push_back(frame);
                // Copied so that it is called without the mutex and may use received() or the
                // setters.
                seen = observer;
            }
            changed.notify_all();
            // Comes before answer reads the settings, so a setting the observer changes already
            // applies to this frame.
            if (seen) seen(frame);
            if (!answer(c, *message)) break;
        }
        error_code ignored;
        // May be the second close, after stop or close_connection; the error is ignored for that
        // reason.
        c->socket.close(ignored);
        std::lock_guard lock(mutex);
        forget(c);
    }

    // Holds its own reference to the listener, which stop drops from the member. Closing the
    // listener fails the pending accept, and that ends the loop.
    asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener) {
        for (;;) {
            std::size_t id;
            {
                std::lock_guard lock(mutex);
                id = accepted + 1;
            }
            auto c = std::make_shared<Connection>(io, id);
            error_code ec;
            co_await listener->async_accept(c->socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex);
                // Counted and listed before serve starts, so a recorded frame belongs to a
                // connection that connections() already includes.
                accepted = id;
                open.push_back(c);
            }
            changed.notify_all();
            asio::co_spawn(io, serve(c), asio::detached);
        }
    }
};

// The thread starts in the body, once the state it runs on is complete; it idles until start posts
// work.
BrokerServer::BrokerServer() : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

BrokerServer::~BrokerServer() {
    // Needs the thread still running, since it goes through run_here; the join must then come
    // before the state is freed.
    stop();
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
}

void BrokerServer::start() {
    impl_->run_here([this] {
        auto& i = *impl_;
        // A start while already listening changes nothing.
        if (i.acceptor) return;
        i.acceptor = std::make_shared<tcp::acceptor>(i.io);
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port());
        i.acceptor->open(at.protocol());
        // Lets a restart bind the same port while closed connections of the previous run still
        // linger in the system.
        i.acceptor->set_option(tcp::acceptor::reuse_address(true));
        i.acceptor->bind(at);
        i.acceptor->listen();
        {
            std::lock_guard lock(i.mutex);
            i.port = i.acceptor->local_endpoint().port();
        }
        asio::co_spawn(i.io, i.accept_loop(i.acceptor), asio::detached);
    });
}

void BrokerServer::stop() {
    impl_->run_here([this] {
        auto& i = *impl_;
        error_code ignored;
        if (i.acceptor) i.acceptor->close(ignored);
        i.acceptor.reset();
        std::lock_guard lock(i.mutex);
        // Closing fails the pending reads; each serve then ends by itself and finds its connection
        // already gone from the list.
        for (auto& c : i.open) c->socket.close(ignored);
        i.open.clear();
        i.changed.notify_all();
    });
}

std::uint16_t BrokerServer::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

std::string BrokerServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

void BrokerServer::set_login_reply(LoginReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->login = reply;
}

void BrokerServer::set_login_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->login_delay = delay;
}

// Asking for a book when there is one keeps its contents. Turning it off discards them, so turning
// it on again starts empty.
void BrokerServer::keep_book(bool keep) {
    std::lock_guard lock(impl_->mutex);
    if (keep && !impl_->book) impl_->book.emplace();
    if (!keep) impl_->book.reset();
}

// Makes a book if none is kept. The callback runs with the mutex held, so it must use the book it
// is given and call no method of the server.
void BrokerServer::with_book(const std::function<std::vector<connect::BinaryMessage>(BrokerBook&)>& change) {
    impl_->run_here([&] {
        std::vector<BinaryMessage> frames;
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(impl_->mutex);
            if (!impl_->book) impl_->book.emplace();
            frames = change(*impl_->book);
            c = impl_->latest();
        }
        // Before the login is acknowledged the change is made without being sent; the snapshot
        // that follows the acknowledgement carries it.
        if (c && c->account && !frames.empty()) impl_->deliver(*c, std::move(frames));
    });
}

// Gives an empty book when none is kept.
BrokerBook BrokerServer::book() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->book.value_or(BrokerBook{});
}

void BrokerServer::drop_at_next_order(OrderDrop drop) {
    std::lock_guard lock(impl_->mutex);
    impl_->order_drop = drop;
}

void BrokerServer::set_frozen(bool frozen) {
    std::lock_guard lock(impl_->mutex);
    impl_->frozen = frozen;
}

void BrokerServer::set_delivery(Delivery delivery) {
    std::lock_guard lock(impl_->mutex);
    impl_->delivery = delivery;
}

void BrokerServer::set_repeat_lists(bool repeat) {
    std::lock_guard lock(impl_->mutex);
    impl_->repeat_lists = repeat;
}

void BrokerServer::set_answer_pings(bool answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer_pings = answer;
}

void BrokerServer::send(const BinaryMessage& message) { send_raw(encode_frame(message)); }

// Returns once the bytes are written, so successive sends keep their order. With no open
// connection they are dropped.
void BrokerServer::send_raw(Bytes bytes) {
    impl_->run_here([&] {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(impl_->mutex);
            c = impl_->latest();
        }
        if (c) impl_->write(*c, bytes);
    });
}

void BrokerServer::close_connection() {
    impl_->run_here([this] {
        std::lock_guard lock(impl_->mutex);
        if (auto c = impl_->latest()) {
            error_code ignored;
            c->socket.close(ignored);
            // Removed here rather than when serve ends, so open_connections is already right when
            // the call returns.
            impl_->forget(c);
        }
    });
}

void BrokerServer::reset_connection() {
    impl_->run_here([this] {
        std::lock_guard lock(impl_->mutex);
        if (auto c = impl_->latest()) {
            // A zero linger time makes the close send RST instead of FIN.
            error_code ignored;
            c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
            c->socket.close(ignored);
            impl_->forget(c);
        }
    });
}

std::vector<ReceivedFrame> BrokerServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<BinaryMessage> BrokerServer::received_on(std::size_t connection) const {
    std::vector<BinaryMessage> out;
    for (auto& f : received())
        if (f.connection == connection) out.push_back(f.message);
    return out;
}

std::size_t BrokerServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::size_t BrokerServer::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open.size();
}

// The condition is tested at once and after each notification, with the mutex held, so it must
// look only at the vector passed in: calling received() inside it would deadlock. False means it
// still did not hold at the limit.
bool BrokerServer::wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->frames); });
}

// A call already under way uses its own copy and can finish after this returns.
void BrokerServer::on_frame(std::function<void(const ReceivedFrame&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

}  // namespace quintavo::testing
