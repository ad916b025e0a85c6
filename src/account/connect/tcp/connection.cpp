#include "account/connect/tcp/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "account/connect/tcp/socket_halves.h"
#include "account/connect/websocket/network_lanes.h"
#include "core/async/run_on.h"
#include "core/async/runtime.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

auto with_error(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// An aborted task unwinds without reporting: whoever aborted it reports.
void unwind_if_aborted(const error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

tl::unexpected<std::string> connect_failure(std::string_view cause) {
    return tl::make_unexpected(fmt::format("Failed to connect: {}", cause));
}

// The socket of `address` on a strand of `lane`, trying its resolved
// endpoints in order.
async::Task<tl::expected<std::shared_ptr<Socket>, std::string>> open_socket(const std::string& address,
                                                                            NetworkLane& lane) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) co_return connect_failure("invalid socket address");
    std::string host = address.substr(0, colon);
    // "[::1]:7000": the brackets only delimit the literal.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    auto executor = lane.strand();
    error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host, address.substr(colon + 1), with_error(ec));
    unwind_if_aborted(ec);
    if (ec) co_return connect_failure(ec.message());
    if (endpoints.empty()) co_return connect_failure("could not resolve to any address");

    auto socket = std::make_shared<Socket>(executor);
    co_await asio::async_connect(*socket, endpoints, with_error(ec));
    unwind_if_aborted(ec);
    if (ec) co_return connect_failure(ec.message());
    co_return socket;
}

struct StreamClosed {};
using ReadOutcome = std::variant<BinaryMessage, StreamClosed, std::string>;

// The reader's payload buffer lasts from frame to frame (no allocation per
// frame); one grown past this by a large frame is given back after it.
constexpr std::size_t kKeptPayloadCapacity = 1 << 20;

async::Task<ReadOutcome> read_frame(TcpReadHalf& half, Bytes& payload) {
    std::array<std::uint8_t, kFrameHeaderSize> header{};
    std::size_t filled = 0;
    auto ec = co_await half.read_exact(header, filled);
    unwind_if_aborted(ec);
    if (ec == asio::error::eof) co_return StreamClosed{};
    if (ec) co_return fmt::format("Failed to read frame length: {}", ec.message());

    auto length = frame_length(header);
    if (!length) co_return std::move(length.error());
    payload.resize(*length);
    ec = co_await half.read_exact(payload, filled);
    unwind_if_aborted(ec);
    if (ec) co_return fmt::format("Failed to read frame data: {}", ec == asio::error::eof ? "early eof" : ec.message());

    auto message = decode_binary_message(payload);
    if (payload.capacity() > kKeptPayloadCapacity) Bytes().swap(payload);
    if (!message) co_return fmt::format("Failed to deserialize message: {}", message.error());
    co_return std::move(*message);
}

tl::unexpected<ConnectError> fail(ConnectFailure kind, std::string message) {
    return tl::make_unexpected(ConnectError{kind, std::move(message)});
}

}  // namespace

// ---- socket halves -----------------------------------------------------------

async::Task<error_code> TcpReadHalf::read_exact(std::span<std::uint8_t> out, std::size_t& filled) {
    filled = 0;
    while (filled < out.size()) {
        if (begin_ < end_) {
            const auto n = std::min(end_ - begin_, out.size() - filled);
            std::memcpy(out.data() + filled, buffer_.data() + begin_, n);
            begin_ += n;
            filled += n;
            continue;
        }
        error_code ec;
        // A payload larger than the buffer goes straight into its place.
        if (out.size() - filled >= buffer_.size()) {
            filled += co_await socket_->async_read_some(asio::buffer(out.data() + filled, out.size() - filled),
                                                        with_error(ec));
            if (ec) co_return ec;
            continue;
        }
        begin_ = 0;
        end_ = co_await socket_->async_read_some(asio::buffer(buffer_), with_error(ec));
        if (ec) co_return ec;
    }
    co_return error_code{};
}

TcpWriteHalf::~TcpWriteHalf() {
    error_code ignored;
    socket_->shutdown(Socket::shutdown_send, ignored);
}

async::Task<error_code> TcpWriteHalf::write_batch(std::span<const std::uint8_t> batch, std::size_t frames) {
    // What the socket takes at once is written here and now; only a full
    // send buffer makes the writer wait (and be resumed by the reactor).
    // The socket is switched to non-blocking writes once, not per batch.
    error_code ec;
    std::size_t written = 0;
    if (!non_blocking_) {
        socket_->non_blocking(true, ec);
        non_blocking_ = !ec;
    }
    while (!ec && written < batch.size()) {
        written += socket_->write_some(asio::buffer(batch.data() + written, batch.size() - written), ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (!ec && written < batch.size())
        co_await asio::async_write(*socket_, asio::buffer(batch.data() + written, batch.size() - written),
                                   with_error(ec));
    if (!ec) {
        std::function<void(std::size_t)> observer;
        {
            std::lock_guard lock(on_batch_mutex);
            observer = on_batch;
        }
        if (observer) observer(frames);
    }
    co_return ec;
}

void observe_batches(TcpWriteHalf& half, std::function<void(std::size_t frames)> observer) {
    std::lock_guard lock(half.on_batch_mutex);
    half.on_batch = std::move(observer);
}

// ---- the connect step ----------------------------------------------------------

async::Task<tl::expected<void, ConnectError>> TcpService::connect_and_authenticate(TcpConnectionConfig config,
                                                                                  TcpTimings timings) {
    auto opened = co_await open_socket(config.address, *lane_);
    if (!opened) co_return fail(ConnectFailure::Unreachable, std::move(opened.error()));
    auto socket = std::move(*opened);

    error_code ec;
    socket->set_option(tcp::no_delay(true), ec);
    if (ec) logf("⚠️ Failed to set TCP_NODELAY: {}", ec.message());

    // What an earlier attempt left goes before this one is installed.
    co_await release_connection();
    auto [tx, rx] = async::make_channel<Outbound>();
    auto [ended_tx, ended_rx] = async::make_channel<ReaderEnded>();
    {
        std::lock_guard lock(state_mutex_);
        reader_end_cause_.clear();
        read_half_ = std::make_shared<TcpReadHalf>(socket);
        write_half_ = std::make_shared<TcpWriteHalf>(socket);
        // Replacing the sender closes the previous connection's channel:
        // what was queued there is never written on this connection.
        outbound_tx_ = std::move(tx);
        reader_ended_ = std::move(ended_rx);
    }
    socket.reset();
    auto task = async::OwnedTask::spawn(
        holding(shared_from_this(),
                async::run_on(lane_->strand(),
                              run_connection(std::move(rx), timings.writer_gather_wait, std::move(ended_tx)))));
    {
        std::lock_guard lock(state_mutex_);
        connection_task_ = std::move(task);
    }

    auto logged_in = co_await log_in(config, timings);
    if (!logged_in) {
        // A session the page is told failed must not live on: an answer
        // arriving late would otherwise authenticate it.
        co_await release_connection();
        std::lock_guard lock(state_mutex_);
        is_authenticated_ = false;
        authenticated_account_ = 0;
    }
    co_return logged_in;
}

async::Task<tl::expected<void, ConnectError>> TcpService::log_in(TcpConnectionConfig config, TcpTimings timings) {
    switch (send_to_server(Login{config.account_number, std::move(config.password)})) {
        case SendOutcome::NoSender: co_return fail(ConnectFailure::Unreachable, "Outbound channel not available");
        case SendOutcome::Closed:
            co_return fail(ConnectFailure::Unreachable, fmt::format("Auth send failed: {}", async::kChannelClosed));
        case SendOutcome::Queued: break;
    }

    bool authenticated = false;
    for (int check = 0; check < timings.login_checks && !authenticated; ++check) {
        bool refused = false;
        bool stopped = false;
        bool cut_short = false;
        {
            // A refusal sets both flags under this lock: one reading
            // tells a refusal from a stop.
            std::lock_guard lock(state_mutex_);
            authenticated = is_authenticated_;
            refused = auth_failed_;
            stopped = !should_reconnect_;
            cut_short = reader_ended_ && reader_ended_->try_recv().has_value();
        }
        if (authenticated) break;
        if (refused) co_return fail(ConnectFailure::RefusedCredentials, "Authentication failed - invalid credentials");
        if (stopped) co_return fail(ConnectFailure::Stopped, std::string(kStoppedDuringLogin));
        // A broker that closes its socket on a login (a restart at that
        // moment) has not refused it: the connection is tried again.
        if (cut_short) co_return fail(ConnectFailure::CutShort, "Connection closed by the broker before the login was answered");
        co_await async::sleep_for(timings.login_check_interval);
    }
    if (!authenticated && !is_authenticated())
        co_return fail(ConnectFailure::Unanswered, "Authentication timeout - no response from broker");

    {
        std::lock_guard lock(state_mutex_);
        authenticated_account_ = config.account_number;
    }
    set_shared_flag(true);
    (void)events_.emit("global_connection_status", Json("connected"));
    log_line("⚡ ULTRA TCP: Connected and authenticated successfully!");
    co_return tl::expected<void, ConnectError>{};
}

async::Task<void> TcpService::release_connection() {
    async::OwnedTask task;
    {
        std::lock_guard lock(state_mutex_);
        task = std::exchange(connection_task_, async::OwnedTask());
    }
    co_await task.abort_and_join();
    std::shared_ptr<TcpReadHalf> read_half;
    std::shared_ptr<TcpWriteHalf> write_half;
    {
        std::lock_guard lock(state_mutex_);
        read_half.swap(read_half_);
        write_half.swap(write_half_);
    }
    // Released here, outside the lock: the write half shuts the socket down.
}

// ---- the connection task -------------------------------------------------------

// The reader and the writer of one socket run in one task, so on one strand:
// Asio allows no socket object on two. The task runs on the broker's I/O
// thread, where the socket is too: the writer's timer and its resumption,
// the write and the reads stay on one thread.
async::Task<void> TcpService::run_connection(async::Receiver<Outbound> outbound, async::Duration gather_wait,
                                             async::Sender<ReaderEnded> reader_ended) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (read_frames(std::move(reader_ended)) && write_batches(std::move(outbound), gather_wait));
}

namespace {

// A timer resumes its task some tens of microseconds after it expired, and
// a few hundred under load (the benchmark measures it), which the window
// would add to every lone message: the last 100 microseconds of a window
// are spent looking at the queue instead. That happens on the broker's own
// I/O thread and holds up only this connection's reads; with the default
// window it is the whole window, a longer one sleeps until its last stretch
// or until the batch is full.
class WindowTimer {
public:
    explicit WindowTimer(const asio::any_io_executor& executor) : timer_(executor) {}

    // Waits until `end`, or until `room` messages are queued or the channel
    // has ended: true then, the batch is complete and goes at once. A message
    // queued in the last stretch ends the wait early and is handed back in
    // `arrived`.
    async::Task<bool> wait_until(Instant end, std::size_t room, async::Receiver<Outbound>& outbound,
                                 std::optional<Outbound>& arrived) {
        const Instant wake_at = end - kPolledStretch;
        if (std::chrono::steady_clock::now() < wake_at) {
            if (co_await outbound.wait_queued(room, wake_at, timer_)) co_return true;
        }
        while (std::chrono::steady_clock::now() < end) {
            if ((arrived = outbound.try_recv())) co_return false;
            for (int i = 0; i < 64; ++i) pause();
        }
        co_return false;
    }

private:
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    static constexpr std::chrono::steady_clock::duration kPolledStretch = std::chrono::microseconds(100);
    asio::steady_timer timer_;
};

}  // namespace

// A batch ends at 50 frames or once `gather_wait` has passed since the last
// message was put with no further one. Messages already queued are taken
// at once; an empty queue is looked at again when the window of the last
// message ends, or as soon as enough are queued to fill the batch: the time
// the hand-over to this task took counts against the window instead of
// adding to it.
async::Task<void> TcpService::write_batches(async::Receiver<Outbound> outbound, async::Duration gather_wait) {
    Bytes batch;
    batch.reserve(65'536);
    WindowTimer window(co_await asio::this_coro::executor);
    std::optional<Outbound> arrived;
    for (;;) {
        batch.clear();
        // An idle connection sleeps here rather than polling.
        auto first = co_await outbound.recv();
        if (!first) break;  // closed and drained, nothing gathered
        append_frame(batch, first->message);
        std::size_t count = 1;
        Instant last_put = first->put_at;
        std::uint64_t last_order = first->order_seq;
        for (bool complete = false;;) {
            while (count < kMaxBatchFrames) {
                auto more = arrived ? std::exchange(arrived, std::nullopt) : outbound.try_recv();
                if (!more) break;
                append_frame(batch, more->message);
                last_put = more->put_at;
                last_order = std::max(last_order, more->order_seq);
                ++count;
            }
            const auto window_end = last_put + gather_wait;
            if (complete || count >= kMaxBatchFrames || std::chrono::steady_clock::now() >= window_end) break;
            // Whatever came meanwhile joins the batch and opens a new window.
            complete = co_await window.wait_until(window_end, kMaxBatchFrames - count, outbound, arrived);
        }

        std::shared_ptr<TcpWriteHalf> half;
        {
            std::lock_guard lock(state_mutex_);
            half = write_half_;
            // From here the batch's orders may reach the broker: a session
            // that ends now tells them as not confirmed, not as unsent.
            if (half && last_order != 0) order_fates_.taken(last_order);
        }
        if (!half) {
            log_line("❌ ULTRA TCP Writer: No stream available");
            break;
        }
        const auto ec = co_await half->write_batch(batch, count);
        unwind_if_aborted(ec);
        if (ec) {
            logf("❌ ULTRA TCP Writer error: {}", ec.message());
            break;
        }
    }
    // From here on every send fails with "channel closed".
    outbound.close();
    log_line("🛑 ULTRA TCP Writer: Task ended");
}

// A close or a reset read here ends the session at once: the monitor is
// told, rather than waiting for a heartbeat to fail on the dead socket.
async::Task<void> TcpService::read_frames(async::Sender<ReaderEnded> reader_ended) {
    Bytes payload;
    for (;;) {
        std::shared_ptr<TcpReadHalf> half;
        {
            std::lock_guard lock(state_mutex_);
            half = read_half_;
        }
        if (!half) break;
        auto outcome = co_await read_frame(*half, payload);
        if (auto* message = std::get_if<BinaryMessage>(&outcome)) {
            note_message(*message);
            handle_message(std::move(*message));
            continue;
        }
        if (std::holds_alternative<StreamClosed>(outcome)) {
            log_line("❌ ULTRA TCP Reader: Connection closed by server");
            std::lock_guard lock(state_mutex_);
            reader_end_cause_ = "Connection closed by server";
            break;
        }
        logf("❌ ULTRA TCP Reader error: {}", std::get<std::string>(outcome));
        {
            std::lock_guard lock(state_mutex_);
            should_reconnect_ = true;
            reader_end_cause_ = std::get<std::string>(outcome);
        }
        notify_retry();
        break;
    }
    log_line("🛑 ULTRA TCP Reader: Task ended");
    (void)reader_ended.send(ReaderEnded{});
}

}  // namespace quintavo::connect
