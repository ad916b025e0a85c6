#include "account/connect/websocket/websocket_client.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/async/mutex.h"
#include "core/async/run_on.h"

namespace quintavo::connect {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHandshakeBody = 1 << 20;

struct Endpoint {
    bool tls = false;
    bool ip_literal = false;
    std::string host;         // for the resolver and the certificate check
    std::string port;
    std::string host_header;  // host[:port] as the URL gave it
    std::string target;       // path and query
};

tl::expected<Endpoint, std::string> parse_endpoint(std::string_view url, bool websocket_scheme) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return tl::make_unexpected(parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    const auto scheme = u.scheme_id();
    Endpoint ep;
    if (websocket_scheme && (scheme == boost::urls::scheme::ws || scheme == boost::urls::scheme::wss)) {
        ep.tls = scheme == boost::urls::scheme::wss;
    } else if (!websocket_scheme && (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https)) {
        ep.tls = scheme == boost::urls::scheme::https;
    } else {
        return tl::make_unexpected(fmt::format("unsupported URL scheme: {}", std::string_view(u.scheme())));
    }
    if (!u.has_authority() || u.encoded_host().empty()) return tl::make_unexpected(std::string("empty host"));
    ep.host = u.host_address();
    ep.ip_literal = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
    ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.tls ? "443" : "80");
    ep.host_header = std::string(u.encoded_host_and_port());
    ep.target = std::string(u.encoded_path());
    if (ep.target.empty()) ep.target = "/";
    if (u.has_query()) ep.target.append("?").append(u.encoded_query());
    return ep;
}

// The texts the connection loops classify: "timeout", "protocol error" and
// "Connection reset" mean what they say.
std::string describe(const error_code& ec) {
    if (ec == beast::error::timeout) return "timeout: the peer did not answer in time";
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
        return "Connection reset without closing handshake";
    if (ec == websocket::condition::protocol_violation) return "WebSocket protocol error: " + ec.message();
    return ec.message();
}

// An operation that ends with operation_aborted because the task itself is
// being aborted unwinds the task: nothing after it may run.
asio::awaitable<void> unwind_if_aborted(const error_code& ec) {
    if (ec != asio::error::operation_aborted) co_return;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

tl::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) return tl::make_unexpected("cannot load the system certificate authorities: " + ec.message());
    if (const char* extra = std::getenv("QUINTAVO_CA_FILE"); extra && *extra) {
        context->load_verify_file(extra, ec);
        if (ec) return tl::make_unexpected(fmt::format("cannot load QUINTAVO_CA_FILE {}: {}", extra, ec.message()));
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// The one stream type beneath the WebSocket stream and the HTTP exchange:
// TCP, or TLS over TCP, chosen when made. Beast's composed operations are
// generated for each type of stream they run on; behind this they are
// generated once, and only the byte reads and writes of the two layers
// differ, through a type-erased handler.
class ByteStream {
    static constexpr std::size_t kMaxBuffers = 16;

public:
    // The first non-empty buffers of a sequence: a read or write of some
    // bytes may take fewer than offered.
    template <class Buffer>
    struct Buffers {
        using value_type = Buffer;
        using const_iterator = const Buffer*;
        std::array<Buffer, kMaxBuffers> items{};
        std::size_t count = 0;
        const Buffer* begin() const { return items.data(); }
        const Buffer* end() const { return items.data() + count; }
    };
    // A type-erased handler that keeps its executor as the stream's type:
    // any_completion_handler's own executor is a type of its own, into
    // which Asio's operations would convert (and allocate) the handler's
    // executor once per operation.
    template <class Signature>
    class Handler {
    public:
        template <class Typed>
        explicit Handler(Typed&& handler, const asio::any_io_executor& fallback)
            : executor_(asio::get_associated_executor(handler, fallback)),
              handler_(recycled(std::forward<Typed>(handler))) {}

        using executor_type = asio::any_io_executor;
        executor_type get_executor() const noexcept { return executor_; }
        using allocator_type = typename asio::any_completion_handler<Signature>::allocator_type;
        allocator_type get_allocator() const noexcept { return handler_.get_allocator(); }
        using cancellation_slot_type = asio::cancellation_slot;
        cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

        template <class... Args>
        void operator()(Args&&... args) {
            std::move(handler_)(std::forward<Args>(args)...);
        }

    private:
        asio::any_io_executor executor_;
        asio::any_completion_handler<Signature> handler_;
    };
    using IoHandler = Handler<void(error_code, std::size_t)>;
    using TeardownHandler = Handler<void(error_code)>;

    // The transport, with the time limit of its connect, handshake and
    // exchange: once it passes, the socket is closed and the operation under
    // way fails; timed_out() tells it apart.
    class Layer : public std::enable_shared_from_this<Layer> {
    public:
        explicit Layer(const asio::any_io_executor& executor) : deadline_(executor) {}
        virtual ~Layer() = default;
        virtual tcp::socket& socket() = 0;
        virtual void read_some(Buffers<asio::mutable_buffer> buffers, IoHandler handler) = 0;
        virtual void write_some(Buffers<asio::const_buffer> buffers, IoHandler handler) = 0;
        virtual void async_teardown(beast::role_type role, TeardownHandler handler) = 0;
        // After the TCP connect: the TLS handshake with the host's name
        // within `limit`, or nothing.
        virtual asio::awaitable<tl::expected<void, std::string>> secure(const Endpoint& ep,
                                                                        std::chrono::milliseconds limit) = 0;

        void expires_after(std::chrono::milliseconds limit) {
            ++generation_;
            deadline_.expires_after(limit);
            deadline_.async_wait([weak = weak_from_this(), generation = generation_](const error_code& ec) {
                auto self = weak.lock();
                // A wait that ended as a newer limit was set must not close the socket.
                if (ec || !self || self->generation_ != generation) return;
                self->timed_out_ = true;
                error_code ignored;
                self->socket().close(ignored);
            });
        }
        void expires_never() {
            ++generation_;
            deadline_.cancel();
        }
        [[nodiscard]] bool timed_out() const { return timed_out_; }
        [[nodiscard]] asio::any_io_executor executor() { return deadline_.get_executor(); }

    private:
        asio::steady_timer deadline_;
        unsigned generation_ = 0;
        bool timed_out_ = false;
    };

    using executor_type = asio::any_io_executor;

    ByteStream(const asio::any_io_executor& executor, ssl::context* tls);

    executor_type get_executor() const { return executor_; }
    Layer& layer() { return *layer_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Layer* layer, Buffers<asio::mutable_buffer> list) {
                layer->read_some(list, IoHandler(std::move(handler), layer->executor()));
            },
            token, layer_.get(), collect<asio::mutable_buffer>(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Layer* layer, Buffers<asio::const_buffer> list) {
                layer->write_some(list, IoHandler(std::move(handler), layer->executor()));
            },
            token, layer_.get(), collect<asio::const_buffer>(buffers));
    }

    // The WebSocket stream's end of the transport: TLS's close_notify, then
    // TCP's, as Beast does for its own streams.
    template <class Typed>
    friend void async_teardown(beast::role_type role, ByteStream& stream, Typed&& handler) {
        stream.layer_->async_teardown(role, TeardownHandler(std::forward<Typed>(handler), stream.executor_));
    }
    // The WebSocket stream's own handshake time limit closes the socket.
    friend void beast_close_socket(ByteStream& stream) {
        error_code ignored;
        stream.layer_->socket().close(ignored);
    }

private:
    template <class Buffer, class Sequence>
    static Buffers<Buffer> collect(const Sequence& sequence) {
        Buffers<Buffer> list;
        for (auto it = asio::buffer_sequence_begin(sequence), end = asio::buffer_sequence_end(sequence);
             it != end && list.count < kMaxBuffers; ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0) list.items[list.count++] = buffer;
        }
        return list;
    }

    // A type-erased handler is allocated with its handler's allocator. Beast's
    // operations name the standard one, which Asio's own operations take to
    // mean its per-thread recycling: so must this, or every read allocates.
    template <class Typed>
    static auto recycled(Typed&& handler) {
        if constexpr (std::is_same_v<asio::associated_allocator_t<std::decay_t<Typed>>, std::allocator<void>>)
            return asio::bind_allocator(asio::recycling_allocator<void>(), std::forward<Typed>(handler));
        else
            return std::decay_t<Typed>(std::forward<Typed>(handler));
    }

    asio::any_io_executor executor_;
    std::shared_ptr<Layer> layer_;
};

class PlainLayer final : public ByteStream::Layer {
public:
    explicit PlainLayer(const asio::any_io_executor& executor) : Layer(executor), socket_(executor) {}
    tcp::socket& socket() override { return socket_; }
    void read_some(ByteStream::Buffers<asio::mutable_buffer> buffers, ByteStream::IoHandler handler) override {
        socket_.async_read_some(buffers, std::move(handler));
    }
    void write_some(ByteStream::Buffers<asio::const_buffer> buffers, ByteStream::IoHandler handler) override {
        socket_.async_write_some(buffers, std::move(handler));
    }
    void async_teardown(beast::role_type role, ByteStream::TeardownHandler handler) override {
        websocket::async_teardown(role, socket_, std::move(handler));
    }
    asio::awaitable<tl::expected<void, std::string>> secure(const Endpoint&, std::chrono::milliseconds) override {
        co_return tl::expected<void, std::string>{};
    }

private:
    tcp::socket socket_;
};

class TlsLayer final : public ByteStream::Layer {
public:
    TlsLayer(const asio::any_io_executor& executor, ssl::context& context)
        : Layer(executor), stream_(executor, context) {}
    tcp::socket& socket() override { return stream_.next_layer(); }
    void read_some(ByteStream::Buffers<asio::mutable_buffer> buffers, ByteStream::IoHandler handler) override {
        stream_.async_read_some(buffers, std::move(handler));
    }
    // Beast's TLS stream writes a WebSocket frame's header and payload as one record.
    void write_some(ByteStream::Buffers<asio::const_buffer> buffers, ByteStream::IoHandler handler) override {
        stream_.async_write_some(buffers, std::move(handler));
    }
    void async_teardown(beast::role_type role, ByteStream::TeardownHandler handler) override {
        using websocket::async_teardown;
        async_teardown(role, stream_, std::move(handler));
    }
    asio::awaitable<tl::expected<void, std::string>> secure(const Endpoint& ep,
                                                            std::chrono::milliseconds limit) override {
        // Server name indication carries host names only.
        if (!ep.ip_literal && !SSL_set_tlsext_host_name(stream_.native_handle(), ep.host.c_str()))
            co_return tl::make_unexpected(std::string("cannot set the TLS server name"));
        stream_.set_verify_callback(ssl::host_name_verification(ep.host));
        expires_after(limit);
        auto [ec] = co_await stream_.async_handshake(ssl::stream_base::client, kNoThrow);
        co_await unwind_if_aborted(ec);
        if (ec) co_return tl::make_unexpected(describe(timed_out() ? error_code(beast::error::timeout) : ec));
        co_return tl::expected<void, std::string>{};
    }

private:
    beast::ssl_stream<tcp::socket> stream_;
};

ByteStream::ByteStream(const asio::any_io_executor& executor, ssl::context* tls) : executor_(executor) {
    if (tls)
        layer_ = std::make_shared<TlsLayer>(executor, *tls);
    else
        layer_ = std::make_shared<PlainLayer>(executor);
}

// The failure of an operation the time limit ended reads as a time-out.
error_code outcome(ByteStream& stream, const error_code& ec) {
    return ec && stream.layer().timed_out() ? error_code(beast::error::timeout) : ec;
}

// TCP, then TLS where the stream has it, each step bounded in time.
asio::awaitable<tl::expected<void, std::string>> connect(ByteStream& stream, const Endpoint& ep,
                                                         ClientTimeouts timeouts) {
    auto& layer = stream.layer();
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [resolve_error, results] = co_await resolver.async_resolve(ep.host, ep.port, kNoThrow);
    co_await unwind_if_aborted(resolve_error);
    if (resolve_error) co_return tl::make_unexpected(describe(resolve_error));
    layer.expires_after(timeouts.connect);
    auto [connect_error, endpoint] = co_await asio::async_connect(layer.socket(), results, kNoThrow);
    co_await unwind_if_aborted(connect_error);
    if (connect_error) co_return tl::make_unexpected(describe(outcome(stream, connect_error)));
    error_code ignored;
    layer.socket().set_option(tcp::no_delay(true), ignored);
    co_return co_await layer.secure(ep, timeouts.connect);
}

// Beast's own idle timer is re-armed at the start of every read (a timer
// cancelled, a completion posted and a timerfd set for each frame); the
// connection's watchdog below does that job instead.
websocket::stream_base::timeout websocket_timeouts(ClientTimeouts timeouts) {
    websocket::stream_base::timeout option{};
    option.handshake_timeout = timeouts.connect;
    option.idle_timeout = websocket::stream_base::none();
    option.keep_alive_pings = false;
    return option;
}

// The watchdog looks at the connection four times per idle time: a ping
// after half of it without a frame, the connection dropped after all of it.
constexpr int kWatchdogTicks = 4;
constexpr int kPingAfterTicks = 2;

}  // namespace

struct WebSocketConnection::Impl {
    virtual ~Impl() = default;
    virtual asio::awaitable<InboundFrame> read() = 0;
    virtual asio::awaitable<tl::expected<void, std::string>> write(std::string text) = 0;
    virtual asio::awaitable<void> close() = 0;
    // Drops the connection after `idle` without a frame from the peer.
    virtual void watch(std::chrono::milliseconds idle) = 0;

    asio::any_io_executor executor;  // the opener's: every operation runs there
    async::AsyncMutex write_turn;    // one frame at a time on the wire
};

namespace {

class StreamImpl final : public WebSocketConnection::Impl, public std::enable_shared_from_this<StreamImpl> {
public:
    StreamImpl(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls)
        : tls_(std::move(tls)), ws_(executor, tls_.get()), watchdog_(executor) {}

    websocket::stream<ByteStream>& ws() { return ws_; }

    // The frame stays in the buffer, which keeps its storage from frame to
    // frame: no copy and, once it has grown to the largest frame, no
    // allocation per frame.
    asio::awaitable<InboundFrame> read() override {
        buffer_.clear();
        auto [ec, size] = co_await ws_.async_read(buffer_, kNoThrow);
        co_await unwind_if_aborted(ec);
        heard_ = true;
        if (ec == websocket::error::closed) co_return InboundFrame{InboundFrame::Kind::Closed, {}};
        if (ec) {
            failure_ = describe(timed_out_ ? error_code(beast::error::timeout) : ec);
            failure_.reserve(failure_.size() + kInboundPadding);
            co_return InboundFrame{InboundFrame::Kind::Failed, failure_};
        }
        if (buffer_.capacity() - buffer_.size() < kInboundPadding) buffer_.reserve(buffer_.size() + kInboundPadding);
        const auto data = buffer_.cdata();
        co_return InboundFrame{ws_.got_text() ? InboundFrame::Kind::Text : InboundFrame::Kind::Binary,
                               std::string_view(static_cast<const char*>(data.data()), data.size())};
    }

    asio::awaitable<tl::expected<void, std::string>> write(std::string text) override {
        auto turn = co_await write_turn.lock();
        ws_.text(true);
        auto [ec, size] = co_await ws_.async_write(asio::buffer(text), kNoThrow);
        co_await unwind_if_aborted(ec);
        if (ec) co_return tl::make_unexpected(describe(ec));
        co_return tl::expected<void, std::string>{};
    }

    asio::awaitable<void> close() override {
        watchdog_.cancel();
        if (!ws_.is_open()) co_return;
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kNoThrow);
        co_await unwind_if_aborted(ec);
    }

    // On the stream's executor, like everything that touches the stream.
    void watch(std::chrono::milliseconds idle) override {
        if (idle.count() <= 0) return;
        tick_ = std::max(idle / kWatchdogTicks, std::chrono::milliseconds(1));
        // Control frames (the answer to the watchdog's ping) count as heard.
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
        arm_watchdog();
    }

private:
    void arm_watchdog() {
        watchdog_.expires_after(tick_);
        watchdog_.async_wait([weak = this->weak_from_this()](const error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->on_watchdog_tick();
        });
    }

    void on_watchdog_tick() {
        if (!ws_.is_open()) return;
        if (heard_) {
            heard_ = false;
            silent_ticks_ = 0;
            arm_watchdog();
            return;
        }
        ++silent_ticks_;
        if (silent_ticks_ >= kWatchdogTicks) {
            // The pending read ends with the socket; it reports the time-out.
            timed_out_ = true;
            error_code ignored;
            ws_.next_layer().layer().socket().close(ignored);
            return;
        }
        if (silent_ticks_ == kPingAfterTicks && !pinging_) {
            pinging_ = true;
            ws_.async_ping({}, [weak = this->weak_from_this()](const error_code&) {
                if (auto self = weak.lock()) self->pinging_ = false;
            });
        }
        arm_watchdog();
    }


    std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<ByteStream> ws_;
    beast::flat_buffer buffer_;
    std::string failure_;  // the last read's failure, for its frame's text
    asio::steady_timer watchdog_;
    std::chrono::milliseconds tick_{0};
    bool heard_ = false;      // a frame arrived since the watchdog last looked
    int silent_ticks_ = 0;
    bool pinging_ = false;
    bool timed_out_ = false;
};

asio::awaitable<tl::expected<void, std::string>> upgrade(websocket::stream<ByteStream>& ws, const Endpoint& ep,
                                                         ClientTimeouts timeouts) {
    // The WebSocket layer keeps its own time limits from here on.
    ws.next_layer().layer().expires_never();
    ws.set_option(websocket_timeouts(timeouts));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, ep.host_header, ep.target, kNoThrow);
    co_await unwind_if_aborted(ec);
    if (ec == websocket::error::upgrade_declined)
        co_return tl::make_unexpected(
            fmt::format("{} ({} {})", ec.message(), response.result_int(), std::string_view(response.reason())));
    if (ec) co_return tl::make_unexpected(describe(ec));
    co_return tl::expected<void, std::string>{};
}

asio::awaitable<tl::expected<HttpReply, HttpError>> exchange(ByteStream& stream, const Endpoint& ep,
                                                             ClientTimeouts timeouts) {
    auto fail = [&stream](HttpError::Stage stage, const error_code& ec) {
        return tl::make_unexpected(HttpError{stage, describe(outcome(stream, ec))});
    };
    http::request<http::empty_body> request{http::verb::get, ep.target, 11};
    request.set(http::field::host, ep.host_header);
    request.set(http::field::accept, "*/*");
    stream.layer().expires_after(timeouts.connect);
    auto [write_error, written] = co_await http::async_write(stream, request, kNoThrow);
    co_await unwind_if_aborted(write_error);
    if (write_error) co_return fail(HttpError::Stage::Request, write_error);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxHandshakeBody);
    auto [header_error, header_size] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    co_await unwind_if_aborted(header_error);
    if (header_error) co_return fail(HttpError::Stage::Request, header_error);
    auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    co_await unwind_if_aborted(body_error);
    if (body_error) co_return fail(HttpError::Stage::Body, body_error);

    auto& response = parser.get();
    co_return HttpReply{response.result_int(), std::string(http::obsolete_reason(response.result())),
                        std::move(response.body())};
}

}  // namespace

async::Task<tl::expected<std::shared_ptr<WebSocketConnection>, OpenError>> WebSocketConnection::open(
    std::string url, ClientTimeouts timeouts) {
    using Result = tl::expected<std::shared_ptr<WebSocketConnection>, OpenError>;
    auto ep = parse_endpoint(url, true);
    if (!ep) co_return tl::make_unexpected(OpenError{OpenError::Kind::InvalidUrl, ep.error()});
    auto failed = [](std::string reason) { return tl::make_unexpected(OpenError{OpenError::Kind::Failed, std::move(reason)}); };
    auto executor = co_await asio::this_coro::executor;

    std::shared_ptr<ssl::context> tls;
    if (ep->tls) {
        auto context = make_tls_context();
        if (!context) co_return failed(context.error());
        tls = std::move(*context);
    }
    auto stream = std::make_shared<StreamImpl>(executor, std::move(tls));
    if (auto ok = co_await connect(stream->ws().next_layer(), *ep, timeouts); !ok) co_return failed(ok.error());
    if (auto ok = co_await upgrade(stream->ws(), *ep, timeouts); !ok) co_return failed(ok.error());
    std::shared_ptr<Impl> impl = std::move(stream);
    impl->executor = executor;
    impl->watch(timeouts.idle);
    co_return Result(std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl))));
}

WebSocketConnection::~WebSocketConnection() = default;

async::Task<InboundFrame> WebSocketConnection::read() { return impl_->read(); }

async::Task<tl::expected<void, std::string>> WebSocketConnection::send_text(std::string text) {
    // Beast streams are not thread-safe: the write runs on the executor the
    // connection was opened on, whichever task asks for it. Through run_on,
    // not a bare co_spawn: a sender aborted from another executor (a stop
    // during a subscription) must not reach the write's ended coroutine.
    auto write = [](std::shared_ptr<Impl> impl, std::string frame) -> asio::awaitable<tl::expected<void, std::string>> {
        co_return co_await impl->write(std::move(frame));
    };
    co_return co_await async::run_on(impl_->executor, write(impl_, std::move(text)));
}

async::Task<void> WebSocketConnection::close() { return impl_->close(); }

async::Task<tl::expected<HttpReply, HttpError>> http_get(std::string url, ClientTimeouts timeouts) {
    auto ep = parse_endpoint(url, false);
    if (!ep) co_return tl::make_unexpected(HttpError{HttpError::Stage::Request, ep.error()});
    std::shared_ptr<ssl::context> tls;
    if (ep->tls) {
        auto context = make_tls_context();
        if (!context) co_return tl::make_unexpected(HttpError{HttpError::Stage::Request, context.error()});
        tls = std::move(*context);
    }
    ByteStream stream(co_await asio::this_coro::executor, tls.get());
    if (auto ok = co_await connect(stream, *ep, timeouts); !ok)
        co_return tl::make_unexpected(HttpError{HttpError::Stage::Request, ok.error()});
    co_return co_await exchange(stream, *ep, timeouts);
}

}  // namespace quintavo::connect
