#include "account/connect/tcp/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "account/connect/tcp/inbound.h"
#include "account/connect/tcp/socket_halves.h"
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

// The socket of `address`, trying its resolved endpoints in order.
async::Task<tl::expected<std::shared_ptr<Socket>, std::string>> open_socket(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) co_return connect_failure("invalid socket address");
    std::string host = address.substr(0, colon);
    // "[::1]:7000": the brackets only delimit the literal.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    auto executor = async::runtime().executor();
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

async::Task<ReadOutcome> read_frame(TcpReadHalf& half) {
    std::array<std::uint8_t, kFrameHeaderSize> header{};
    std::size_t filled = 0;
    auto ec = co_await half.read_exact(header, filled);
    unwind_if_aborted(ec);
    if (ec == asio::error::eof) co_return StreamClosed{};
    if (ec) co_return fmt::format("Failed to read frame length: {}", ec.message());

    auto length = frame_length(header);
    if (!length) co_return std::move(length.error());
    Bytes payload(*length);
    ec = co_await half.read_exact(payload, filled);
    unwind_if_aborted(ec);
    if (ec) co_return fmt::format("Failed to read frame data: {}", ec == asio::error::eof ? "early eof" : ec.message());

    auto message = decode_binary_message(payload);
    if (!message) co_return fmt::format("Failed to deserialize message: {}", message.error());
    co_return std::move(*message);
}

bool is_login_refusal(const Error& error) {
    return error.code == 401 || error.message.find("Authentication") != std::string::npos ||
           error.message.find("Invalid credentials") != std::string::npos;
}

// What the reader itself records, in stream order, before the message is
// handled.
void note_message(const TcpService& service, const BinaryMessage& message) {
    service.last_message_at->set(std::chrono::steady_clock::now());
    if (std::holds_alternative<LoginAck>(message)) {
        service.is_authenticated->store(true);
    } else if (const auto* error = std::get_if<Error>(&message)) {
        logf("❌ ULTRA TCP Error: Code {}, Message: {}", error->code, error->message);
        if (!is_login_refusal(*error)) return;
        log_line("🔒 ULTRA TCP: Authentication failed, setting auth_failed flag");
        auto failed = service.auth_failed->lock();
        *failed = true;
        service.should_reconnect->set(false);
    }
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
    error_code ec;
    co_await asio::async_write(*socket_, asio::buffer(batch.data(), batch.size()), with_error(ec));
    if (!ec && on_batch) on_batch(frames);
    co_return ec;
}

void observe_batches(TcpWriteHalf& half, std::function<void(std::size_t frames)> observer) {
    half.on_batch = std::move(observer);
}

// ---- the connect step ----------------------------------------------------------

async::Task<tl::expected<void, std::string>> tcp_connect_and_authenticate(TcpService service, std::string address,
                                                                         std::uint64_t account_number,
                                                                         std::string password, TcpTimings timings) {
    auto opened = co_await open_socket(address);
    if (!opened) co_return tl::make_unexpected(std::move(opened.error()));
    auto socket = std::move(*opened);

    error_code ec;
    socket->set_option(tcp::no_delay(true), ec);
    if (ec) logf("⚠️ Failed to set TCP_NODELAY: {}", ec.message());

    *co_await service.reader->lock() = std::make_shared<TcpReadHalf>(socket);
    *co_await service.writer->lock() = std::make_shared<TcpWriteHalf>(socket);
    socket.reset();

    auto [tx, rx] = async::make_channel<BinaryMessage>();
    // Replacing the sender closes the previous connection's channel: what
    // was queued there is never written on this connection.
    *co_await service.outbound_tx->lock() = std::move(tx);
    service.writer_task->set(
        async::runtime().spawn(tcp_writer_task(std::move(rx), service.writer, timings.writer_gather_wait)));
    service.reader_task->set(async::runtime().spawn(tcp_reader_task(service)));

    BinaryMessage login = Login{account_number, std::move(password)};
    const auto sent = co_await service.send_to_server(std::move(login));
    switch (sent) {
        case SendOutcome::NoSender: co_return tl::make_unexpected(std::string("Outbound channel not available"));
        case SendOutcome::Closed:
            co_return tl::make_unexpected(fmt::format("Auth send failed: {}", async::kChannelClosed));
        case SendOutcome::Queued: break;
    }

    bool authenticated = false;
    for (int check = 0; check < timings.login_checks && !authenticated; ++check) {
        if (service.is_authenticated->load()) {
            authenticated = true;
            break;
        }
        if (service.auth_failed->get())
            co_return tl::make_unexpected(std::string("Authentication failed - invalid credentials"));
        // A refusal clears the reconnect flag after setting auth_failed, so
        // read auth_failed again before taking this for a stop.
        if (!service.should_reconnect->get()) {
            if (service.auth_failed->get())
                co_return tl::make_unexpected(std::string("Authentication failed - invalid credentials"));
            co_return tl::make_unexpected(std::string(kStoppedDuringLogin));
        }
        co_await async::sleep_for(timings.login_check_interval);
    }
    if (!authenticated && !service.is_authenticated->load())
        co_return tl::make_unexpected(std::string("Authentication timeout - no response from broker"));

    service.authenticated_account->store(account_number);
    if (auto flag = service.connection_status_ref->get()) flag->set(true);
    {
        auto handle = service.app_handle->lock();
        if (*handle) (void)(*handle)->emit("global_connection_status", Json("connected"));
    }
    log_line("⚡ ULTRA TCP: Connected and authenticated successfully!");
    co_return tl::expected<void, std::string>{};
}

// ---- writer --------------------------------------------------------------------

async::Task<void> tcp_writer_task(async::Receiver<BinaryMessage> outbound,
                                  Shared<async::Mutex<std::shared_ptr<TcpWriteHalf>>> writer,
                                  async::Duration gather_wait) {
    Bytes batch;
    batch.reserve(65'536);
    for (;;) {
        batch.clear();
        std::size_t count = 0;
        bool closed = false;
        auto gather = [&](std::vector<BinaryMessage>& messages) {
            for (const auto& message : messages) append_frame(batch, message);
            count += messages.size();
        };
        // An idle connection sleeps here rather than polling.
        auto first = co_await outbound.recv_many(kMaxBatchFrames);
        if (first.empty()) closed = true;
        gather(first);
        while (!closed && count < kMaxBatchFrames) {
            auto more = co_await async::with_timeout(gather_wait, outbound.recv_many(kMaxBatchFrames - count));
            if (!more) break;
            if (more->empty()) closed = true;
            gather(*more);
        }
        if (count == 0) break;

        {
            auto slot = co_await writer->lock();
            if (!*slot) {
                log_line("❌ ULTRA TCP Writer: No stream available");
                break;
            }
            auto half = *slot;
            const auto ec = co_await half->write_batch(batch, count);
            unwind_if_aborted(ec);
            if (ec) {
                logf("❌ ULTRA TCP Writer error: {}", ec.message());
                break;
            }
        }
        if (closed) break;
    }
    // From here on every send fails with "channel closed".
    outbound.close();
    log_line("🛑 ULTRA TCP Writer: Task ended");
}

// ---- reader --------------------------------------------------------------------

async::Task<void> tcp_reader_task(TcpService service) {
    const auto members = TcpInboundMembers::of(service);
    for (;;) {
        ReadOutcome outcome;
        {
            // Held for exactly one frame: the clean-up aborts this task
            // before it takes the slot.
            auto slot = co_await service.reader->lock();
            if (!*slot) break;
            auto half = *slot;
            outcome = co_await read_frame(*half);
        }
        if (auto* message = std::get_if<BinaryMessage>(&outcome)) {
            note_message(service, *message);
            handle_tcp_message(std::move(*message), members);
            continue;
        }
        if (std::holds_alternative<StreamClosed>(outcome)) {
            log_line("❌ ULTRA TCP Reader: Connection closed by server");
            break;
        }
        logf("❌ ULTRA TCP Reader error: {}", std::get<std::string>(outcome));
        service.should_reconnect->set(true);
        co_await service.notify_retry();
        break;
    }
    log_line("🛑 ULTRA TCP Reader: Task ended");
}

}  // namespace quintavo::connect
