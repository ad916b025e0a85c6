#pragma once
// The broker connection's command bodies, registered into the dispatcher:
// get_global_connection_status, rust_tcp_switch_provider, rust_tcp_stop,
// get_tcp_ping_time.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "core/json.h"

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::connect {

void register_tcp_commands(command::Dispatcher& dispatcher);

struct TcpCredentials {
    std::uint64_t account_number = 0;
    std::string password;
};

// "account_number" and "password" of the switch's `credentials`, each
// taken as text (a string's characters, otherwise its compact JSON).
[[nodiscard]] tl::expected<TcpCredentials, std::string> read_tcp_credentials(const std::optional<Json>& credentials);

}  // namespace quintavo::connect
