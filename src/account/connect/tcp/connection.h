#pragma once
// One connection of a TcpService to the broker server: a socket with
// Nagle's algorithm off, a fresh outbound channel, one writer task (the only
// writer of the socket, framing and batching what the channel carries) and
// one reader task (the only reader, cutting the stream into frames), then
// the login and the wait for its answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "account/connect/tcp/tcp_service.h"

namespace quintavo::connect {

// Returned when the service was stopped while the login was unanswered;
// the manager then ends without reporting a failed login.
inline constexpr std::string_view kStoppedDuringLogin = "Connection stopped while waiting for the login answer";

inline constexpr std::size_t kMaxBatchFrames = 50;

// Connects to `address` (host:port), installs the halves, the channel and
// both tasks, sends the login and waits (timings.login_checks checks
// timings.login_check_interval apart) for LoginAck or a refusal. On success
// the shared flag is true and "connected" has been emitted. A failure after
// the socket opened leaves what was installed for the next attempt or the
// clean-up to replace.
[[nodiscard]] async::Task<tl::expected<void, std::string>> tcp_connect_and_authenticate(
    TcpService service, std::string address, std::uint64_t account_number, std::string password,
    TcpTimings timings = {});

// Gathers up to 50 frames, waiting at most `gather_wait` for each further
// message, and writes them with one write; in channel order. Ends when the
// channel is closed and drained, on a write error or an empty slot.
async::Task<void> tcp_writer_task(async::Receiver<BinaryMessage> outbound,
                                  Shared<async::Mutex<std::shared_ptr<TcpWriteHalf>>> writer,
                                  async::Duration gather_wait);

// Reads frames until the stream ends or fails, updating the last-message
// instant and the login flags in stream order and handing every message to
// handle_tcp_message inline.
async::Task<void> tcp_reader_task(TcpService service);

// Called with the number of frames of every batch written through `half`
// (for tests; set it while holding the service's `writer` lock).
void observe_batches(TcpWriteHalf& half, std::function<void(std::size_t frames)> observer);

}  // namespace quintavo::connect
