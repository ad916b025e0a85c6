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
    // The writer finds no stream at its next batch. The half is handed
    // over: while the caller holds it the socket stays open (dropping it
    // shuts the sending side, which the server answers by closing), so the
    // reader goes on.
    [[nodiscard]] static std::shared_ptr<TcpWriteHalf> take_write_half(TcpService& s) {
        std::shared_ptr<TcpWriteHalf> taken;
        std::lock_guard lock(s.state_mutex_);
        taken.swap(s.write_half_);
        return taken;
    }
};

}  // namespace quintavo::connect
