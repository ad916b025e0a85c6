/*
 * Replaces the application's WebSocket service with a fresh one and connects it in the mode the
 * request's optional fields select. switch_provider_service holds the switching lock while it
 * stops the current service, installs the new one and hands it to connect_in_mode, which calls one
 * WebSocketService method. The methods that take credentials store them as a TradingConfig in the
 * service, where the connections look them up, and the dual one also starts the trading
 * supervisor. Their failures come back as text, which connect_in_mode logs and drops.
 */
#include "account/connect/websocket/provider_switch.h"

#include "account/connect/websocket/engine_io.h"
#include "account/connect/websocket/websocket_service.h"
#include "core/log.h"
#include "core/result.h"

namespace quintavo::connect {
namespace {


struct Credentials {
    std::string api_key;
    std::string api_secret;
};

// "apiKey" and "apiSecret" of `credentials`, each a JSON string used as it
// is; any other type counts as missing.
tl::expected<Credentials, std::string> read_credentials(const Json& credentials) {
    // A non-object, an absent key and a value of another type all give null, and so the same
    // error. An empty string is not missing: with "apiKey": "" the read succeeds, and
    // start_trading_connection makes its own check for that.
    auto text = [&](const char* key) -> const Json* {
        if (!credentials.is_object()) return nullptr;
        const Json* value = find_member(credentials, key);
        return value && value->is_string() ? value : nullptr;
    };
    const Json* key = text("apiKey");
    if (!key) return tl::make_unexpected(std::string("Missing apiKey in credentials"));
    const Json* secret = text("apiSecret");
    if (!secret) return tl::make_unexpected(std::string("Missing apiSecret in credentials"));
    return Credentials{key->get<std::string>(), secret->get<std::string>()};
}

enum class Mode { Single, SingleWithCredentials, Dual };

// `request` belongs to the caller, which awaits this at once.
async::Task<void> connect_in_mode(const WebSocketService& service, Mode mode, ProviderSwitchRequest& request) {
    switch (mode) {
    case Mode::Dual: {
        // Both optionals hold a value here, because Dual is chosen only when credentials and
        // trading_url are set. The credentials are moved out, so the request cannot serve a second
        // attempt.
        auto connected = co_await service.connect_dual(request.provider_id, request.websocket_url, *request.trading_url,
                                                       request.api_base, std::move(*request.credentials));
        if (connected)
            log_line("🌐 ✅ Dual API connection initiated");
        else
            logf("🌐 ⚠️ Dual API connection failed: {} (backend will retry)", connected.error());
        break;
    }
    case Mode::SingleWithCredentials: {
        log_line("🔑 Single API with credentials");
        auto connected = co_await service.connect_with_credentials(request.provider_id, request.websocket_url,
                                                                   std::move(*request.credentials));
        if (connected)
            log_line("🌐 ✅ Single API connection with credentials initiated");
        else
            logf("🌐 ⚠️ Single API connection with credentials failed: {} (backend will retry)", connected.error());
        break;
    }
    case Mode::Single:
        // Unlike the other modes this one reads no result: the line after it is logged whenever
        // the call returns normally.
        co_await service.switch_provider(request.provider_id, request.websocket_url, std::move(request.access_token));
        log_line("🌐 ✅ Single API connection initiated");
        break;
    }
}

}  // namespace

async::Task<void> switch_provider_service(WebSocketServiceSlot& slot, async::AsyncMutex& switching,
                                          ProviderSwitchRequest request) {
    logf("🌐 Smart provider switch to: {} at {}", request.provider_id, engine_io::redact_url(request.websocket_url));
    // Taken before slot.current() is read, so a switch that had to wait sees the service the
    // earlier switch installed and not the one it replaced.
    auto serialised = co_await switching.lock();

    if (auto running = slot.current()) {
        log_line("🛑 Stopping existing WebSocket service...");
        co_await running->stop_all();
    }

    // Credentials decide first: a trading_url without them still gives Single, credentials alone
    // give SingleWithCredentials, and both give Dual. api_base has no say; when it is missing in
    // dual mode, connect_dual returns an error.
    const Mode mode = !request.credentials ? Mode::Single
                      : request.trading_url ? Mode::Dual
                                            : Mode::SingleWithCredentials;
    if (mode == Mode::Dual) {
        log_line("🚀 Initializing DUAL API (market data + trading API)");
        logf("📊 Market Data: {}", engine_io::redact_url(request.websocket_url));
        logf("💼 Trading API: {}", engine_io::redact_url(*request.trading_url));
    } else {
        log_line("📊 Initializing SINGLE API (market data only)");
        if (request.access_token) log_line("🔑 Using access token for authentication");
    }

    auto installed = slot.replace_with_fresh();
    // This reference keeps the fresh service alive across the awaits below, even if the slot is
    // given another one meanwhile.
    const auto service = std::move(installed.fresh);
    auto replaced = std::move(installed.replaced);
    log_line("🌐 ✅ Fresh WebSocket service initialized");
    // A service registered since the stop above (the first service of the
    // application, or one a command restarted) must not run on unseen.
    if (replaced) {
        // Usually this is the service stopped above, so stop_all runs again only if a supervisor
        // is on record.
        const auto status = replaced->status();
        if (status.market_supervisor || status.trading_supervisor) co_await replaced->stop_all();
        // Dropped before the connect, so that this coroutine does not keep the old service alive
        // while it waits for the new one.
        replaced.reset();
    }

    // The reset comes before the connect; done afterwards, it could wipe out a login failure the
    // new attempt had just recorded.
    service->reset_auth_failed();
    co_await connect_in_mode(*service, mode, request);
}

void WebSocketService::reset_auth_failed() const {
    set_auth_failed(false);
    log_line("🔄 Auth failed flag reset for new user connection attempt");
}

void WebSocketService::set_webrequest_service(std::shared_ptr<WebRequestService> service) const {
    {
        std::lock_guard lock(shared_->mutex);
        // The swap leaves the previous service in the parameter, which is destroyed after the
        // lock's scope has ended. If that was the last reference, its destructor runs without the
        // mutex held.
        shared_->state.webrequest_service.swap(service);
    }
    log_line("🌐 ✅ WebRequest service set");
}

// For "zephrel" the credentials and api_base are checked before the market data is switched. For
// other providers those checks run in start_trading_connection, after the switch, so an error can
// be returned with the market data already on the new provider.
async::Task<Result<void>> WebSocketService::connect_dual(std::string provider_id, std::string url, std::string trading_url,
                                                    std::optional<std::string> api_base, Json credentials) const {
    log_line("🚀 Connecting with dual API...");
    logf("📊 Market Data: {}", engine_io::redact_url(url));
    logf("💼 Trading API: {}", engine_io::redact_url(trading_url));
    co_await stop_all();
    set_trade_manager();

    if (provider_id == "zephrel") {
        // The broker's market-data login reads this configuration, so it is
        // in place before the market-data supervisor starts.
        auto read = read_credentials(credentials);
        if (!read) co_return tl::make_unexpected(std::move(read.error()));
        if (!api_base) co_return tl::make_unexpected(std::string("API base URL not provided"));
        // The ids and URLs are copied and `credentials` is only read, because
        // start_trading_connection below takes them all again and stores the same values a second
        // time.
        set_trading_config(TradingConfig{provider_id, trading_url, std::move(read->api_key),
                                         std::move(read->api_secret), *api_base});
        log_line("🔑 Zephrel trading config set up for market data authentication");
    }

    co_await switch_provider(provider_id, std::move(url), std::nullopt);
    co_return co_await start_trading_connection(std::move(provider_id), std::move(trading_url), std::move(api_base),
                                                std::move(credentials));
}

// Every check comes before the first change, so an error leaves the stored configuration and a
// running trading supervisor as they were.
async::Task<Result<void>> WebSocketService::start_trading_connection(std::string provider_id, std::string trading_url,
                                                                     std::optional<std::string> api_base,
                                                                     Json credentials) const {
    auto read = read_credentials(credentials);
    if (!read) co_return tl::make_unexpected(std::move(read.error()));
    if (read->api_key.empty()) co_return tl::make_unexpected(std::string("API key is empty"));
    if (!api_base) co_return tl::make_unexpected(std::string("API base URL not provided by frontend"));
    // Stored before the supervisor starts: opening a trading session reads this configuration from
    // status() and fails when there is none.
    set_trading_config(TradingConfig{std::move(provider_id), std::move(trading_url), std::move(read->api_key),
                                     std::move(read->api_secret), std::move(*api_base)});

    {
        // Two trading supervisors would log in twice on one account.
        auto replacing = co_await shared_->supervisors.lock();
        // The lock spans both the end and the start. Of two overlapping calls, the second then
        // ends the supervisor the first one started, where otherwise both could end the old one
        // and each start its own.
        co_await end_supervisor(Socket::Trading);
        start_supervisor(Socket::Trading);
    }
    log_line("🚀 Trading connection started");
    co_return Result<void>{};
}

async::Task<Result<void>> WebSocketService::connect_with_credentials(std::string provider_id, std::string url,
                                                                Json credentials) const {
    logf("🔑 Connecting with credentials to: {}", engine_io::redact_url(url));
    set_trade_manager();
    auto read = read_credentials(credentials);
    if (!read) co_return tl::make_unexpected(std::move(read.error()));
    // There is no separate trading address in this mode, so the market-data url fills that field
    // and the default API base is used. No trading supervisor is started here. An error above
    // returns before this point, with the provider not yet switched.
    set_trading_config(TradingConfig{provider_id, url, std::move(read->api_key), std::move(read->api_secret),
                                     std::string(kDefaultApiBase)});
    log_line("🔑 Credentials configured for single API connection");
    co_await switch_provider(std::move(provider_id), std::move(url), std::nullopt);
    co_return Result<void>{};
}

}  // namespace quintavo::connect
