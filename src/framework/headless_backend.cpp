#include "framework/headless_backend.h"

#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "framework/app.h"

namespace quintavo::framework {
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

std::string to_line(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// What one request line may carry (a file's content travels inside one).
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
// How far a client may fall behind in reading answers and events.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

// One socket client. Lives on the loop thread only.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(Local::socket socket, std::function<void(std::shared_ptr<Client>, std::string)> on_line,
           std::function<void(Client*)> on_close)
        : socket_(std::move(socket)),
          buffer_(kMaxLineBytes + 1),
          on_line_(std::move(on_line)),
          on_close_(std::move(on_close)) {}

    void start() { read(); }

    void send(std::string line) {
        if (closed_ || ending_) return;
        if (queued_bytes_ + line.size() > kMaxQueuedBytes) {
            logf("⚠️ IPC client closed: it fell more than {} bytes behind in reading", kMaxQueuedBytes);
            close();
            return;
        }
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
        if (queue_.size() == 1) write();
    }

private:
    void read() {
        asio::async_read_until(socket_, buffer_, '\n', [self = shared_from_this()](boost::system::error_code ec,
                                                                                    std::size_t n) {
            if (ec == asio::error::not_found) {
                // The buffer is full and holds no line end: answered, then closed.
                self->send(to_line(Json{{"id", nullptr},
                                        {"error", fmt::format("invalid request: a line is longer than {} bytes",
                                                              kMaxLineBytes)}}));
                self->ending_ = true;
                self->buffer_.consume(self->buffer_.size());
                if (self->queue_.empty()) self->close();
                return;
            }
            if (ec) {
                self->close();
                return;
            }
            std::string line(asio::buffers_begin(self->buffer_.data()),
                             asio::buffers_begin(self->buffer_.data()) + static_cast<std::ptrdiff_t>(n));
            self->buffer_.consume(n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty()) self->on_line_(self, std::move(line));
            self->read();
        });
    }

    void write() {
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec || self->closed_) {
                                  self->close();
                                  return;
                              }
                              self->queued_bytes_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              if (!self->queue_.empty()) self->write();
                              else if (self->ending_) self->close();
                          });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        on_close_(this);
    }

    Local::socket socket_;
    asio::streambuf buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::function<void(std::shared_ptr<Client>, std::string)> on_line_;
    std::function<void(Client*)> on_close_;
    bool closed_ = false;
    bool ending_ = false;  // answered its last line; closed once that is written
};

}  // namespace

struct HeadlessBackend::Impl {
    Options options;
    AppCore* core = nullptr;
    asio::io_context io;
    std::optional<Local::acceptor> acceptor;
    std::vector<std::shared_ptr<Client>> clients;  // loop thread only
    std::mutex listeners_mutex;
    std::vector<std::function<void(std::string_view, const Json&)>> listeners;
    std::atomic<int> exit_code{0};

    void accept() {
        acceptor->async_accept([this](boost::system::error_code ec, Local::socket socket) {
            if (ec) return;
            auto client = std::make_shared<Client>(
                std::move(socket), [this](std::shared_ptr<Client> c, std::string line) { on_line(c, line); },
                [this](Client* gone) {
                    std::erase_if(clients, [gone](const auto& c) { return c.get() == gone; });
                });
            clients.push_back(client);
            client->start();
            accept();
        });
    }

    void on_line(const std::shared_ptr<Client>& client, const std::string& line) {
        auto request = parse_json(line);
        if (!request || !request->is_object()) {
            // A line that does not parse is still answered under its id when
            // that can be read: the page's call completes with the error.
            const auto id = request ? std::nullopt : salvage_member(line, "id");
            client->send(to_line(Json{{"id", id.value_or(Json(nullptr))},
                                      {"error", fmt::format("invalid request: {}",
                                                            request ? "not a JSON object" : request.error())}}));
            return;
        }
        Json id = find_member(*request, "id") ? *find_member(*request, "id") : Json(nullptr);
        const Json* cmd = find_member(*request, "cmd");
        if (!cmd || !cmd->is_string()) {
            client->send(to_line(Json{{"id", id}, {"error", "invalid request: missing \"cmd\""}}));
            return;
        }
        const Json* args = find_member(*request, "args");
        std::weak_ptr<Client> weak = client;
        Reply reply(cmd->get<std::string>(), [this, weak, id](bool ok, Json value) {
            asio::post(io, [weak, id, ok, value = std::move(value)]() mutable {
                if (auto c = weak.lock()) c->send(to_line(Json{{"id", id}, {ok ? "result" : "error", std::move(value)}}));
            });
        });
        core->dispatch(cmd->get<std::string>(), args ? *args : Json::object(), std::move(reply), CallOrigin{});
    }
};

HeadlessBackend::HeadlessBackend(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

HeadlessBackend::~HeadlessBackend() = default;

tl::expected<void, std::string> HeadlessBackend::create(AppCore& core, const AppContext&) {
    impl_->core = &core;
    if (!impl_->options.ipc_path) return {};
    const auto& path = *impl_->options.ipc_path;
    std::error_code fs_ec;
    std::filesystem::remove(path, fs_ec);
    boost::system::error_code ec;
    impl_->acceptor.emplace(impl_->io);
    impl_->acceptor->open(Local(), ec);
    if (!ec) impl_->acceptor->bind(Local::endpoint(path.string()), ec);
    if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return tl::make_unexpected(fmt::format("cannot listen on {}: {}", path.string(), ec.message()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, fs_ec);
    return {};
}

int HeadlessBackend::run(const std::function<void()>& started) {
    auto work = asio::make_work_guard(impl_->io);
    if (impl_->acceptor) impl_->accept();
    asio::post(impl_->io, started);
    impl_->io.run();
    if (impl_->options.ipc_path) {
        std::error_code ec;
        std::filesystem::remove(*impl_->options.ipc_path, ec);
    }
    return impl_->exit_code.load();
}

bool HeadlessBackend::deliver_event(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(impl_->listeners_mutex);
        for (const auto& l : impl_->listeners) l(event, payload);
    }
    if (impl_->acceptor) {
        asio::post(impl_->io, [impl = impl_.get(), line = to_line(Json{{"event", event}, {"payload", payload}})] {
            for (const auto& c : impl->clients) c->send(line);
        });
    }
    return true;
}

bool HeadlessBackend::deliver_event_to(std::string_view label, std::string_view event, const Json& payload) {
    return label == CallOrigin{}.window && deliver_event(event, payload);
}

void HeadlessBackend::exit(int code) {
    impl_->exit_code.store(code);
    asio::post(impl_->io, [impl = impl_.get()] { impl->io.stop(); });
}

void HeadlessBackend::invoke(std::string name, Json args, Reply::Deliver done) {
    Reply reply(name, std::move(done));
    impl_->core->dispatch(std::move(name), std::move(args), std::move(reply), CallOrigin{});
}

std::optional<HeadlessBackend::Outcome> HeadlessBackend::invoke_and_wait(std::string name, Json args,
                                                                        std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    invoke(std::move(name), std::move(args),
           [promise](bool ok, Json value) { promise->set_value(Outcome{ok, std::move(value)}); });
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void HeadlessBackend::on_event(std::function<void(std::string_view, const Json&)> listener) {
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->listeners.push_back(std::move(listener));
}

}  // namespace quintavo::framework
