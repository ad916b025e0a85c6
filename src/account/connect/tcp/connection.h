#pragma once
// One connection of a TcpService to the broker server
// (TcpService::connect_and_authenticate): a socket with Nagle's algorithm
// off, a fresh outbound channel, one task that is the only writer of the
// socket (framing and batching what the channel carries) and its only
// reader (cutting the stream into frames), then the login and the wait for
// its answer (login_checks checks login_check_interval apart). On success
// the shared flag is true and "connected" has been emitted; on a failed
// login the connection is closed again and the login cleared.
//
// The writer gathers up to 50 frames, taking what is queued at once and
// waiting for a further message until `writer_gather_wait` has passed since
// the last one was put (a batch that reaches 50 goes at once), and writes
// them with one write, in channel order; it ends when the channel is closed
// and drained, on a write error or without a stream, and closes the channel.
// Reader and writer run on the service's lane, the broker connection's own
// I/O thread. The reader updates the last-message instant and the login
// flags in stream order and hands every message to TcpService::handle_message.

#include <cstddef>
#include <functional>
#include <string_view>

#include "account/connect/tcp/tcp_service.h"

namespace quintavo::connect {

// The text of ConnectFailure::Stopped.
inline constexpr std::string_view kStoppedDuringLogin = "Connection stopped while waiting for the login answer";

inline constexpr std::size_t kMaxBatchFrames = 50;

// Called with the number of frames of every batch written through `half`
// (for tests; from any thread).
void observe_batches(TcpWriteHalf& half, std::function<void(std::size_t frames)> observer);

}  // namespace quintavo::connect
