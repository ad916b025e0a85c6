#include "ai/providers/ai_provider.h"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/providers/provider_support.h"
#include "core/async/timer.h"
#include "core/utf8.h"

namespace quintavo::ai {

namespace asio = boost::asio;

// An empty item marks the end: closing an Asio channel would discard the
// chunks still buffered for a slow reader.
struct ChunkStream::State {
    explicit State(const asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)> channel;
};

ChunkStream::ChunkStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChunkStream::ChunkStream(ChunkStream&&) noexcept = default;
ChunkStream& ChunkStream::operator=(ChunkStream&& other) noexcept {
    if (this != &other) {
        if (state_) {
            state_->channel.cancel();
            state_->channel.close();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

ChunkStream::~ChunkStream() {
    if (!state_) return;
    // A sender waiting for room fails now, a later send fails at once.
    state_->channel.cancel();
    state_->channel.close();
}

async::Task<std::optional<std::string>> ChunkStream::next() {
    if (!state_) co_return std::nullopt;
    auto [ec, item] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !item) {
        // Ended: later calls answer the end at once.
        state_.reset();
        co_return std::nullopt;
    }
    co_return item;
}

namespace {

// Closes the channel if the task is destroyed before it could send the end
// (the runtime stopping), so that a reader is not left waiting.
struct EndGuard {
    std::shared_ptr<ChunkStream::State> state;
    bool ended = false;
    ~EndGuard() {
        if (!ended) state->channel.close();
    }
};

async::Task<void> send_chunks(std::shared_ptr<ChunkStream::State> state, std::vector<std::string> chunks,
                              std::chrono::milliseconds pause) {
    EndGuard guard{state};
    try {
        for (auto& chunk : chunks) {
            std::optional<std::string> item(std::move(chunk));
            auto [ec] = co_await state->channel.async_send(boost::system::error_code{}, std::move(item),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;  // the reader is gone
            co_await async::sleep_for(pause);
        }
        std::optional<std::string> end;
        auto [ec] = co_await state->channel.async_send(boost::system::error_code{}, std::move(end),
                                                       asio::as_tuple(asio::use_awaitable));
        guard.ended = !ec;
    } catch (...) {
        // Aborted while pausing: the guard ends the stream.
    }
}

}  // namespace

std::vector<std::string> split_chars(std::string_view reply, std::size_t chars) {
    std::vector<std::string> chunks;
    std::size_t start = 0, at = 0, count = 0;
    while (at < reply.size()) {
        at += utf8::decode(reply, at).length;
        if (++count == chars) {
            chunks.emplace_back(reply.substr(start, at - start));
            start = at;
            count = 0;
        }
    }
    if (start < reply.size()) chunks.emplace_back(reply.substr(start));
    return chunks;
}

async::Task<ChunkStream> stream_chunks(std::string reply, std::size_t chunk_chars, std::chrono::milliseconds pause) {
    constexpr std::size_t kChannelCapacity = 100;
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<ChunkStream::State>(executor, kChannelCapacity);
    auto chunks = split_chars(reply, chunk_chars);
    asio::co_spawn(executor, send_chunks(state, std::move(chunks), pause), asio::detached);
    co_return ChunkStream(std::move(state));
}

}  // namespace quintavo::ai
