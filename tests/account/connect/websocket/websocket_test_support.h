#pragma once
// Helpers of the WebSocket tests: a provider parser whose recognitions are
// fixed here and whose calls are recorded, a test certificate authority
// made with openssl, and services set up for a loopback peer with short
// time limits (with the scripted parser, or with a real adapter and a trade
// manager).

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/events.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/providers/provider_parser.h"
#include "account/trademanager/trade_manager.h"
#include "core/json.h"
#include "peer_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/network_lanes.h"
#include "support/recording_sink.h"

namespace quintavo::wstest {

using testing::RecordedEvent;
using testing::RecordingSink;
using testing::eventually;

// What the parser was asked to do, shared with the test.
struct ParserJournal {
    mutable std::mutex mutex;
    std::vector<Json> routed;             // every message a test operation saw
    std::vector<Json> user_events;        // handle_user_data_event
    std::vector<bool> user_events_with_trade_manager;
    std::vector<std::string> api_responses;  // handle_api_response ids

    std::vector<Json> routed_copy() const {
        std::lock_guard lock(mutex);
        return routed;
    }
    std::size_t user_event_count() const {
        std::lock_guard lock(mutex);
        return user_events.size();
    }
};

// Messages are JSON objects with a "kind": "ticker", "trade", "book",
// "account" (a trading message; taken unless "taken" is false); "id" makes
// an API response, "e" a user-data event. A Socket.IO event array
// ["ticker", {...}] counts as its second element.
struct ScriptedParserSetup {
    std::string name = "binance";
    std::size_t subscription_frames_per_symbol = 1;
    // An auth message, or the error the parser gives instead.
    tl::expected<std::string, std::string> auth = std::string(R"({"auth":"key"})");
    std::vector<std::string> private_subscriptions;
};

class ScriptedParser final : public providers::ProviderParser {
public:
    ScriptedParser(ScriptedParserSetup setup, std::shared_ptr<ParserJournal> journal)
        : setup_(std::move(setup)), journal_(std::move(journal)) {}

    std::string name() const override { return setup_.name; }
    bool is_ticker_message(const Json& m) const override { return kind(m) == "ticker"; }
    bool is_trade_message(const Json& m) const override { return kind(m) == "trade"; }
    bool is_book_ticker_message(const Json& m) const override { return kind(m) == "book"; }
    std::optional<providers::NormalizedTicker> parse_ticker(const Json& m) const override;
    std::optional<providers::NormalizedTrade> parse_trade(const Json& m) const override;
    std::optional<providers::NormalizedBookTicker> parse_book_ticker(const Json& m) const override;
    std::vector<std::string> build_subscription_messages(const std::vector<std::string>& symbols) const override;
    tl::expected<std::string, std::string> build_auth_message(std::string_view, std::string_view) const override {
        return setup_.auth;
    }
    std::vector<std::string> private_subscription_messages() const override { return setup_.private_subscriptions; }
    bool is_trading_message(const Json& m) const override;
    bool is_api_response(const Json& m) const override { return body(m).contains("id"); }
    bool is_user_data_event(const Json& m) const override { return body(m).contains("e"); }
    std::optional<std::string> response_id(const Json& m) const override;
    bool handle_user_data_event(const Json& m, providers::TradeManager* trades) override;
    bool handle_api_response(const Json& m, std::string_view id, providers::TradeManager*) override;

private:
    static const Json& body(const Json& m);
    static std::string kind(const Json& m);
    void note(const Json& m) const;

    ScriptedParserSetup setup_;
    std::shared_ptr<ParserJournal> journal_;
};

using testing::LogCapture;

// A certificate authority and a server certificate for localhost and
// 127.0.0.1 signed by it, made with the openssl tool in `folder`.
struct TestCertificates {
    std::filesystem::path ca;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// A service with a scripted parser, a recording sink as its application
// handle (market manager included) and its own connection flag; time
// limits shrunk to `scale`.
struct ServiceFixture {
    explicit ServiceFixture(ScriptedParserSetup setup = {}, std::chrono::milliseconds backoff_unit = std::chrono::milliseconds(20));

    void configure_market(std::string url, std::string provider = "binance",
                          std::optional<std::string> token = std::nullopt);
    void set_trading(std::string url, std::string key = "1001", std::string secret = "secret");
    std::vector<std::string> status_events() const;  // "global_connection_status" payloads

    std::shared_ptr<ParserJournal> journal = std::make_shared<ParserJournal>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedFlag flag = std::make_shared<Locked<bool>>(false);
    connect::WebSocketService service;
};

// A service with the real adapter of `provider` and a trade manager of its
// own, a recording sink as the application handle of both (prices handed to
// `chart_loaders`) and its own connection flag; short time limits.
struct AdapterFixture {
    AdapterFixture(std::string_view provider, std::chrono::milliseconds backoff_unit,
                   manager::ChartLoaderLookup chart_loaders = {});

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedFlag flag = std::make_shared<Locked<bool>>(false);
    connect::WebSocketService service;
    std::shared_ptr<trademanager::TradeManager> trades =
        std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{});
};


// The error text of `result`, or "(success)".
std::string error_of(const Result<void>& result);

// A task started on the runtime; its result arrives in `result`.
struct Running {
    std::future<Result<void>> result;
    async::TaskHandle handle;
    // The result if the task ends within `limit`.
    std::optional<Result<void>> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
};
Running start(async::Task<Result<void>> task);

// Opens a WebSocket to `url` on a task of its own.
std::shared_ptr<connect::WebSocketConnection> open_connection(const std::string& url);

// The connections the peer has accepted and not seen closed.
inline std::size_t open_connections(const PeerProcess& peer) {
    return peer.events("connection").size() - peer.events("close").size();
}

inline std::string parser_name(const connect::WebSocketService& service) { return service.parser()->name(); }

}  // namespace quintavo::wstest
