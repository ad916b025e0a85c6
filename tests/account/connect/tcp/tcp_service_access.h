#pragma once
// What tests reach inside a TcpService: the pieces of a connection that only
// the connect step installs, so that one behaviour can be shown without a
// server, or a writer can be left without its stream.

#include <memory>
#include <mutex>

#include "account/connect/tcp/tcp_service.h"

namespace quintavo::connect {

struct TcpServiceTestAccess {
    static void install_outbound(TcpService& s, async::Sender<Outbound> tx) {
        std::lock_guard lock(s.state_mutex_);
        s.outbound_tx_ = std::move(tx);
    }
    static void install_retry(TcpService& s, async::Sender<RetryNotice> tx) {
        std::lock_guard lock(s.state_mutex_);
        s.retry_tx_ = std::move(tx);
    }
    static void set_authenticated(TcpService& s, bool authenticated) {
        std::lock_guard lock(s.state_mutex_);
        s.is_authenticated_ = authenticated;
    }
    static std::shared_ptr<TcpWriteHalf> write_half(TcpService& s) {
        std::lock_guard lock(s.state_mutex_);
        return s.write_half_;
    }
    // The writer finds no stream at its next batch.
    static void drop_write_half(TcpService& s) {
        std::shared_ptr<TcpWriteHalf> dropped;
        std::lock_guard lock(s.state_mutex_);
        dropped.swap(s.write_half_);
    }
};

}  // namespace quintavo::connect
