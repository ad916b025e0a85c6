#pragma once
// Switching the page's broker connection to a new TcpService, made and
// wired by its maker (the session): the credentials are read, the service it
// replaces is retired (so that one login and one stream of events stand for
// the page's one connection), then the new one starts and subscribes after
// every login.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "account/connect/tcp/tcp_service.h"
#include "core/async/mutex.h"
#include "core/json.h"

namespace quintavo::connect {

struct TcpCredentials {
    std::uint64_t account_number = 0;
    std::string password;
};

// "account_number" and "password" of the switch's `credentials`, each
// taken as text (a string's characters, otherwise its compact JSON).
[[nodiscard]] tl::expected<TcpCredentials, std::string> read_tcp_credentials(const std::optional<Json>& credentials);

struct TcpSwitchRequest {
    std::string provider_id;
    std::string address;  // host:port
    std::optional<Json> credentials;
};

// Where the page's service is registered.
struct TcpServiceRegistration {
    // Takes the registered service out (may be empty).
    std::function<std::shared_ptr<TcpService>()> take;
    std::function<void(std::shared_ptr<TcpService>)> install;
};

// `fresh`, started with `timings` and installed, or the page's error text. The
// whole switch runs under `switching`, so overlapping switches each retire
// the service the one before installed and exactly one stays logged in.
// The registered service is taken only once the credentials have been read,
// so a refused switch leaves it in place; it has been retired when the new
// service starts.
[[nodiscard]] async::Task<tl::expected<std::shared_ptr<TcpService>, std::string>> switch_tcp_service(
    TcpSwitchRequest request, std::shared_ptr<TcpService> fresh, TcpTimings timings, async::AsyncMutex& switching,
    TcpServiceRegistration registration);

// Takes the registered service out with `take` and stops it, under
// `switching`: a switch running now first installs its service, which is the
// one stopped, so no session of a switch outlives a stop sent during it.
// The stopped service; empty when none was registered.
[[nodiscard]] async::Task<std::shared_ptr<TcpService>> stop_tcp_service(
    async::AsyncMutex& switching, std::function<std::shared_ptr<TcpService>()> take);

}  // namespace quintavo::connect
