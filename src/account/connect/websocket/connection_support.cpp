#include "account/connect/websocket/connection_support.h"

#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {

async::Task<void> send_heartbeats(WebSocketConnection& connection, std::string frame,
                                  std::chrono::milliseconds period) {
    for (;;) {
        co_await async::sleep_for(period);
        (void)co_await connection.send_text(frame);
    }
}

// Runs `work`, if any, then waits to be cancelled: beside a reading, its
// end must not end the reading.
async::Task<void> then_wait(std::optional<async::Task<void>> work) {
    if (work) (void)co_await async::capture(std::move(*work));
    co_await until_aborted();
}

}  // namespace

async::Task<void> until_aborted() {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
}

std::string read_error_class(std::string_view error, std::string_view prefix) {
    auto has = [&](std::string_view word) { return error.find(word) != std::string_view::npos; };
    std::string_view kind = "failed";
    if (has("Connection reset"))
        kind = "rejected";
    else if (has("protocol error"))
        kind = "failed";
    else if (has("timeout"))
        kind = "timeout";
    return std::string(prefix) + " " + std::string(kind);
}

std::string_view excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Back off over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string report_refusal(const WebSocketService& service, Socket socket, const providers::SessionAnswer& answer,
                           const std::vector<std::string>& asked) {
    using Request = providers::SessionAnswer::Request;
    std::string text;
    switch (answer.request) {
    case Request::Logon:
    case Request::ServerTime: text = "Logon refused: " + answer.reason; break;
    case Request::AccountSubscription: text = "Account subscription refused: " + answer.reason; break;
    case Request::PublicSubscription: {
        const auto& symbols = answer.symbols.empty() ? asked : answer.symbols;
        std::string names;
        for (const auto& symbol : symbols) names += (names.empty() ? "" : ", ") + symbol;
        text = fmt::format("Subscription refused for {}: {}", names.empty() ? "(no symbol)" : names, answer.reason);
        break;
    }
    }
    logf("{} ❌ {}", socket == Socket::Trading ? "💼" : "🌐", text);
    service.emit("connection_error", text);
    if (answer.final) service.refuse_retries(socket, text);
    return text;
}

async::Task<void> read_with_heartbeat(async::Task<void> reading, WebSocketConnection& connection,
                                      std::optional<providers::Heartbeat> heartbeat, std::chrono::milliseconds unit,
                                      std::optional<async::Task<void>> beside) {
    using namespace boost::asio::experimental::awaitable_operators;
    const bool beating = heartbeat && heartbeat->period.count() > 0;
    if (!beating && !beside) {
        co_await std::move(reading);
        co_return;
    }
    // The reading never loses: the other branches only end when cancelled.
    std::exception_ptr error;
    if (!beating) {
        auto first = co_await (async::capture(std::move(reading)) || then_wait(std::move(beside)));
        if (first.index() == 0) error = std::get<0>(first);
    } else {
        const auto period = unit * heartbeat->period.count();
        auto first = co_await (async::capture(std::move(reading)) || then_wait(std::move(beside)) ||
                               send_heartbeats(connection, std::move(heartbeat->frame), period));
        if (first.index() == 0) error = std::get<0>(first);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace quintavo::connect
