/*
 * Provides the scripted parser, certificates, service fixtures and task helpers that the WebSocket
 * tests share. The parser sorts messages by a few JSON keys and writes what it was handed into a
 * journal, which the fixture also holds so that a test can read it. The journal is locked on each
 * write, since the service may call the parser on a runtime thread while the test looks on.
 * Fixtures wire the parser, sink, flag and time limits into the service before a test opens a
 * connection, and the task helpers bring a coroutine's result back to the test's thread.
 */
#include "websocket_test_support.h"

#include <condition_variable>
#include <thread>
#include <stdexcept>

#include "core/async/runtime.h"
#include "core/log.h"
#include "platform/child_process.h"
#include "support/temp_home.h"

namespace quintavo::wstest {

// ---- ScriptedParser

const Json& ScriptedParser::body(const Json& m) {
    // For ["ticker", {"kind":"ticker"}] this is the inner object; a one-element array has no
    // second element and is returned whole. The result refers into `m`, which must outlive it.
    if (m.is_array() && m.size() >= 2) return m[1];
    return m;
}

std::string ScriptedParser::kind(const Json& m) {
    const Json& b = body(m);
    // value() throws on anything but an object, so other JSON gives "", which matches no kind.
    return b.is_object() ? b.value("kind", "") : "";
}

// Records the message as received, with any event array around it, not the unwrapped body. It can
// be const because the journal is reached through a pointer.
void ScriptedParser::note(const Json& m) const {
    std::lock_guard lock(journal_->mutex);
    journal_->routed.push_back(m);
}

std::optional<providers::NormalizedTicker> ScriptedParser::parse_ticker(const Json& m) const {
    // Noted before the symbol check, so a ticker refused with nullopt still shows up in the
    // journal.
    note(m);
    const Json& b = body(m);
    // This also guards the lookup below: operator[] on a const Json must not be given a missing
    // key.
    if (!b.contains("symbol")) return std::nullopt;
    providers::NormalizedTicker t;
    t.symbol = b["symbol"].get<std::string>();
    t.price = b.value("price", 0.0);
    return t;
}

// Unlike parse_ticker, a missing symbol is no refusal here: an object without one gives a trade
// with an empty symbol and, lacking a price, 0.0.
std::optional<providers::NormalizedTrade> ScriptedParser::parse_trade(const Json& m) const {
    note(m);
    const Json& b = body(m);
    providers::NormalizedTrade t;
    t.symbol = b.value("symbol", "");
    t.price = b.value("price", 0.0);
    return t;
}

std::optional<providers::NormalizedBookTicker> ScriptedParser::parse_book_ticker(const Json& m) const {
    note(m);
    const Json& b = body(m);
    providers::NormalizedBookTicker t;
    t.symbol = b.value("symbol", "");
    t.bid_price = b.value("bid", 0.0);
    return t;
}

// Symbols A and B with two frames each give A part 0, A part 1, B part 0, B part 1. A setting of 0
// gives an empty list.
std::vector<std::string> ScriptedParser::build_subscription_messages(const std::vector<std::string>& symbols) const {
    std::vector<std::string> frames;
    for (const auto& symbol : symbols)
        for (std::size_t i = 0; i < setup_.subscription_frames_per_symbol; ++i)
            frames.push_back(Json{{"subscribe", symbol}, {"part", i}}.dump());
    return frames;
}

bool ScriptedParser::is_trading_message(const Json& m) const {
    const Json& b = body(m);
    // An "id" or "e" key is enough whatever the kind, so {"id":"7"} is a trading message and
    // {"kind":"ticker"} is not.
    return kind(m) == "account" || (b.is_object() && (b.contains("id") || b.contains("e")));
}

std::optional<std::string> ScriptedParser::response_id(const Json& m) const {
    const Json& b = body(m);
    // Only string ids count: {"id":"7"} gives 7 as text, while {"id":7} gives nullopt.
    if (b.contains("id") && b["id"].is_string()) return b["id"].get<std::string>();
    return std::nullopt;
}

bool ScriptedParser::handle_user_data_event(const Json& m, providers::TradeManager* trades) {
    // Both lists grow under one lock, so entry i of one belongs to entry i of the other.
    std::lock_guard lock(journal_->mutex);
    journal_->user_events.push_back(m);
    journal_->user_events_with_trade_manager.push_back(trades != nullptr);
    // A message is taken unless it says otherwise: {"e":"x","taken":false} returns false.
    return body(m).value("taken", true);
}

bool ScriptedParser::handle_api_response(const Json&, std::string_view id, providers::TradeManager*) {
    std::lock_guard lock(journal_->mutex);
    journal_->api_responses.emplace_back(id);
    return true;
}

// ---- certificates

namespace {

// Runs in `folder`, so the bare file names in the arguments are read and written there. A process
// that yields no result and a non-zero exit both throw, with the matching error text.
void openssl(const std::filesystem::path& folder, std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = "openssl";
    request.args = std::move(args);
    request.working_dir = folder;
    request.timeout = std::chrono::seconds(30);
    auto out = platform::run_process(request);
    if (!out || out->exit_code != 0)
        throw std::runtime_error("openssl failed: " + (out ? out->stderr_text : out.error()));
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Clients match the host they dialled against subjectAltName, so both the name and the
    // loopback address are listed.
    testing::write_file(folder / "server.ext",
               "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // The order matters: the last command signs server.csr with the authority's key and reads
    // files made by the steps before it. -nodes leaves the keys unencrypted, so openssl asks for
    // no passphrase.
    openssl(folder, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quintavo Test CA"});
    openssl(folder, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    openssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    return {folder / "ca.pem", folder / "server.pem", folder / "server.key"};
}

// ---- ServiceFixture

namespace {

// Limits for a loopback peer: a connect or a silence this long is a fault.
connect::ConnectionTimings loopback_timings(std::chrono::milliseconds backoff_unit) {
    connect::ConnectionTimings timings;
    // Even a full connect limit followed by a full idle limit, 3 s + 5 s = 8 s, stays below the 10
    // s that Running::wait allows by default.
    timings.client.connect = std::chrono::seconds(3);
    timings.client.idle = std::chrono::seconds(5);
    timings.backoff_unit = backoff_unit;
    return timings;
}

}  // namespace

ServiceFixture::ServiceFixture(ScriptedParserSetup setup, std::chrono::milliseconds backoff_unit)
    : service(testing::network_lanes()->websocket(), "binance") {
    // Replaces the parser the service got for its provider name. The journal stays shared with the
    // fixture, which is how a test sees the calls.
    service.set_parser(std::make_unique<ScriptedParser>(std::move(setup), journal));
    service.set_app_handle(sink);
    service.set_connection_status_ref(flag);
    service.set_timings(loopback_timings(backoff_unit));
}

void ServiceFixture::configure_market(std::string url, std::string provider, std::optional<std::string> token) {
    service.set_market_config(connect::MarketDataConfig{std::move(provider), std::move(url), std::move(token)});
    // A new service starts with this off, so it is switched on here, before the test starts the
    // connection.
    service.set_should_reconnect(true);
}

void ServiceFixture::set_trading(std::string url, std::string key, std::string secret) {
    // The account of the service's provider: the trading socket reads and
    // logs on with the parser the fixture set.
    service.set_trading_config(connect::TradingConfig{service.parser()->name(), std::move(url), std::move(key),
                                                      std::move(secret), "http://127.0.0.1:8090"});
}

std::vector<std::string> ServiceFixture::status_events() const {
    std::vector<std::string> out;
    for (const auto& e : sink->named("global_connection_status")) out.push_back(e.payload.get<std::string>());
    return out;
}

// No parser is set, so the service keeps the one it made for `provider`. The trade manager gets
// its sink before the service gets the trade manager.
AdapterFixture::AdapterFixture(std::string_view provider, std::chrono::milliseconds backoff_unit,
                               manager::ChartLoaderLookup chart_loaders)
    : service(testing::network_lanes()->websocket(), provider) {
    service.set_app_handle(sink, std::move(chart_loaders));
    service.set_connection_status_ref(flag);
    service.set_timings(loopback_timings(backoff_unit));
    trades->set_app_handle(sink);
    service.replace_trade_manager(trades);
}

// ---- tasks

std::string error_of(const Result<void>& result) { return result ? std::string("(success)") : result.error(); }

// The task and promise are passed as parameters, not captured: the lambda is a temporary that is
// gone after this statement, while parameters live on in the coroutine's frame.
Running start(async::Task<Result<void>> task) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    Running running;
    running.result = promise->get_future();
    running.handle = async::runtime().spawn(
        [](async::Task<Result<void>> t, std::shared_ptr<std::promise<Result<void>>> p) -> async::Task<void> {
            p->set_value(co_await std::move(t));
        }(std::move(task), promise));
    return running;
}

// An empty result means still running, and wait may be called again. Once it has returned a result
// the future is spent, so it must not be called a second time.
std::optional<Result<void>> Running::wait(std::chrono::milliseconds limit) {
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// Blocks the calling thread until the attempt ends, so call it from the test's thread, not from a
// coroutine on the runtime. A failure throws, so the caller never goes on with a missing socket.
std::shared_ptr<connect::WebSocketConnection> open_connection(const std::string& url) {
    auto opened = async::block_on(async::runtime(), connect::WebSocketConnection::open(url, connect::ClientTimeouts{}));
    if (!opened) throw std::runtime_error("cannot open " + url + ": " + opened.error().reason);
    return *opened;
}

}  // namespace quintavo::wstest
