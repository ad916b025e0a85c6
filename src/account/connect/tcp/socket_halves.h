#pragma once
// The two halves of a connection's socket, each with its own 8 KiB buffer.
// Internal to the connection code: only it sees Asio's socket types.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "account/connect/tcp/tcp_service.h"

namespace quintavo::connect {

using Socket = boost::asio::ip::tcp::socket;

inline constexpr std::size_t kSocketBufferSize = 8192;

class TcpReadHalf {
public:
    explicit TcpReadHalf(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

    // Fills `out` completely. On failure, `filled` tells how much arrived
    // before the stream ended or failed.
    async::Task<boost::system::error_code> read_exact(std::span<std::uint8_t> out, std::size_t& filled);

private:
    std::shared_ptr<Socket> socket_;
    std::array<std::uint8_t, kSocketBufferSize> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class TcpWriteHalf {
public:
    explicit TcpWriteHalf(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
    // Releasing the write half ends the sending direction.
    ~TcpWriteHalf();

    // One write of the whole batch; nothing stays buffered afterwards, so
    // the write is also the flush.
    async::Task<boost::system::error_code> write_batch(std::span<const std::uint8_t> batch, std::size_t frames);

    // Set by observe_batches from another thread than the writer's.
    std::mutex on_batch_mutex;
    std::function<void(std::size_t frames)> on_batch;  // guarded by on_batch_mutex

private:
    std::shared_ptr<Socket> socket_;
    bool non_blocking_ = false;  // only the writer touches it
};

}  // namespace quintavo::connect
