#include "account/connect/websocket/connection_supervisor.h"
#include "core/result.h"
#include "account/connect/websocket/engine_io.h"
#include "account/connect/websocket/websocket_service.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {


struct Credentials {
    std::string api_key;
    std::string api_secret;
};

// "apiKey" and "apiSecret" of `credentials`, each a JSON string used as it
// is; any other type counts as missing.
tl::expected<Credentials, std::string> read_credentials(const Json& credentials) {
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

}  // namespace

void WebSocketService::reset_auth_failed() const {
    set_auth_failed(false);
    log_line("🔄 Auth failed flag reset for new user connection attempt");
}

void WebSocketService::set_webrequest_service(std::shared_ptr<WebRequestService> service) const {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->state.webrequest_service.swap(service);
    }
    log_line("🌐 ✅ WebRequest service set");
}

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
        set_trading_config(TradingConfig{provider_id, trading_url, std::move(read->api_key),
                                         std::move(read->api_secret), *api_base});
        log_line("🔑 Zephrel trading config set up for market data authentication");
    }

    co_await switch_provider(provider_id, std::move(url), std::nullopt);
    co_return co_await start_trading_connection(std::move(provider_id), std::move(trading_url), std::move(api_base),
                                                std::move(credentials));
}

async::Task<Result<void>> WebSocketService::start_trading_connection(std::string provider_id, std::string trading_url,
                                                                     std::optional<std::string> api_base,
                                                                     Json credentials) const {
    auto read = read_credentials(credentials);
    if (!read) co_return tl::make_unexpected(std::move(read.error()));
    if (read->api_key.empty()) co_return tl::make_unexpected(std::string("API key is empty"));
    if (!api_base) co_return tl::make_unexpected(std::string("API base URL not provided by frontend"));
    set_trading_config(TradingConfig{std::move(provider_id), std::move(trading_url), std::move(read->api_key),
                                     std::move(read->api_secret), std::move(*api_base)});

    {
        // Two trading supervisors would log in twice on one account.
        auto replacing = co_await shared_->supervisors.lock();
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
    set_trading_config(TradingConfig{provider_id, url, std::move(read->api_key), std::move(read->api_secret),
                                     std::string(kDefaultApiBase)});
    log_line("🔑 Credentials configured for single API connection");
    co_await switch_provider(std::move(provider_id), std::move(url), std::nullopt);
    co_return Result<void>{};
}

}  // namespace quintavo::connect
