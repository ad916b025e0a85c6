#include "http_test_server.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace quintavo::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string head_of(const ScriptedReply& r, std::size_t declared_length) {
    std::string head = fmt::format("HTTP/1.1 {} Scripted\r\nContent-Type: {}\r\nConnection: close\r\n", r.status,
                                   r.content_type);
    if (r.chunked) head += "Transfer-Encoding: chunked\r\n";
    else head += fmt::format("Content-Length: {}\r\n", declared_length);
    if (!r.location.empty()) head += fmt::format("Location: {}\r\n", r.location);
    return head + "\r\n";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) names.push_back(n);
    return names;
}

struct HttpTestServer::Impl {
    asio::io_context io;
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, ScriptedReply> routes;
    std::vector<RecordedRequest> requests;

    ScriptedReply reply_for(const std::string& target) {
        std::lock_guard lock(mutex);
        const auto path = target.substr(0, target.find('?'));
        if (auto it = routes.find(path); it != routes.end()) return it->second;
        return ScriptedReply{404, "no route"};
    }

    void record(RecordedRequest r) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(r));
        }
        changed.notify_all();
    }

    template <class Stream>
    asio::awaitable<void> hold(Stream& stream) {
        // Reads and writes nothing until the client gives up or the server ends.
        asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
        boost::system::error_code ec;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        if (!tls) co_return co_await serve_on(socket);
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await serve_on(stream);
    }

    template <class Stream>
    asio::awaitable<void> serve_on(Stream& socket) {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        RecordedRequest r{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        for (const auto& field : request) r.headers.emplace_back(field.name_string(), field.value());
        const auto reply = reply_for(r.target);
        record(std::move(r));
        if (reply.before_reply) {
            // Polled, so that the server goes on serving other requests meanwhile.
            auto done = std::async(std::launch::async, reply.before_reply);
            asio::steady_timer poll(socket.get_executor());
            while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                poll.expires_after(std::chrono::milliseconds(5));
                co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }

        if (reply.mode == ScriptedReply::Mode::StallBeforeHead) co_return co_await hold(socket);
        std::string out;
        if (reply.mode == ScriptedReply::Mode::StallInBody) {
            out = head_of(reply, reply.body.size() + 100) + reply.body;
        } else if (reply.chunked) {
            out = head_of(reply, 0);
            if (!reply.body.empty()) out += fmt::format("{:x}\r\n{}\r\n", reply.body.size(), reply.body);
            out += "0\r\n\r\n";
        } else {
            out = head_of(reply, reply.body.size()) + reply.body;
        }
        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (reply.mode == ScriptedReply::Mode::StallInBody) co_return co_await hold(socket);
        if constexpr (std::is_same_v<Stream, tcp::socket>) socket.shutdown(tcp::socket::shutdown_send, ec);
        // Let the client close first, so that it sees the whole reply.
        char sink[256];
        while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

HttpTestServer::HttpTestServer(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        auto& context = impl_->tls.emplace(asio::ssl::context::tls_server);
        context.use_certificate_chain_file(tls->certificate);
        context.use_private_key_file(tls->key, asio::ssl::context::pem);
    }
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
    impl_->io.stop();
    impl_->thread.join();
}

void HttpTestServer::route(std::string path, ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.insert_or_assign(std::move(path), std::move(reply));
}

std::uint16_t HttpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpTestServer::url(std::string_view path) const {
    if (impl_->tls) return fmt::format("https://127.0.0.1:{}{}", port(), path);
    return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace quintavo::testing
