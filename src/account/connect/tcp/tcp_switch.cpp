#include "account/connect/tcp/tcp_switch.h"

#include <charconv>
#include <string_view>

#include "core/log.h"

namespace quintavo::connect {

namespace {

std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Unsigned 64-bit decimal: an optional "+", then digits only.
tl::expected<std::uint64_t, std::string> parse_account_number(const std::string& text) {
    std::string_view digits(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::string_view reason;
    if (text.empty()) {
        reason = "cannot parse integer from empty string";
    } else if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        reason = "invalid digit found in string";
    } else {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc{} && end == digits.data() + digits.size()) return value;
        reason = "number too large to fit in target type";
    }
    return tl::make_unexpected(fmt::format("Invalid account number '{}': {}", text, reason));
}

}  // namespace

tl::expected<TcpCredentials, std::string> read_tcp_credentials(const std::optional<Json>& credentials) {
    if (!credentials || credentials->is_null())
        return tl::make_unexpected(std::string("TCP credentials required for smart authentication"));
    const auto account = credentials->is_object() ? credentials->find("account_number") : credentials->end();
    const auto password = credentials->is_object() ? credentials->find("password") : credentials->end();
    if (!credentials->is_object() || account == credentials->end() || password == credentials->end())
        return tl::make_unexpected(std::string("Missing account_number or password in credentials"));
    auto number = parse_account_number(as_text(*account));
    if (!number) return tl::make_unexpected(std::move(number.error()));
    return TcpCredentials{*number, as_text(*password)};
}

async::Task<tl::expected<std::shared_ptr<TcpService>, std::string>> switch_tcp_service(
    TcpSwitchRequest request, std::shared_ptr<TcpService> fresh, TcpTimings timings, async::AsyncMutex& switching,
    TcpServiceRegistration registration) {
    logf("🔌 Switching to provider {} using TCP at {}", request.provider_id, request.address);
    auto service = std::move(fresh);
    service->clear_auth_failed();
    auto read = read_tcp_credentials(request.credentials);
    if (!read) co_return tl::make_unexpected(std::move(read.error()));

    // Held until the new service is installed: a switch that took the slot
    // while an earlier one retired its service would otherwise be
    // overwritten and run on, logged in, where no stop reaches it.
    auto serialised = co_await switching.lock();
    if (auto replaced = registration.take()) {
        co_await replaced->retire();
        // Another account at the same broker answers its orders the same way.
        if (const auto before = replaced->config(); before && before->address == request.address)
            service->learn_from(*replaced);
    }

    // Sent by the manager after every acknowledged login.
    service->set_subscription(kDefaultSubscription);
    service->start_with_credentials(std::move(request.address), read->account_number, std::move(read->password),
                                    timings);
    registration.install(service);
    co_return service;
}

async::Task<std::shared_ptr<TcpService>> stop_tcp_service(async::AsyncMutex& switching,
                                                          std::function<std::shared_ptr<TcpService>()> take) {
    // Held over the stop too: a switch sent after it starts once it is done.
    auto serialised = co_await switching.lock();
    auto service = take();
    if (service) co_await service->stop();
    co_return service;
}

}  // namespace quintavo::connect
