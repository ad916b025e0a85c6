// The account side of the Binance adapter: the WebSocket API requests, the
// user-data events and the answers.
#include <limits>
#include <set>

#include <fmt/format.h>

#include "account/providers/binance_provider.h"
#include "account/providers/binance_signing.h"
#include "account/providers/binance_support.h"
#include "account/providers/redaction.h"
#include "account/trademanager/trade_manager.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/utf8.h"

namespace quintavo::providers {
namespace {

using binance::read_number_text;
using binance::text_member;

constexpr std::string_view kProvider = "binance";
constexpr std::string_view kAuthId = "auth-1";
constexpr std::string_view kStreamId = "stream-1";
constexpr std::string_view kAccountId = "account-1";
constexpr std::string_view kTimeId = "time-1";
constexpr std::size_t kAnswerExcerptBytes = 100;

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The WebSocket API delivers a subscribed stream's events (and its own
// connection events) as {"subscriptionId": N, "event": {...}}; the
// listen-key stream sends the event itself, or in the combined form
// {"stream": "<listenKey>", "data": {...}}, as does "!serverShutdown". A
// combined market event stays the market side's.
const Json& unwrapped(const Json& message) {
    if (!message.is_object() || find_member(message, "e") || find_member(message, "id")) return message;
    if (const Json* event = find_member(message, "event"); event && event->is_object()) return *event;
    const Json* data = find_member(message, "data");
    if (!text_member(message, "stream") || !data || !data->is_object()) return message;
    const auto* type = text_member(*data, "e");
    return type && !binance::is_market_event_type(*type) ? *data : message;
}

// Events that end the session's account stream: the connection is then
// replaced, as after a drop, which logs on and subscribes afresh.
bool is_stream_end(std::string_view type) { return type == "eventStreamTerminated" || type == "serverShutdown"; }

bool is_event(const Json& message, std::string_view type) {
    if (!message.is_object()) return false;
    const auto* e = text_member(message, "e");
    return e && *e == type;
}

bool status_is_200(const Json& message) {
    if (!message.is_object()) return false;
    const Json* status = find_member(message, "status");
    return status && status->is_number_integer() && status->get<std::int64_t>() == 200;
}

// The first `limit` bytes of `text`, cut back to the start of a character.
std::string_view excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::optional<double> number_or_zero(const Json& object, std::string_view key) {
    if (!text_member(object, key)) return std::nullopt;
    return read_number_text(find_member(object, key)).value_or(0.0);
}

trademanager::Side side_of(std::string_view text) {
    return text == "SELL" ? trademanager::Side::Short : trademanager::Side::Long;
}

trademanager::OrderType order_type_of(std::string_view text) {
    using trademanager::OrderType;
    if (text == "LIMIT") return OrderType::Limit;
    if (text == "STOP") return OrderType::Stop;
    if (text == "STOP_LOSS_LIMIT") return OrderType::StopLimit;
    return OrderType::Market;
}

trademanager::OrderStatus status_of(std::string_view text) {
    using trademanager::OrderStatus;
    if (text == "PARTIALLY_FILLED") return OrderStatus::PartiallyFilled;
    if (text == "FILLED") return OrderStatus::Filled;
    if (text == "CANCELED") return OrderStatus::Canceled;
    if (text == "REJECTED") return OrderStatus::Rejected;
    // Expired by the self-trade prevention: finished as an expiry is.
    if (text == "EXPIRED" || text == "EXPIRED_IN_MATCH") return OrderStatus::Expired;
    return OrderStatus::New;
}

trademanager::Balance balance_of(const PositionUpdate& update) {
    return {update.asset, update.free + update.locked, update.free, update.locked, 0.0, 0.0, update.timestamp,
            update.provider};
}

}  // namespace

namespace binance {

trademanager::OrderStatusUpdate order_status_update(const OrderUpdate& update) {
    trademanager::OrderStatusUpdate out;
    out.order_id = update.order_id;
    out.client_order_id = update.client_order_id;
    out.symbol = update.symbol;
    out.provider = update.provider;
    out.quantity = update.quantity;
    out.price = update.price;
    out.filled_quantity = update.executed_quantity;
    out.average_fill_price = update.average_price;
    out.commission = update.commission;
    out.timestamp = update.timestamp;
    out.side = side_of(update.side);
    out.status = status_of(update.status);
    out.order_type = order_type_of(update.order_type);
    return out;
}

tl::expected<std::string, std::string> build_logon_request(std::string_view api_key, std::string_view secret,
                                                           std::int64_t timestamp) {
    // Parameters sorted by name: apiKey, recvWindow, timestamp; values unescaped.
    std::string payload = "apiKey=";
    payload.append(api_key)
        .append("&recvWindow=")
        .append(std::to_string(kRecvWindowMs))
        .append("&timestamp=")
        .append(std::to_string(timestamp));
    auto seed = read_ed25519_secret(secret);
    if (!seed) return tl::make_unexpected(seed.error());
    auto signature = sign_ed25519_base64(*seed, payload);
    seed->fill(0);
    Json params = Json::object();
    params["apiKey"] = std::string(api_key);
    params["recvWindow"] = kRecvWindowMs;
    params["signature"] = std::move(signature);
    params["timestamp"] = timestamp;
    Json request = Json::object();
    request["id"] = kAuthId;
    request["method"] = "session.logon";
    request["params"] = std::move(params);
    return compact(request);
}

}  // namespace binance

tl::expected<std::string, std::string> BinanceProvider::build_auth_message(std::string_view api_key,
                                                                           std::string_view secret) const {
    return binance::build_logon_request(api_key, secret, static_cast<std::int64_t>(binance::now_ms()));
}

tl::expected<std::string, std::string> BinanceProvider::build_auth_message_at(
    std::string_view api_key, std::string_view secret, std::chrono::milliseconds clock_offset) const {
    return binance::build_logon_request(api_key, secret,
                                        static_cast<std::int64_t>(binance::now_ms()) + clock_offset.count());
}

std::optional<std::string> BinanceProvider::server_time_request() const {
    Json request = Json::object();
    request["id"] = kTimeId;
    request["method"] = "time";
    return compact(request);
}

namespace {

// An answer's error: its code and message, as the service wrote them.
struct ApiError {
    std::int64_t code = 0;
    std::string text;
};

std::optional<ApiError> api_error(const Json& message) {
    const Json* error = find_member(message, "error");
    if (!error) return std::nullopt;
    ApiError out;
    if (error->is_object()) {
        const Json* code = find_member(*error, "code");
        if (code && code->is_number_integer()) out.code = code->get<std::int64_t>();
        const auto* msg = text_member(*error, "msg");
        out.text = msg ? *msg : compact(*error);
        if (out.code != 0) out.text = fmt::format("{} ({})", out.text, out.code);
    } else {
        out.text = compact(*error);
    }
    return out;
}

// Codes retrying cannot mend: the key, its signature, its permissions.
bool is_credential_error(std::int64_t code) {
    return code == -2015 || code == -2014 || code == -1022 || code == -1002 || code == -2008;
}

}  // namespace

std::optional<SessionAnswer> BinanceProvider::session_answer(const Json& message) const {
    using Request = SessionAnswer::Request;
    if (!message.is_object()) return std::nullopt;
    const Json* id = find_member(message, "id");
    if (!id) return std::nullopt;
    const auto error = api_error(message);
    SessionAnswer answer;
    if (id->is_number()) {
        // A SUBSCRIBE of the market streams: {"result":null,"id":1}, or an error.
        answer.request = Request::PublicSubscription;
        if (id->is_number_unsigned()) answer.request_id = id->get<std::uint64_t>();
        answer.accepted = !error;
        if (error) answer.reason = error->text;
        return answer;
    }
    if (id->is_null()) {
        // No request is answered: a key revoked or deleted during the session.
        if (!error || !is_credential_error(error->code)) return std::nullopt;
        answer.request = Request::Logon;
        answer.reason = error->text;
        answer.final = true;
        return answer;
    }
    if (!id->is_string()) return std::nullopt;
    const auto& name = id->get_ref<const std::string&>();
    if (name == kAuthId)
        answer.request = Request::Logon;
    else if (name == kStreamId)
        answer.request = Request::AccountSubscription;
    else if (name == kTimeId)
        answer.request = Request::ServerTime;
    else
        return std::nullopt;
    answer.accepted = status_is_200(message);
    if (answer.accepted) {
        if (answer.request == Request::ServerTime) {
            const Json* result = find_member(message, "result");
            const Json* time = result && result->is_object() ? find_member(*result, "serverTime") : nullptr;
            if (auto stamp = binance::unsigned_value(time)) {
                answer.server_time = static_cast<std::int64_t>(*stamp);
            } else {
                answer.accepted = false;
                answer.reason = "the server's time answer holds no time";
            }
        }
        return answer;
    }
    answer.reason = error ? error->text : compact(redact_credentials(message));
    answer.final = error && is_credential_error(error->code);
    answer.clock = error && error->code == -1021;  // the request's time is outside the server's window
    return answer;
}

std::optional<std::string> BinanceProvider::subscription_refusal(const std::vector<std::string>& symbols) const {
    // The streams the connection would hold: a symbol listed twice is held once.
    const auto topics = subscription_topics(symbols);
    const std::size_t streams = std::set<std::string>(topics.begin(), topics.end()).size();
    if (streams <= binance::kStreamsPerConnection) return std::nullopt;
    return fmt::format("Too many symbols for one Binance connection: {} symbols need {} streams, at most {} are allowed",
                       symbols.size(), streams, binance::kStreamsPerConnection);
}

std::vector<std::string> BinanceProvider::private_subscription_messages() const {
    Json request = Json::object();
    request["id"] = kStreamId;
    request["method"] = "userDataStream.subscribe";
    return {compact(request)};
}

std::optional<std::string> BinanceProvider::account_status_request() const {
    Json params = Json::object();
    params["timestamp"] = binance::now_ms();
    Json request = Json::object();
    request["id"] = kAccountId;
    request["method"] = "account.status";
    request["params"] = std::move(params);
    return compact(request);
}

bool BinanceProvider::is_api_response(const Json& message) const {
    return message.is_object() && find_member(message, "id");
}

// A market event in raw form also carries "e": it is never account data.
bool BinanceProvider::is_user_data_event(const Json& wrapped) const {
    const Json& message = unwrapped(wrapped);
    if (!message.is_object()) return false;
    const Json* e = find_member(message, "e");
    if (!e) return false;
    return !(e->is_string() && binance::is_market_event_type(e->get_ref<const std::string&>()));
}

bool BinanceProvider::is_trading_message(const Json& message) const {
    return is_api_response(message) || is_user_data_event(message);
}

std::optional<std::string> BinanceProvider::event_type(const Json& wrapped) const {
    const Json& message = unwrapped(wrapped);
    if (!message.is_object()) return std::nullopt;
    if (const auto* e = text_member(message, "e")) return *e;
    return std::nullopt;
}

std::optional<std::string> BinanceProvider::response_id(const Json& message) const {
    if (!message.is_object()) return std::nullopt;
    if (const auto* id = text_member(message, "id")) return *id;
    return std::nullopt;
}

bool BinanceProvider::is_balance_event(const Json& m) const { return is_event(m, "balanceUpdate"); }
bool BinanceProvider::is_position_event(const Json& m) const { return is_event(m, "outboundAccountPosition"); }
bool BinanceProvider::is_order_event(const Json& m) const { return is_event(m, "executionReport"); }
bool BinanceProvider::is_account_update_event(const Json& m) const { return is_event(m, "accountUpdate"); }
bool BinanceProvider::is_list_status_event(const Json& m) const { return is_event(m, "listStatus"); }

std::optional<BalanceUpdate> BinanceProvider::parse_balance_update(const Json& message) const {
    if (!is_balance_event(message)) return std::nullopt;
    const auto* asset = text_member(message, "a");
    const auto delta = read_number_text(find_member(message, "d"));
    if (!asset || !delta) return std::nullopt;
    const auto timestamp = binance::timestamp_member(message, "E");
    if (!timestamp) return std::nullopt;
    return BalanceUpdate{*asset, *delta, *delta, 0.0, *timestamp, std::string(kProvider)};
}

namespace {

std::optional<PositionUpdate> asset_position(const Json& element, std::uint64_t timestamp) {
    if (!element.is_object()) return std::nullopt;
    const auto* asset = text_member(element, "a");
    const auto free = read_number_text(find_member(element, "f"));
    const auto locked = read_number_text(find_member(element, "l"));
    if (!asset || !free || !locked) return std::nullopt;
    return PositionUpdate{*asset, *free, *locked, timestamp, std::string(kProvider)};
}

}  // namespace

std::optional<PositionUpdate> BinanceProvider::parse_position_update(const Json& message) const {
    if (!is_position_event(message)) return std::nullopt;
    const Json* balances = find_member(message, "B");
    if (!balances || !balances->is_array() || balances->empty()) return std::nullopt;
    const auto timestamp = binance::timestamp_member(message, "E");
    if (!timestamp) return std::nullopt;
    return asset_position(balances->front(), *timestamp);
}

namespace binance {

std::vector<PositionUpdate> position_updates(const Json& message) {
    std::vector<PositionUpdate> out;
    if (!is_event(message, "outboundAccountPosition")) return out;
    const Json* balances = find_member(message, "B");
    const auto timestamp = binance::timestamp_member(message, "E");
    if (!balances || !balances->is_array() || !timestamp) return out;
    for (const auto& element : *balances)
        if (auto update = asset_position(element, *timestamp)) out.push_back(std::move(*update));
    return out;
}

}  // namespace binance

std::optional<OrderUpdate> BinanceProvider::parse_order_update(const Json& message) const {
    if (!is_order_event(message)) return std::nullopt;
    OrderUpdate out;
    const auto order_id = binance::unsigned_value(find_member(message, "i"));
    const auto* client_order_id = text_member(message, "c");
    const auto* symbol = text_member(message, "s");
    const auto* side = text_member(message, "S");
    const auto* order_type = text_member(message, "o");
    const auto* status = text_member(message, "X");
    const auto quantity = read_number_text(find_member(message, "q"));
    const auto price = number_or_zero(message, "p");
    const auto executed = number_or_zero(message, "z");
    const auto average = number_or_zero(message, "L");
    const auto commission = number_or_zero(message, "n");
    const Json* commission_asset = find_member(message, "N");
    const auto* execution_type = text_member(message, "x");
    const Json* reject_reason = find_member(message, "r");
    const Json* trade_id = find_member(message, "t");
    if (!order_id || !client_order_id || !symbol || !side || !order_type || !status || !quantity || !price ||
        !executed || !average || !commission || !commission_asset || !execution_type || !reject_reason || !trade_id)
        return std::nullopt;
    const auto timestamp = binance::timestamp_member(message, "E");
    if (!timestamp) return std::nullopt;
    out.order_id = std::to_string(*order_id);
    out.client_order_id = *client_order_id;
    out.symbol = *symbol;
    out.side = *side;
    out.order_type = *order_type;
    out.status = *status;
    out.quantity = *quantity;
    out.price = *price;
    out.executed_quantity = *executed;
    out.average_price = *average;
    out.commission = *commission;
    out.commission_asset = commission_asset->is_string() ? commission_asset->get<std::string>() : std::string();
    out.execution_type = *execution_type;
    out.reject_reason = reject_reason->is_string() ? reject_reason->get<std::string>() : std::string("NONE");
    if (auto id = binance::unsigned_value(trade_id);
        id && *id >= 1 && *id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out.trade_id = *id;
    out.timestamp = *timestamp;
    out.provider = kProvider;
    return out;
}

std::optional<AccountUpdate> BinanceProvider::parse_account_update(const Json& message) const {
    if (!is_account_update_event(message)) return std::nullopt;
    const Json* account = find_member(message, "a");
    if (!account || !account->is_object()) return std::nullopt;
    const Json* balances = find_member(*account, "B");
    if (!balances || !balances->is_array()) return std::nullopt;
    const auto timestamp = binance::timestamp_member(message, "E");
    if (!timestamp) return std::nullopt;
    AccountUpdate out;
    out.account_type = "futures";
    for (const auto& element : *balances) {
        if (!element.is_object()) return std::nullopt;
        const auto* asset = text_member(element, "a");
        const auto total = number_or_zero(element, "wb");
        const auto available = number_or_zero(element, "cw");
        if (!asset || !total || !available || !text_member(element, "bc")) return std::nullopt;
        out.balances.push_back(
            BalanceUpdate{*asset, *total, *available, *total - *available, *timestamp, std::string(kProvider)});
        out.total_wallet_balance += *total;
    }
    out.total_margin_balance = out.total_wallet_balance;
    out.timestamp = *timestamp;
    out.can_trade = out.can_withdraw = out.can_deposit = true;
    out.provider = kProvider;
    return out;
}

std::optional<ListStatusUpdate> BinanceProvider::parse_list_status(const Json& message) const {
    if (!is_list_status_event(message)) return std::nullopt;
    const auto list_id = binance::unsigned_value(find_member(message, "g"));
    const auto* status_type = text_member(message, "l");
    const auto* client_id = text_member(message, "C");
    const auto* symbol = text_member(message, "s");
    const Json* orders = find_member(message, "O");
    if (!list_id || !status_type || !client_id || !symbol || !orders || !orders->is_array()) return std::nullopt;
    const auto timestamp = binance::timestamp_member(message, "E");
    if (!timestamp) return std::nullopt;
    ListStatusUpdate out{std::to_string(*list_id), *status_type, *client_id, *symbol, {}, *timestamp,
                         std::string(kProvider)};
    for (const auto& element : *orders)
        if (auto order = parse_order_update(element)) out.orders.push_back(std::move(*order));
    return out;
}

bool BinanceProvider::handle_user_data_event(const Json& wrapped, TradeManager* trades) {
    const Json& message = unwrapped(wrapped);
    if (!message.is_object()) return false;
    const auto* type = text_member(message, "e");
    if (!type || binance::is_market_event_type(*type)) return false;
    if (*type == "eventStreamTerminated") {
        log_line("📡 ⚠️ User Data Stream terminated by the server - the connection is replaced");
        return true;
    }
    if (*type == "serverShutdown") {
        log_line("🔌 ⚠️ Binance server shutting down - the connection is replaced");
        return true;
    }
    if (!trades) return false;
    if (*type == "balanceUpdate") {
        // "d" is the change of the balance, not the balance.
        // "T" is when the change cleared: an absolute figure of that time or
        // later ("u" of a position) already holds it.
        if (auto update = parse_balance_update(message)) {
            using Change = trademanager::LiveBalanceManager::Change;
            const auto cleared = binance::unsigned_value(find_member(message, "T")).value_or(0);
            // The event carries no id: its event time and amount tell a
            // repeated delivery from a second change of the same millisecond.
            const Json* time = find_member(message, "E");
            const Json* amount = find_member(message, "d");
            const std::string key = (time ? compact(*time) : "") + "/" + (amount ? compact(*amount) : "");
            const auto changed = trades->live_balances->apply_balance_change(update->asset, update->total,
                                                                             update->timestamp, cleared, key);
            if (changed.outcome == Change::Applied)
                logf("💰 Balance update: {} = {} (change {})", update->asset, plain_number(changed.balance.total),
                     plain_number(update->total));
            else if (changed.outcome == Change::AlreadyCounted)
                logf("💰 Balance change of {} skipped: {} (the balance already holds it)", update->asset,
                     plain_number(update->total));
            else
                logf("💰 Balance change of {} not applied: {} (its balance is not known yet)", update->asset,
                     plain_number(update->total));
        }
    } else if (*type == "executionReport") {
        if (auto update = parse_order_update(message)) {
            logf("📋 Order update: {} {} {} @ {} ({})", update->symbol, update->side, plain_number(update->quantity),
                 plain_number(update->price), update->status);
            trades->live_orders->apply_order_update(binance::order_status_update(*update));
        }
    } else if (*type == "outboundAccountPosition") {
        // Every asset the change touched, not only the first; "u" is the
        // time of the last change the figures hold.
        const auto as_of = binance::unsigned_value(find_member(message, "u")).value_or(0);
        for (const auto& update : binance::position_updates(message)) {
            if (trades->live_balances->update_balance(balance_of(update), as_of))
                logf("📊 Position update: {} free={} locked={}", update.asset, plain_number(update.free),
                     plain_number(update.locked));
            else
                logf("📊 Position of {} skipped: older than the one held", update.asset);
        }
    } else {
        logf("📊 Other account event: {}", *type);
    }
    return true;
}

bool BinanceProvider::ends_session(const Json& wrapped) const {
    const Json& message = unwrapped(wrapped);
    if (!message.is_object()) return false;
    const auto* type = text_member(message, "e");
    return type && is_stream_end(*type);
}

bool BinanceProvider::handle_api_response(const Json& message, std::string_view request_id, TradeManager* trades) {
    const Json* id = message.is_object() ? find_member(message, "id") : nullptr;
    const auto error = message.is_object() ? api_error(message) : std::nullopt;
    if (id && id->is_null() && error) {
        // No request is answered: a revoked key is a refused logon; any other
        // code is the service's complaint about a request it could not read.
        if (is_credential_error(error->code))
            logf("🔑 ❌ WebSocket API authentication failed: {}", compact(redact_credentials(message)));
        else
            logf("💼 ❌ WebSocket API error: {}", compact(redact_credentials(message)));
        return true;
    }
    if (id && id->is_number()) {
        if (error)
            logf("📡 ❌ Market stream subscription refused (request {}): {}", compact(*id), error->text);
        else if (const Json* result = find_member(message, "result"); result && result->is_null())
            logf("📡 ✅ Market stream subscription confirmed (request {})", compact(*id));
        else
            logf("📡 Market stream answer (request {}): {}", compact(*id), excerpt(compact(message), kAnswerExcerptBytes));
        return true;
    }
    if (request_id == kAccountId) {
        if (status_is_200(message))
            if (const Json* result = find_member(message, "result")) (void)handle_user_data_event(*result, trades);
    } else if (request_id == kStreamId) {
        if (status_is_200(message)) log_line("📡 ✅ User Data Stream subscription successful");
        else logf("📡 ❌ User Data Stream subscription failed: {}", compact(redact_credentials(message)));
    } else if (request_id == kAuthId) {
        if (status_is_200(message)) log_line("🔑 ✅ Binance WebSocket API authentication successful");
        else logf("🔑 ❌ WebSocket API authentication failed: {}", compact(redact_credentials(message)));
    } else {
        const auto text = compact(redact_credentials(message));
        logf("💼 WebSocket API response [{}]: {}", request_id, excerpt(text, kAnswerExcerptBytes));
    }
    return true;
}

}  // namespace quintavo::providers
