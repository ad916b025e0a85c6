// The private side of the Bybit adapter: login, private subscriptions,
// operation answers, account records and the private topics.

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <sodium.h>

#include "account/providers/bybit.h"
#include "account/providers/bybit_fields.h"
#include "account/trademanager/trade_manager.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/sodium.h"

namespace quintavo::providers {
namespace {

using bybit::amount_member;
using bybit::text_member;
using bybit::topic_is;
namespace live = trademanager;

// Stamped into the records built below. apply_position spells the same name out again in its
// "_bybit" key suffix, which a change here does not reach.
constexpr std::string_view kProvider = "bybit";
constexpr std::uint64_t kAuthValidity = 10000;  // ms
constexpr std::chrono::seconds kHeartbeatPeriod{20};
constexpr std::string_view kTestnetSite = "https://testnet.bybit.com";
// The order here is the order of the subscription frames, and is_private_topic accepts exactly
// these names. The last branch of handle_user_data_event takes whatever is not order, wallet or
// position as an execution, so a topic added here needs a branch of its own there.
constexpr std::array<std::string_view, 4> kPrivateTopics = {"wallet", "position", "order", "execution"};

// One line of JSON without added spaces. The replace handler turns invalid UTF-8 into a
// replacement character where the default would throw, which matters because received frames are
// logged through this too.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The whole topic is compared, not a prefix: "orderbook.1.BTCUSDT" must not pass for "order".
bool is_private_topic(const Json& message) {
    const std::string* topic = text_member(message, "topic");
    if (!topic) return false;
    for (auto name : kPrivateTopics)
        if (*topic == name) return true;
    return false;
}

// The first element of a non-empty "data" list under `topic`, when it is an
// object.
const Json* first_data_object(const Json& message, std::string_view topic) {
    // The result points into `message` and lives no longer than it. The parse methods built on
    // this see the first element alone, while handle_user_data_event walks the whole list.
    if (!message.is_object() || !topic_is(message, topic)) return nullptr;
    const Json* data = find_member(message, "data");
    if (!data || !data->is_array() || data->empty() || !data->front().is_object()) return nullptr;
    return &data->front();
}

// A required text amount: none when absent or not a text; `unreadable` when
// the text is not a number.
std::optional<double> required_amount(const Json& object, std::string_view key, double unreadable) {
    // Keeps two failures apart: with `unreadable` 0, a "qty" of "abc" gives 0 and the record
    // survives, while a missing "qty" or the JSON number 5 gives none and the caller drops the
    // record.
    const std::string* text = text_member(object, key);
    if (!text) return std::nullopt;
    return bybit::read_decimal(*text).value_or(unreadable);
}

// What of a coin is free. A unified account no longer fills
// "availableToWithdraw" (it arrives as ""): the free part is then the wallet
// balance less the margin of positions and orders and what spot orders
// lock. A margin field that is there but unreadable leaves nothing known to
// be free, and so does an unreadable "availableToWithdraw" with no margin
// fields; only a coin entry with neither counts wholly free.
double free_balance(const Json& coin, double total) {
    // A readable figure from the service wins as it stands; it is not compared with `total` or
    // with the margin fields.
    if (auto available = amount_member(coin, "availableToWithdraw")) return *available;
    bool margins = false;
    double held = 0;
    // Absent fields count nothing and present ones add up: a total of 100 with "20", "10" and "5"
    // holds 35 and leaves 65 free. One unreadable field ends the sum with 0, since a partial sum
    // would overstate what is free.
    for (std::string_view key : {"totalPositionIM", "totalOrderIM", "locked"}) {
        const Json* value = find_member(coin, key);
        if (!value) continue;
        margins = true;
        auto amount = value->is_string() ? bybit::read_decimal(value->get_ref<const std::string&>()) : std::nullopt;
        if (!amount) return 0;
        held += *amount;
    }
    // Without margin fields, an "availableToWithdraw" that is present has already proved
    // unreadable above, so it gives 0 and not the whole balance.
    if (!margins) return find_member(coin, "availableToWithdraw") ? 0 : total;
    // The clamp covers margin beyond the coin's own balance and balances below zero: a total of
    // 100 with 120 held gives 0, not -20.
    return std::max(0.0, total - held);
}

// What of a coin is locked: the part of its balance that is not free. A
// coin below zero (a fee paid by a borrow) is a debt, with nothing locked.
double locked_part(double total, double available) { return std::max(0.0, total - available); }

// One coin entry of a wallet element; an unreadable balance is none unless
// `unreadable_total` stands in for it.
std::optional<BalanceUpdate> coin_balance(const Json& coin, std::optional<double> unreadable_total,
                                          std::uint64_t timestamp) {
    if (!coin.is_object()) return std::nullopt;
    const std::string* asset = text_member(coin, "coin");
    const std::string* total_text = text_member(coin, "walletBalance");
    if (!asset || !total_text) return std::nullopt;
    auto total = bybit::read_decimal(*total_text);
    if (!total) total = unreadable_total;
    if (!total) return std::nullopt;
    // The text must be present but may be empty. An entry without it gives no record here, so the
    // wholly free case of free_balance is reached through apply_wallet and not through this
    // function.
    if (!text_member(coin, "availableToWithdraw")) return std::nullopt;
    const std::optional<double> available = free_balance(coin, *total);
    return BalanceUpdate{.asset = *asset,
                         .total = *total,
                         .available = *available,
                         .locked = locked_part(*total, *available),
                         .timestamp = timestamp,
                         .provider = std::string(kProvider)};
}

// "creationTime" must be present; a value that is not an unsigned integer
// gives now.
std::optional<std::uint64_t> creation_time(const Json& message, const BybitProvider::Clock& clock) {
    // Absence is a failure here, unlike in message_time: the parse methods return no record
    // without this key, while the live handlers go on with the clock.
    const Json* time = find_member(message, "creationTime");
    if (!time) return std::nullopt;
    return time->is_number_unsigned() ? time->get<std::uint64_t>() : clock();
}

// The handler's message time: read anew for every element.
std::uint64_t message_time(const Json& message, const BybitProvider::Clock& clock) {
    const Json* time = find_member(message, "creationTime");
    return time && time->is_number_unsigned() ? time->get<std::uint64_t>() : clock();
}

// Absent, not a text and unreadable all become 0, so the result cannot tell a missing figure from
// a real zero. Where that matters, required_amount or amount_member is used instead.
double amount_or_zero(const Json& object, std::string_view key) { return amount_member(object, key).value_or(0); }

// The fallback stands in for an absent or non-text member; an empty text is a value and is
// returned empty.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    const std::string* text = text_member(object, key);
    return text ? *text : std::string(fallback);
}

// An exact, case-sensitive comparison: "Sell" gives Short, and every other text, the callers'
// "UNKNOWN" fallback included, gives Long.
live::Side map_side(std::string_view side) { return side == "Sell" ? live::Side::Short : live::Side::Long; }

live::OrderType map_order_type(const Json& element) {
    const std::string* type = text_member(element, "orderType");
    return type && *type == "Limit" ? live::OrderType::Limit : live::OrderType::Market;
}

// The service's order statuses: "PartiallyFilledCanceled" (the rest of a
// partly filled order cancelled) and "Deactivated" (a conditional order
// cancelled before it was triggered) are finished; "Untriggered" and
// "Triggered" still wait, as New does.
live::OrderStatus map_status(std::string_view status) {
    if (status == "PartiallyFilled") return live::OrderStatus::PartiallyFilled;
    if (status == "Filled") return live::OrderStatus::Filled;
    if (status == "Cancelled" || status == "PartiallyFilledCanceled" || status == "Deactivated")
        return live::OrderStatus::Canceled;
    if (status == "Rejected") return live::OrderStatus::Rejected;
    // Reached by "New", the two waiting statuses and any word not listed above, including the
    // "UNKNOWN" that apply_order puts in for a missing status.
    return live::OrderStatus::New;
}

live::ExecutionType map_execution_type(const Json& element) {
    const std::string* type = text_member(element, "execType");
    return type && *type == "AdlTrade" ? live::ExecutionType::Liquidation : live::ExecutionType::Market;
}

// Turns one element of an "order" frame into a live order update. Only "orderId" is required;
// other missing fields take a fallback, whereas parse_order_update rejects an order that lacks a
// required one.
void apply_order(const Json& message, const Json& element, live::TradeManager& trades,
                 const BybitProvider::Clock& clock) {
    const std::string* order_id = text_member(element, "orderId");
    if (!order_id) return;
    live::OrderStatusUpdate update;
    update.order_id = *order_id;
    update.client_order_id = text_or(element, "orderLinkId", "");
    update.symbol = text_or(element, "symbol", "UNKNOWN");
    update.provider = std::string(kProvider);
    update.quantity = amount_or_zero(element, "qty");
    update.price = amount_or_zero(element, "price");
    update.filled_quantity = amount_or_zero(element, "cumExecQty");
    update.average_fill_price = amount_or_zero(element, "avgPrice");
    update.commission = amount_or_zero(element, "cumExecFee");
    const std::string side = text_or(element, "side", "UNKNOWN");
    const std::string status = text_or(element, "orderStatus", "UNKNOWN");
    // Logs the service's own words for side and status, because the mappings below fold several
    // words into one value. It also has to come before the update is moved away.
    logf("📋 Bybit order: {} {} {} {} status={}", update.order_id, update.symbol, side,
         plain_number(update.quantity), status);
    update.side = map_side(side);
    update.order_type = map_order_type(element);
    update.status = map_status(status);
    update.timestamp = message_time(message, clock);
    trades.live_orders->apply_order_update(std::move(update));
}

// Passes each coin of one wallet element on by itself: an entry that cannot be read is skipped and
// the rest still apply. parse_account_update, in contrast, gives up the whole record.
void apply_wallet(const Json& message, const Json& element, live::TradeManager& trades,
                  const BybitProvider::Clock& clock) {
    const Json* coins = find_member(element, "coin");
    if (!coins || !coins->is_array()) return;
    for (const Json& coin : *coins) {
        if (!coin.is_object()) continue;
        const std::string* asset = text_member(coin, "coin");
        auto total = amount_member(coin, "walletBalance");
        // An unreadable balance is skipped and not sent as 0, so it does not overwrite the asset's
        // balance with a made-up figure.
        if (!asset || !total) continue;
        const double available = free_balance(coin, *total);
        logf("💰 Bybit wallet: {} = {} (available: {})", *asset, plain_number(*total), plain_number(available));
        trades.update_balance(live::Balance{.asset = *asset,
                                          .total = *total,
                                          .available = available,
                                          .locked = locked_part(*total, available),
                                          .borrowed = amount_or_zero(coin, "borrowAmount"),
                                          .interest = amount_or_zero(coin, "accruedInterest"),
                                          .timestamp = message_time(message, clock),
                                          .provider = std::string(kProvider)});
    }
}

void apply_position(const Json& message, const Json& element, live::TradeManager& trades,
                    const BybitProvider::Clock& clock) {
    const std::string* symbol = text_member(element, "symbol");
    if (!symbol) return;
    // The size goes to the log line alone; the metrics update carries profit and loss, mark price,
    // margin and time.
    const double size = amount_or_zero(element, "size");
    live::PositionMetricsUpdate update;
    update.unrealized_pnl = amount_or_zero(element, "unrealisedPnl");
    update.realized_pnl = amount_or_zero(element, "curRealisedPnl");
    update.current_price = amount_or_zero(element, "markPrice");
    update.margin_used = amount_or_zero(element, "positionIM");
    logf("📊 Bybit position: {} size={} PnL={}", *symbol, plain_number(size), plain_number(update.unrealized_pnl));
    update.timestamp = message_time(message, clock);
    // The position is addressed by symbol and provider suffix: "BTCUSDT" becomes "BTCUSDT_bybit".
    // The key must match the one under which the position is held.
    trades.live_positions->update_single_position(*symbol + "_bybit", update);
}

// Takes no `message`, unlike the other apply functions, because an execution's time comes from the
// element itself. An element without a text "execId" is skipped.
void apply_execution(const Json& element, live::TradeManager& trades, const BybitProvider::Clock& clock) {
    const std::string* exec_id = text_member(element, "execId");
    if (!exec_id) return;
    live::TradeExecution execution;
    execution.exec_id = *exec_id;
    execution.order_id = text_or(element, "orderId", "");
    execution.symbol = text_or(element, "symbol", "UNKNOWN");
    execution.provider = std::string(kProvider);
    execution.quantity = amount_or_zero(element, "execQty");
    execution.price = amount_or_zero(element, "execPrice");
    execution.commission = amount_or_zero(element, "execFee");
    const std::string side = text_or(element, "side", "UNKNOWN");
    logf("⚡ Bybit execution: {} {} {} @ {} qty={}", execution.exec_id, execution.symbol, side,
         plain_number(execution.price), plain_number(execution.quantity));
    execution.side = map_side(side);
    execution.execution_type = map_execution_type(element);
    const std::string* time = text_member(element, "execTime");
    // "execTime" is a text of digits, not a JSON integer like "creationTime": "1700000000000" is
    // taken, while an absent, non-text or malformed one falls back to the clock.
    auto parsed = time ? bybit::read_unsigned_text(*time) : std::nullopt;
    execution.timestamp = parsed ? *parsed : clock();
    trades.live_trades->handle_execution(std::move(execution));
}

}  // namespace

// Uses the init, update and final calls because they take a key of any length; libsodium's
// one-call form expects exactly 32 bytes, which an API secret need not have.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    (void)start_sodium();
    crypto_auth_hmacsha256_state state;
    // Keys longer than a block are hashed first, as HMAC prescribes.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> digest{};
    crypto_auth_hmacsha256_final(&state, digest.data());
    // The state holds material derived from the key. sodium_memzero is used because a plain memset
    // just before the variable goes out of scope may be optimised away.
    sodium_memzero(&state, sizeof state);
    return to_hex(digest);
}

std::string build_bybit_auth(std::string_view api_key, std::string_view api_secret, std::uint64_t expiry) {
    // The signed text and the frame must carry the same expiry, or the signature does not match:
    // 1700000010000 is signed as "GET/realtime1700000010000" and sent as the integer
    // 1700000010000.
    const std::string payload = "GET/realtime" + std::to_string(expiry);
    Json frame = Json::object();
    frame["args"] = Json::array({std::string(api_key), expiry, hmac_sha256_hex(api_secret, payload)});
    frame["op"] = "auth";
    return compact(frame);
}

tl::expected<std::string, std::string> BybitProvider::build_auth_message(std::string_view api_key,
                                                                         std::string_view api_secret) const {
    return build_bybit_auth(api_key, api_secret, clock_() + kAuthValidity);
}

tl::expected<std::string, std::string> BybitProvider::build_auth_message_at(std::string_view api_key,
                                                                            std::string_view api_secret,
                                                                            std::chrono::milliseconds clock_offset) const {
    // Signed arithmetic, because the offset is negative when the server's clock is behind:
    // 1700000000000 with an offset of -1500 ms gives an expiry of 1700000008500.
    const auto now = static_cast<std::int64_t>(clock_()) + clock_offset.count();
    // Clamped before the cast, since a negative time would wrap to a huge unsigned expiry. A clock
    // of 5000 with an offset of -8000 gives -3000, then 0, then an expiry of 10000.
    return build_bybit_auth(api_key, api_secret, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + kAuthValidity);
}

std::optional<std::string> BybitProvider::server_time_request() const {
    Json frame = Json::object();
    frame["op"] = "ping";
    // This id is what separates the clock request from the heartbeat ping: session_answer takes a
    // pong that carries it, and is_heartbeat_answer turns the same pong away. The three must
    // agree.
    frame["req_id"] = std::string(bybit::kTimeRequestId);
    return compact(frame);
}

std::vector<std::string> BybitProvider::private_subscription_messages() const {
    std::vector<std::string> frames;
    // With one topic per frame, a refused frame costs that topic alone. The frames share one
    // "req_id", so an answer's id tells that it is the account's but not which topic it belongs
    // to.
    for (auto topic : kPrivateTopics) {
        Json frame = Json::object();
        frame["args"] = Json::array({std::string(topic)});
        frame["op"] = "subscribe";
        frame["req_id"] = std::string(bybit::kAccountRequestId);
        frames.push_back(compact(frame));
    }
    logf("📡 Bybit private subscriptions: {} topics", frames.size());
    return frames;
}

bool BybitProvider::is_trading_message(const Json& message) const {
    // A text "topic" settles the matter by itself; "op" is consulted only for frames without one.
    if (text_member(message, "topic")) return is_private_topic(message);
    const std::string* op = text_member(message, "op");
    return op && (*op == "subscribe" || *op == "auth" || *op == "pong");
}

bool BybitProvider::is_api_response(const Json& message) const {
    return find_member(message, "op") && find_member(message, "success");
}

bool BybitProvider::is_user_data_event(const Json& message) const { return is_private_topic(message); }
bool BybitProvider::is_balance_event(const Json& message) const { return topic_is(message, "wallet"); }
bool BybitProvider::is_position_event(const Json& message) const { return topic_is(message, "position"); }
bool BybitProvider::is_order_event(const Json& message) const { return topic_is(message, "order"); }
// Broader than parse_account_update, which reads wallet frames alone: a position frame passes this
// test and gives no record there.
bool BybitProvider::is_account_update_event(const Json& message) const {
    return topic_is(message, "position") || topic_is(message, "wallet");
}

std::optional<std::string> BybitProvider::event_type(const Json& message) const {
    const std::string* topic = text_member(message, "topic");
    return topic ? std::optional<std::string>(*topic) : std::nullopt;
}

std::optional<std::string> BybitProvider::response_id(const Json& message) const {
    const std::string* id = text_member(message, "req_id");
    return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::optional<Heartbeat> BybitProvider::heartbeat() const {
    return Heartbeat{.frame = R"({"op":"ping"})", .period = kHeartbeatPeriod};
}

bool BybitProvider::is_heartbeat_answer(const Json& message) const {
    if (text_member(message, "topic")) return false;
    const std::string* op = text_member(message, "op");
    if (!op) return false;
    // Must come before the "pong" test below, which would otherwise claim the server's time answer
    // as a heartbeat.
    if (const std::string* id = text_member(message, "req_id"); id && *id == bybit::kTimeRequestId) return false;
    if (*op == "pong") return true;
    const std::string* reason = text_member(message, "ret_msg");
    // The public answer repeats "op" "ping", so "ret_msg" has to confirm that it is an answer.
    return *op == "ping" && reason && *reason == "pong";
}

// The result says whether the frame was an operation answer, not whether the operation succeeded:
// refusals and unknown operations return true, and false means there was no text "op".
bool BybitProvider::handle_api_response(const Json& message, std::string_view, TradeManager*) {
    const std::string* op = text_member(message, "op");
    if (!op) return false;
    const std::string reason = text_or(message, "ret_msg", "Unknown error");
    const Json* success_value = find_member(message, "success");
    // A missing or non-boolean "success" counts as a refusal here, whereas session_answer does not
    // take such a subscribe or auth frame as an answer at all.
    const bool success = success_value && success_value->is_boolean() && success_value->get<bool>();
    if (*op == "subscribe") {
        if (success) {
            log_line("📡 ✅ Bybit subscription successful");
        } else {
            logf("📡 ❌ Bybit subscription failed: {}", reason);
            if (reason.find("not authorized") != std::string::npos)
                log_line("💡 Authentication required before subscribing to private topics");
        }
    } else if (*op == "auth") {
        if (success) {
            log_line("🔑 ✅ Bybit authentication successful");
        } else {
            logf("🔑 ❌ Bybit authentication failed: {}", reason);
            logf("🔑 ❌ Full response: {}", compact(message));
            if (reason.find("API key is invalid") != std::string::npos)
                logf("💡 Check your Bybit testnet API key - make sure it's from {}", kTestnetSite);
            else if (reason.find("signature") != std::string::npos)
                log_line("💡 Check your API secret and signature generation");
        }
    } else if (*op == "pong") {
        log_line("🏓 Bybit pong received");
    } else {
        logf("❓ Unknown Bybit operation: {} - {}", *op, compact(message));
    }
    return true;
}

namespace {

// The symbols of the topics a refusal's text names: "Invalid symbol
// :[tickers.XYZ]" names XYZ; several may be listed, comma separated.
std::vector<std::string> named_symbols(std::string_view reason) {
    // Traced: "[tickers.AAA, orderbook.1.BBB]" gives AAA and BBB. Text without a bracketed list
    // gives an empty result, and a symbol named under two topics appears twice.
    std::vector<std::string> symbols;
    const auto open = reason.find('[');
    // The search starts at the opening bracket, so a stray "]" before it cannot make the length
    // below wrap.
    const auto close = reason.find(']', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) return symbols;
    std::string_view list = reason.substr(open + 1, close - open - 1);
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view topic = list.substr(0, comma);
        // Cuts at the last dot because book topics carry a depth: "orderbook.1.BTCUSDT" leaves
        // "BTCUSDT". A name without a dot is kept whole.
        if (const auto dot = topic.rfind('.'); dot != std::string_view::npos) topic.remove_prefix(dot + 1);
        while (!topic.empty() && topic.front() == ' ') topic.remove_prefix(1);
        if (!topic.empty()) symbols.emplace_back(topic);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return symbols;
}

// Retrying with the same credentials cannot mend these.
bool credentials_refused(std::string_view reason) {
    // A case-sensitive search, so "ermission" matches both "Permission" and "permission".
    for (std::string_view word : {"API key is invalid", "Error sign", "ermission"})
        if (reason.find(word) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// Sorts a frame in a fixed order: the pong of the clock request, which needs no "success"; then
// the logon; then subscriptions, told apart by "req_id" and, without a known one, by the refusal's
// text. None means that the frame answers no session request.
std::optional<SessionAnswer> BybitProvider::session_answer(const Json& message) const {
    using Request = SessionAnswer::Request;
    const std::string* op = text_member(message, "op");
    if (op && *op == "pong") {
        // {"op":"pong","args":["<server time in ms>"],"req_id":"time"}
        const std::string* id = text_member(message, "req_id");
        const Json* args = find_member(message, "args");
        if (!id || *id != bybit::kTimeRequestId || !args || !args->is_array() || args->empty() ||
            !(*args)[0].is_string())
            return std::nullopt;
        SessionAnswer answer{.request = Request::ServerTime};
        // A time that cannot be read still produces an answer, not accepted and with a reason, so
        // the clock request does not pass as unanswered.
        if (auto time = bybit::read_unsigned_text((*args)[0].get_ref<const std::string&>())) {
            answer.accepted = true;
            answer.server_time = static_cast<std::int64_t>(*time);
        } else {
            answer.reason = "the server's time answer holds no time";
        }
        return answer;
    }
    const Json* success = find_member(message, "success");
    if (!op || !success || !success->is_boolean()) return std::nullopt;
    SessionAnswer answer;
    answer.accepted = success->get<bool>();
    if (!answer.accepted) {
        // Filled for refusals alone. An accepted answer keeps an empty reason, in which
        // named_symbols later finds nothing.
        answer.reason = text_or(message, "ret_msg", "Unknown error");
        answer.final = credentials_refused(answer.reason);
    }
    if (*op == "auth") {
        answer.request = Request::Logon;
        // Refusals split in two: "API key is invalid" is final and leaves this false, while
        // "Params Error" is not final and sets it, so that the connection may ask for the server's
        // time.
        answer.clock = !answer.accepted && !answer.final;
        return answer;
    }
    if (*op != "subscribe" && *op != "unsubscribe") return std::nullopt;
    answer.symbols = named_symbols(answer.reason);
    const std::string* id = text_member(message, "req_id");
    if (id && id->starts_with(bybit::kMarketRequestId)) {
        // "market-<n>": the request's own number.
        std::string_view rest = std::string_view(*id).substr(bybit::kMarketRequestId.size());
        if (rest.starts_with('-')) answer.request_id = bybit::read_unsigned_text(rest.substr(1));
        // "market-12" gives request 12 and a bare "market" passes without a number. "market-x" or
        // "marketing" merely shares the prefix and falls through to the tests below.
        if (rest.empty() || answer.request_id) {
            answer.request = Request::PublicSubscription;
            return answer;
        }
    }
    // The adapter builds unsubscribe frames for market topics only, so one without a market id
    // matches no request of the account.
    if (*op == "unsubscribe") return std::nullopt;
    if (id && *id == bybit::kAccountRequestId) {
        answer.request = Request::AccountSubscription;
        return answer;
    }
    // A request sent without our id (by the page, or to a peer that echoes
    // none): an acceptance tells nothing; a refusal naming market topics is
    // the symbols', any other one the account's.
    if (answer.accepted) return std::nullopt;
    answer.request = answer.symbols.empty() ? Request::AccountSubscription : Request::PublicSubscription;
    return answer;
}

std::optional<BalanceUpdate> BybitProvider::parse_balance_update(const Json& message) const {
    const Json* element = first_data_object(message, "wallet");
    if (!element) return std::nullopt;
    const Json* coins = find_member(*element, "coin");
    if (!coins || !coins->is_array() || coins->empty()) return std::nullopt;
    auto time = creation_time(message, clock_);
    if (!time) return std::nullopt;
    // Reports the first coin of the first element only; parse_account_update gives the full list.
    return coin_balance(coins->front(), std::nullopt, *time);
}

std::optional<PositionUpdate> BybitProvider::parse_position_update(const Json& message) const {
    const Json* element = first_data_object(message, "position");
    if (!element) return std::nullopt;
    const std::string* symbol = text_member(*element, "symbol");
    if (!symbol) return std::nullopt;
    // The size is passed on in `free`, under the symbol as `asset`. An unreadable size becomes 0,
    // a missing one gives no record.
    auto size = required_amount(*element, "size", 0);
    if (!size) return std::nullopt;
    auto time = creation_time(message, clock_);
    if (!time) return std::nullopt;
    return PositionUpdate{
        .asset = *symbol, .free = *size, .locked = 0, .timestamp = *time, .provider = std::string(kProvider)};
}

std::optional<OrderUpdate> BybitProvider::parse_order_update(const Json& message) const {
    const Json* element = first_data_object(message, "order");
    if (!element) return std::nullopt;
    OrderUpdate order;
    const std::string* order_id = text_member(*element, "orderId");
    if (!order_id) return std::nullopt;
    order.order_id = *order_id;
    order.client_order_id = text_or(*element, "orderLinkId", "");
    // Pairs each key with the member it fills, so one loop both requires and copies the texts.
    // They stay in the service's own words; apply_order is where they become live enums.
    for (auto [key, field] : {std::pair{"symbol", &OrderUpdate::symbol}, std::pair{"side", &OrderUpdate::side},
                              std::pair{"orderType", &OrderUpdate::order_type},
                              std::pair{"orderStatus", &OrderUpdate::status}}) {
        const std::string* text = text_member(*element, key);
        if (!text) return std::nullopt;
        order.*field = *text;
    }
    // The same pairing for amounts: a missing or non-text one rejects the order, while a text that
    // is no number counts as 0.
    for (auto [key, field] :
         {std::pair{"qty", &OrderUpdate::quantity}, std::pair{"price", &OrderUpdate::price},
          std::pair{"cumExecQty", &OrderUpdate::executed_quantity}, std::pair{"avgPrice", &OrderUpdate::average_price},
          std::pair{"cumExecFee", &OrderUpdate::commission}}) {
        auto amount = required_amount(*element, key, 0);
        if (!amount) return std::nullopt;
        order.*field = *amount;
    }
    order.commission_asset = text_or(*element, "feeCurrency", "");
    order.execution_type = text_or(*element, "execType", "");
    order.reject_reason = text_or(*element, "rejectReason", "");
    // Set from an "execId" made of digits that fits 64 bits; an id with letters or dashes gives no
    // number.
    if (const std::string* exec_id = text_member(*element, "execId")) order.trade_id = bybit::read_unsigned_text(*exec_id);
    auto time = creation_time(message, clock_);
    if (!time) return std::nullopt;
    order.timestamp = *time;
    order.provider = std::string(kProvider);
    return order;
}

std::optional<AccountUpdate> BybitProvider::parse_account_update(const Json& message) const {
    const Json* element = first_data_object(message, "wallet");
    if (!element) return std::nullopt;
    const Json* coins = find_member(*element, "coin");
    if (!coins || !coins->is_array()) return std::nullopt;
    auto time = creation_time(message, clock_);
    if (!time) return std::nullopt;
    AccountUpdate account;
    for (const Json& coin : *coins) {
        // One coin without its required texts drops the whole account record, so the totals do not
        // rest on a partial list. A balance text that is there but unreadable counts as 0.
        auto balance = coin_balance(coin, 0.0, *time);
        if (!balance) return std::nullopt;
        account.total_wallet_balance += balance->total;
        account.balances.push_back(std::move(*balance));
    }
    account.account_type = text_or(*element, "accountType", "UNIFIED");
    account.total_unrealized_pnl = amount_or_zero(*element, "totalPerpUPL");
    // Without a readable margin figure, the sum of the coin balances built above stands in, so
    // this line has to follow the loop.
    account.total_margin_balance = amount_member(*element, "totalMarginBalance").value_or(account.total_wallet_balance);
    account.total_initial_margin = amount_or_zero(*element, "totalInitialMargin");
    account.total_order_initial_margin = amount_or_zero(*element, "totalOrderIM");
    account.timestamp = *time;
    account.can_trade = account.can_withdraw = account.can_deposit = true;
    account.provider = std::string(kProvider);
    return account;
}

bool BybitProvider::handle_user_data_event(const Json& message, TradeManager* trades) {
    if (!message.is_object() || !text_member(message, "topic") || !trades || !is_private_topic(message))
        return false;
    const std::string& topic = *text_member(message, "topic");
    const Json* data = find_member(message, "data");
    // A private topic without a data list is still reported as handled, though nothing is applied;
    // false is kept for frames that are not this method's and for a missing trade manager.
    if (!data || !data->is_array()) return true;
    for (const Json& element : *data) {
        // Elements are applied in the order received, and one that is not an object is skipped
        // without stopping the rest.
        if (!element.is_object()) continue;
        if (topic == "order")
            apply_order(message, element, *trades, clock_);
        else if (topic == "wallet")
            apply_wallet(message, element, *trades, clock_);
        else if (topic == "position")
            apply_position(message, element, *trades, clock_);
        else
            apply_execution(element, *trades, clock_);
    }
    return true;
}

}  // namespace quintavo::providers
