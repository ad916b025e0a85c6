/*
 * Holds the connection state shared by the connection tasks and the rest of the program, and turns
 * the wanted symbol list into subscriptions on the market data socket. A call sets the list, then
 * bulk_subscribe asks the parser for topics, frames or forms and sends them over the socket or by
 * HTTP POST. For providers with topics, each request is recorded by id before it goes out, and
 * note_subscription_answer later matches the service's answer to it and wakes the waiting call.
 * One mutex guards the state and is held only for short, non-suspending steps; two asynchronous
 * locks order whole subscriptions and single control frames.
 */
#include "account/connect/websocket/websocket_service.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "account/connect/webrequest/webrequest_service.h"
#include "account/connect/websocket/connection_support.h"
#include "account/connect/websocket/engine_io.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/channel.h"
#include "core/async/timer.h"
#include "core/json.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {

// What the feed's /subscribe needs: its address, the bearer token (the
// Socket.IO socket id followed by the access token) and the client.
struct HttpSubscriber {
    std::string url;
    std::string bearer;
    std::shared_ptr<WebRequestService> client;
};

// What the posts of the forms came to: the reason of each form not
// accepted, by its index, and the quotes the accepted answers carried.
struct PostedSubscriptions {
    std::vector<std::pair<std::size_t, std::string>> refused;
    std::vector<providers::MarketRecord> records;
};

// Posts each form; a refusal or a failed request is logged, never fatal.
async::Task<PostedSubscriptions> post_subscriptions(HttpSubscriber subscriber, const providers::ProviderParser& parser,
                                                    std::vector<std::string> forms) {
    // The forms go out one after another, each waiting for the previous answer. The parser is held
    // by reference across these waits, so the caller must keep it alive until the task ends;
    // bulk_subscribe does so with its own shared pointer.
    PostedSubscriptions posted;
    auto& refused = posted.refused;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const std::string& form = forms[i];
        std::map<std::string, std::string> headers = {
            {"Accept", "application/json"},
            {"Authorization", "Bearer " + subscriber.bearer},
            {"Content-Type", "application/x-www-form-urlencoded"},
        };
        auto answer = co_await subscriber.client->make_request(subscriber.url, "POST", std::move(headers), form);
        if (!answer) {
            logf("📡 ❌ Subscription request failed: {}", answer.error());
            refused.emplace_back(i, answer.error());
            continue;
        }
        // Only a JSON object whose "response" object has "executed" equal to the boolean true
        // counts as accepted. {"response":{"executed":false,"error":"limit"}} is refused with
        // "limit"; an answer that isn't JSON, or has no error string, is refused with an excerpt
        // of the raw text as its reason.
        const auto body = parse_json(*answer);
        const Json* response = body && body->is_object() ? find_member(*body, "response") : nullptr;
        const Json* executed = response && response->is_object() ? find_member(*response, "executed") : nullptr;
        if (executed && executed->is_boolean() && executed->get<bool>()) {
            logf("📡 ✅ Subscribed via HTTP: {}", form);
            // The body can be dereferenced here because executed is non-null only when the body
            // was parsed as an object.
            for (auto& record : parser.subscription_answer_records(*body)) posted.records.push_back(std::move(record));
            continue;
        }
        logf("📡 ❌ Subscription refused for {}: {}", form, excerpt(*answer, 200));
        const Json* error = response && response->is_object() ? find_member(*response, "error") : nullptr;
        refused.emplace_back(i, error && error->is_string() ? error->get<std::string>()
                                                            : std::string(excerpt(*answer, 200)));
    }
    co_return posted;
}

// Sends `message` on the market-data socket `sender` (none: not connected).
async::Task<tl::expected<void, std::string>> send_on(std::shared_ptr<WebSocketConnection> sender,
                                                     std::string message) {
    // The task owns its reference to the connection, so the socket object outlives the send even
    // if its slot is emptied meanwhile.
    if (!sender) {
        log_line("❌ No market data WebSocket sender available");
        co_return tl::make_unexpected(std::string("Market data WebSocket not connected"));
    }
    auto sent = co_await sender->send_text(std::move(message));
    if (!sent) {
        logf("❌ Failed to send message: {}", sent.error());
        co_return tl::make_unexpected("Failed to send message: " + sent.error());
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace

// Everything mutable lives behind the shared_ pointer, which is why the methods that change state
// can be const. The parser exists from the start, so a subscription can be computed before any
// provider switch.
WebSocketService::WebSocketService(std::shared_ptr<NetworkLane> lane, std::string_view provider,
                                   std::shared_ptr<history::HistoryStore> history,
                                   std::shared_ptr<trademanager::MarketSendTimes> send_times)
    : shared_(std::make_shared<Shared>()) {
    shared_->lane = std::move(lane);
    shared_->history = std::move(history);
    shared_->send_times = std::move(send_times);
    shared_->state.parser = providers::create_provider_parser(provider);
}

// One lock covers the whole copy, so the fields describe the same moment. The connected flags
// follow the sender slots, while the supervisor flags say only that a task is held in its slot,
// not that it is still running.
WebSocketStatus WebSocketService::status() const {
    std::lock_guard lock(shared_->mutex);
    const State& s = shared_->state;
    return WebSocketStatus{
        .market_config = s.market_config,
        .trading_config = s.trading_config,
        .connection_state = s.connection_state,
        .should_reconnect = s.should_reconnect,
        .auth_failed = s.auth_failed,
        .market_data_connected = s.market_data_sender != nullptr,
        .trading_connected = s.trading_sender != nullptr,
        .market_supervisor = s.market_supervisor.has_value(),
        .trading_supervisor = s.trading_supervisor.has_value(),
        .subscribed_symbols = s.subscribed_symbols,
    };
}

// Looks at the list of started supervisors rather than the two current slots, so one that was
// replaced but hasn't finished still counts as work. With nothing started the result is true.
bool WebSocketService::idle() const {
    std::lock_guard lock(shared_->mutex);
    const auto& started = shared_->state.started;
    return std::all_of(started.begin(), started.end(), [](const auto& task) { return task.is_finished(); });
}

async::Task<tl::expected<void, std::string>> WebSocketService::send_message(std::string message) const {
    // The connection stays in its slot during the send: concurrent sends
    // queue on the connection instead of finding the slot empty.
    std::shared_ptr<WebSocketConnection> sender;
    {
        std::lock_guard lock(shared_->mutex);
        sender = shared_->state.market_data_sender;
    }
    // This path skips the turn and the pause that send_control imposes on control frames.
    co_return co_await send_on(std::move(sender), std::move(message));
}

// The swap leaves the old list in the parameter, which is destroyed after the lock is released.
// The version goes up even for an identical list; a bulk_subscribe that is computing its
// difference sees the new number and starts again from the new list.
void WebSocketService::set_symbols(std::vector<std::string> symbols) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.subscribed_symbols.swap(symbols);
    ++shared_->state.symbols_version;
}

// bulk_subscribe compares the error text with this constant to tell a replaced socket from a
// failed send, so both places must keep using it.
constexpr std::string_view kSocketReplaced = "The market data socket was replaced";

// Shared by all pending requests of one bulk_subscribe call and guarded by the state's mutex. The
// count is set before the first frame goes out and falls by one per matched answer; a single
// refusal marks the whole call. The pointer to this object also identifies the call when its
// leftover entries are removed.
struct WebSocketService::State::CallAnswers {
    std::size_t outstanding = 0;
    bool refused = false;
    std::optional<async::Sender<bool>> done;  // told once every request is answered
};

// Without a socket number the frame goes to whichever market socket is installed when its turn
// comes.
async::Task<tl::expected<void, std::string>> WebSocketService::send_control_message(std::string message) const {
    co_return co_await send_control(std::move(message), std::nullopt);
}

async::Task<tl::expected<void, std::string>> WebSocketService::send_control(std::string message,
                                                                          std::optional<std::uint64_t> socket) const {
    std::chrono::milliseconds interval{100};
    if (auto current = parser()) interval = current->control_frame_interval();
    // The turn is held until this task returns, across the pause, the send and the update of the
    // next due time. Otherwise two callers could read the same due time and send together. Topic
    // subscriptions take this lock while already holding the subscribing lock, so nothing may take
    // the two in the opposite order.
    auto turn = co_await shared_->control_frames.lock();
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard lock(shared_->mutex);
        due = shared_->state.next_control_frame;
    }
    // With an interval of 100 ms and a last frame finished at 0 ms, a call at 30 ms sleeps 70 ms,
    // while a call at 150 ms goes straight on.
    if (const auto now = std::chrono::steady_clock::now(); due > now) co_await async::sleep_for(due - now);
    std::shared_ptr<WebSocketConnection> sender;
    {
        // A request made for one socket never goes out on the next: that one
        // holds nothing yet and subscribes the list itself.
        std::lock_guard lock(shared_->mutex);
        // Checked after the pause, since the socket may be replaced while this task sleeps. The
        // sender is picked under the same lock, so the number and the connection belong together.
        if (socket && *socket != shared_->state.market_socket)
            co_return tl::make_unexpected(std::string(kSocketReplaced));
        sender = shared_->state.market_data_sender;
    }
    auto sent = co_await send_on(std::move(sender), std::move(message));
    std::lock_guard lock(shared_->mutex);
    // The pause is counted from the end of the send, and applies after a failed send as well.
    shared_->state.next_control_frame = std::chrono::steady_clock::now() + interval;
    co_return sent;
}

// Brings the service in line with the current symbol list. A provider with topics gets only the
// difference from what the socket holds, and its answers are awaited; another provider gets the
// full list as frames, as HTTP forms, or as both. Success can also mean that the work was left to
// a new connection, or that a refusal or a missing answer was dealt with separately, so the return
// value alone doesn't prove that the symbols are subscribed.
async::Task<tl::expected<void, std::string>> WebSocketService::bulk_subscribe(SubscribeFrom from) const {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> symbols;
    std::shared_ptr<providers::ProviderParser> subscriber;
    std::optional<HttpSubscriber> http;
    {
        std::lock_guard lock(shared_->mutex);
        State& s = shared_->state;
        if (from == SubscribeFrom::Connection) {
            // Cleared under the lock that also copies the list. A list set before this point is
            // therefore covered by the connection, and calls made afterwards do their own work.
            s.market_subscription_due = false;
        } else if (s.market_subscription_due) {
            log_line("📡 The new market data connection subscribes these symbols as it comes up");
            co_return tl::expected<void, std::string>{};
        }
        symbols = s.subscribed_symbols;
        // Only calls that came while it was due left it anything to do;
        // a later call subscribes its own list and is told by its answer.
        if (from == SubscribeFrom::Connection && symbols.empty()) co_return tl::expected<void, std::string>{};
        subscriber = s.parser;
        if (s.market_config && s.socket_io_id && s.webrequest_service)
            http = HttpSubscriber{engine_io::rest_url(s.market_config->url, "/subscribe"),
                                  *s.socket_io_id + s.market_config->access_token.value_or(""),
                                  s.webrequest_service};
    }
    if (auto refusal = subscriber->subscription_refusal(symbols)) {
        logf("📡 ❌ {}", *refusal);
        co_return tl::make_unexpected(std::move(*refusal));
    }
    const std::string provider = subscriber->name();

    // A connection that holds topics: only what changed goes out.
    if (!subscriber->subscription_topics({std::string("_")}).empty()) {
        // The check above passes a placeholder symbol: a non-empty result marks a provider that
        // subscribes by topic, whatever the real list holds. An empty real list still has to come
        // this way, because its old topics must be unsubscribed.
        std::vector<providers::TopicRequest> requests;
        std::uint64_t socket = 0;
        auto call = std::make_shared<State::CallAnswers>();
        auto [done, answered] = async::make_channel<bool>();
        std::uint64_t version = 0;
        // From the difference to the last frame sent, one call at a time:
        // requests go out in the order their differences were taken, so the
        // service ends holding what the last one computed.
        std::optional<async::AsyncMutex::Guard> ordered(co_await shared_->subscribing.lock());
        {
            // Read again because the wait for the subscribing lock may have been long and the
            // earlier copy may be out of date.
            std::lock_guard lock(shared_->mutex);
            version = shared_->state.symbols_version;
            symbols = shared_->state.subscribed_symbols;
        }
        // The parser works on the list without the mutex, so the list can change underneath. Each
        // pass ends by comparing versions under the mutex, and only a pass whose list is still in
        // force goes on to the difference.
        for (;;) {
            if (auto refusal = subscriber->subscription_refusal(symbols)) {
                logf("📡 ❌ {}", *refusal);
                co_return tl::make_unexpected(std::move(*refusal));
            }
            // The topics in the parser's order (its requests group them by it).
            const std::vector<std::string> wanted = subscriber->subscription_topics(symbols);
            // If two symbols give the same topic, emplace keeps the first, and answers about that
            // topic then name that symbol.
            std::map<std::string, std::string> symbol_of;  // by topic
            for (const auto& symbol : symbols)
                for (auto& topic : subscriber->subscription_topics({symbol})) symbol_of.emplace(std::move(topic), symbol);
            std::vector<std::string> dropped, added;
            std::uint64_t first = 0;
            {
                std::lock_guard lock(shared_->mutex);
                State& s = shared_->state;
                if (s.symbols_version != version) {
                    // The list changed meanwhile: the difference is taken
                    // against the list in force, never an older one.
                    version = s.symbols_version;
                    symbols = s.subscribed_symbols;
                    continue;
                }
                // The set serves for lookups, while the vector keeps the parser's order. With A
                // and B held and B, C, C wanted, A is dropped, C is added once, and B and C count
                // as held from here on.
                const std::set<std::string> want(wanted.begin(), wanted.end());
                for (const auto& topic : s.held_topics)
                    if (!want.contains(topic)) dropped.push_back(topic);
                std::set<std::string> asked;
                for (const auto& topic : wanted)
                    if (!s.held_topics.contains(topic) && asked.insert(topic).second) added.push_back(topic);
                // Held from the moment it is asked for: a call that overlaps
                // this one never asks for it again. Every request names a
                // topic at least: the ids of as many requests are taken.
                s.held_topics = want;
                // The number of requests isn't known yet, so one id per topic is reserved. With
                // first at 10, three topics dropped and five added, ids 10 to 17 are taken and the
                // next call starts at 18; if the parser groups them into two requests, only 10 and
                // 11 are used.
                first = s.next_request_id;
                s.next_request_id += dropped.size() + added.size();
                socket = s.market_socket;
            }
            // Unsubscriptions first: a topic dropped and another added stay
            // within what the connection may hold.
            std::vector<State::PendingRequest> pending;
            for (const bool subscribe : {false, true}) {
                // The subscriptions continue the numbering where the unsubscriptions stopped. The
                // entries are later stored under first + i, so the parser must number its requests
                // consecutively from the id it is given, in the order it returns them.
                auto made = subscriber->topic_requests(subscribe ? added : dropped, subscribe, first + requests.size());
                for (auto& request : made) {
                    State::PendingRequest entry{.subscribe = subscribe, .topics = request.topics, .symbols = {},
                                                .socket = socket, .call = call};
                    for (const auto& topic : request.topics) {
                        auto it = symbol_of.find(topic);
                        // A dropped topic normally has no symbol in the new list any more, so its
                        // own name stands in for one.
                        const std::string symbol = it != symbol_of.end() ? it->second : topic;
                        if (std::find(entry.symbols.begin(), entry.symbols.end(), symbol) == entry.symbols.end())
                            entry.symbols.push_back(symbol);
                    }
                    pending.push_back(std::move(entry));
                    requests.push_back(std::move(request));
                }
            }
            // The entries and the count must be in place before the first frame leaves: an answer
            // can arrive while later frames are still waiting their turn, and without an entry it
            // would be ignored.
            std::lock_guard lock(shared_->mutex);
            for (std::size_t i = 0; i < pending.size(); ++i)
                shared_->state.pending_requests.emplace(first + i, std::move(pending[i]));
            call->outstanding = requests.size();
            call->done.emplace(std::move(done));
            break;
        }
        for (auto& request : requests) {
            auto sent = co_await send_control(std::move(request.frame), socket);
            if (!sent) {
                // The socket is gone; the next one subscribes the list afresh.
                {
                    std::lock_guard lock(shared_->mutex);
                    std::erase_if(shared_->state.pending_requests,
                                  [&](const auto& entry) { return entry.second.call == call; });
                }
                if (sent.error() == kSocketReplaced) {
                    log_line("📡 The new market data connection subscribes these symbols as it comes up");
                    co_return tl::expected<void, std::string>{};
                }
                co_return sent;
            }
        }
        // Released before the wait for answers, so a slow service doesn't hold up the next change
        // of the list.
        ordered.reset();
        if (!requests.empty()) {
            const auto wait = timings().subscription_answer_wait;
            // Whichever finishes first cancels the other: index 0 is the answer, index 1 the
            // timer. With no requests there is nothing to wait for, and the step is skipped.
            auto outcome = co_await (answered.recv() || async::sleep_for(wait));
            if (outcome.index() == 1) {
                logf("📡 ⚠️ No answer to the subscription of {} symbols within {} ms", symbols.size(), wait.count());
                // Removing the entries makes a late answer count as unknown in
                // note_subscription_answer. The topics stay marked as held, so the next call
                // doesn't ask for them again.
                std::lock_guard lock(shared_->mutex);
                std::erase_if(shared_->state.pending_requests, [&](const auto& entry) { return entry.second.call == call; });
                co_return tl::expected<void, std::string>{};
            }
            std::lock_guard lock(shared_->mutex);
            if (call->refused) co_return tl::expected<void, std::string>{};
        }
        // An empty list had only topics to drop, so no subscribed status is sent for it.
        if (symbols.empty()) co_return tl::expected<void, std::string>{};
        logf("📡 ✅ Subscribed to {} symbols for provider: {}", symbols.size(), provider);
        market_manager().emit_subscription_status(provider, symbols.size());
        co_return tl::expected<void, std::string>{};
    }

    if (symbols.empty()) co_return tl::expected<void, std::string>{};
    auto frames = subscriber->build_subscription_messages(symbols);
    const bool any_frame = !frames.empty();
    for (auto& frame : frames) {
        auto sent = co_await send_control_message(std::move(frame));
        if (!sent) co_return sent;
    }
    if (auto forms = subscriber->subscription_forms(symbols); !forms.empty()) {
        // A refused form is known only by its index, which names a symbol only when there is one
        // form per symbol in the same order. With three symbols and three forms, index 1 means
        // symbols[1]; with one form for all three, no single symbol is named.
        const bool one_each = forms.size() == symbols.size();
        if (!http) {
            log_line("⚠️ HTTP subscriptions skipped: no Socket.IO session or web-request client");
        } else {
            auto posted = co_await post_subscriptions(std::move(*http), *subscriber, std::move(forms));
            // A quiet pair shows its quote now, not at its next tick.
            auto manager = market_manager();
            // Quotes from accepted forms are passed on even if another form was refused; records
            // of other kinds are ignored.
            for (auto& record : posted.records) {
                if (auto* ticker = std::get_if<providers::NormalizedTicker>(&record))
                    manager.on_ticker(std::move(*ticker));
                else if (auto* book = std::get_if<providers::NormalizedBookTicker>(&record))
                    manager.on_book_ticker(std::move(*book));
            }
            if (!posted.refused.empty()) {
                // The page hears of the refusal instead of "subscribed".
                providers::SessionAnswer answer{.request = providers::SessionAnswer::Request::PublicSubscription,
                                                .reason = posted.refused.front().second};
                for (const auto& [index, reason] : posted.refused)
                    if (one_each) answer.symbols.push_back(symbols[index]);
                (void)report_refusal(*this, Socket::Market, answer, symbols);
                co_return tl::expected<void, std::string>{};
            }
        }
    }

    // Providers that use only forms skip this line, since each accepted form was already logged.
    if (any_frame) logf("📡 ✅ Subscribed to {} symbols for provider: {}", symbols.size(), provider);
    market_manager().emit_subscription_status(provider, symbols.size());
    co_return tl::expected<void, std::string>{};
}

WebSocketService::AnsweredRequest WebSocketService::note_subscription_answer(
    const providers::SessionAnswer& answer) const {
    // Returned empty when the answer has no id or when no request waits under it, as after a
    // timeout or a repeated answer.
    AnsweredRequest told;
    std::optional<async::Sender<bool>> wake;
    {
        std::lock_guard lock(shared_->mutex);
        State& s = shared_->state;
        if (!answer.request_id) return told;
        auto it = s.pending_requests.find(*answer.request_id);
        if (it == s.pending_requests.end()) return told;
        State::PendingRequest request = std::move(it->second);
        // Erased at the first match, so a second answer with the same id can't lower the count
        // twice. The socket number kept in the request matters below: a late refusal from an
        // earlier socket must not remove topics that the present one holds.
        s.pending_requests.erase(it);
        told.symbols = request.symbols;
        told.unsubscribe = !request.subscribe;
        // A refused subscription holds none of its topics (the service drops
        // the whole request): the next change of the list asks again.
        if (!answer.accepted && request.subscribe && request.socket == s.market_socket)
            for (const auto& topic : request.topics) s.held_topics.erase(topic);
        auto& call = *request.call;
        if (!answer.accepted) call.refused = true;
        // The last answer moves the sender out of the call, so the waiting task is told once.
        if (call.outstanding > 0 && --call.outstanding == 0) wake = std::exchange(call.done, std::nullopt);
    }
    // Told after the mutex is released, because the woken call takes that mutex next. The result
    // is ignored since the call may have stopped waiting.
    if (wake) (void)wake->send(true);
    return told;
}

// ---- what the connection tasks read and change

void WebSocketService::set_socket_io_id(std::optional<std::string> id) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.socket_io_id = std::move(id);
}

void WebSocketService::set_market_config(std::optional<MarketDataConfig> config) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.market_config = std::move(config);
}

void WebSocketService::set_trading_config(std::optional<TradingConfig> config) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.trading_config = std::move(config);
}

void WebSocketService::set_connection_state(ConnectionState state) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.connection_state = state;
}

void WebSocketService::set_should_reconnect(bool reconnect) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.should_reconnect = reconnect;
}

void WebSocketService::set_auth_failed(bool failed) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.auth_failed = failed;
}

// Both flags change under one lock, so status() can't report the failed login while reconnecting
// still reads as wanted.
void WebSocketService::stop_retrying() const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.auth_failed = true;
    shared_->state.should_reconnect = false;
}

// The reason stays until start_supervisor clears it for that socket; an empty optional means that
// retrying is still allowed.
void WebSocketService::refuse_retries(Socket socket, std::string reason) const {
    std::lock_guard lock(shared_->mutex);
    (socket == Socket::Market ? shared_->state.market_refusal : shared_->state.trading_refusal) = std::move(reason);
}

std::optional<std::string> WebSocketService::final_refusal(Socket socket) const {
    std::lock_guard lock(shared_->mutex);
    return socket == Socket::Market ? shared_->state.market_refusal : shared_->state.trading_refusal;
}

void WebSocketService::note_delivery(Socket socket) const {
    std::lock_guard lock(shared_->mutex);
    ++(socket == Socket::Market ? shared_->state.market_deliveries : shared_->state.trading_deliveries);
}

std::uint64_t WebSocketService::deliveries(Socket socket) const {
    std::lock_guard lock(shared_->mutex);
    return socket == Socket::Market ? shared_->state.market_deliveries : shared_->state.trading_deliveries;
}

void WebSocketService::set_clock_offset(std::chrono::milliseconds offset) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.clock_offset = offset;
}

std::chrono::milliseconds WebSocketService::clock_offset() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.clock_offset;
}

ConnectionTimings WebSocketService::timings() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.timings;
}

// The caller gets a share in the parser, so a parser in use survives its replacement by
// set_parser.
std::shared_ptr<providers::ProviderParser> WebSocketService::parser() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.parser;
}

manager::MarketManager WebSocketService::market_manager() const { return shared_->market_manager; }

// The reference is good only while the shared state lives, and the constructor must have been
// given a lane that isn't null.
NetworkLane& WebSocketService::lane() const { return *shared_->lane; }

void WebSocketService::emit(std::string_view event, const Json& payload) const {
    (void)shared_->events.emit(event, payload);
}

// The flag is copied out and set without the lock, so whatever set() does can't run under the
// state's mutex. With no flag registered this does nothing.
void WebSocketService::set_connection_flag(bool connected) const {
    SharedFlag flag;
    {
        std::lock_guard lock(shared_->mutex);
        flag = shared_->state.connection_status_ref;
    }
    if (flag) flag->set(connected);
}

void WebSocketService::install_sender(Socket socket, std::shared_ptr<WebSocketConnection> connection,
                                      bool subscribes_itself) const {
    {
        std::lock_guard lock(shared_->mutex);
        auto& slot = socket == Socket::Market ? shared_->state.market_data_sender : shared_->state.trading_sender;
        slot.swap(connection);
        // While the subscription is due, other callers of bulk_subscribe return at once and leave
        // the list to this connection, which clears the mark by calling it with
        // SubscribeFrom::Connection.
        if (socket == Socket::Market) {
            shared_->state.market_subscription_due = subscribes_itself;
            // A new socket holds no topic yet.
            shared_->state.held_topics.clear();
            // The new number makes send_control reject frames prepared for the former socket.
            ++shared_->state.market_socket;
        }
    }
    // A replaced connection closes here, outside the lock.
}

void WebSocketService::release_sender(Socket socket, const std::shared_ptr<WebSocketConnection>& connection) const {
    std::shared_ptr<WebSocketConnection> released;
    {
        std::lock_guard lock(shared_->mutex);
        auto& slot = socket == Socket::Market ? shared_->state.market_data_sender : shared_->state.trading_sender;
        // A connection task that ends late must not empty a slot that already holds its successor:
        // if B has replaced A, releasing A changes nothing. The number also goes up on a real
        // release, so requests made for the closed socket don't match an empty slot.
        if (slot == connection) {
            released.swap(slot);
            if (socket == Socket::Market) {
                shared_->state.market_subscription_due = false;
                shared_->state.held_topics.clear();
                ++shared_->state.market_socket;
            }
        }
    }
}

}  // namespace quintavo::connect
