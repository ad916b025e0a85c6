// A seeded, randomised session of the `order` command and the broker session
// against the scripted broker server keeping a book (accounts with balances
// in several currencies, positions, pending orders, closed positions), which
// answers every order with TcpOrderResponse and each refusal with an Error
// too. Steps: orders of every kind from several clients at once, refusals of
// orders just filled, cancelled or stopped out, drops before, inside and
// after an order's frame and during the login, a late LoginAck, restarts, a
// frozen broker, an Error about authentication mid-session, frames split,
// merged and repeated, reconnects with their history snapshot, account
// switches. After every step:
//   - every order the page was told was submitted reached the broker once,
//     or was told not confirmed; none reached it twice, none refused before
//     sending reached it at all;
//   - every order has its fate on the page, and the fate agrees with the
//     broker (accepted, refused, never read);
//   - the page's positions, pending orders and balances equal the book's;
//   - each closed position is shown once;
//   - the session is back.
// At the end of each run every closed position is stored once.
//
// Seeds and lengths: support/session_seeds.h.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "account/connect/session/session.h"
#include "account/connect/tcp/commands.h"
#include "account/connect/tcp/tcp_service.h"
#include "account/trademanager/commands.h"
#include "account/trademanager/market_send_times.h"
#include "account/trademanager/storage/history_storage.h"
#include "account/trademanager/storage/storage_engine.h"
#include "broker_server.h"
#include "command/make_session.h"
#include "command/state.h"
#include "storage/shard_reader.h"
#include "support/command_app.h"
#include "support/eventually.h"
#include "support/network_lanes.h"
#include "support/recording_sink.h"
#include "support/session_seeds.h"
#include "support/temp_home.h"

namespace quintavo::testing {
namespace {

using namespace std::chrono_literals;
using namespace connect;
namespace tm = quintavo::trademanager;

// Each symbol here needs a price in the book before the session starts: broker_event() looks it up
// with prices().at(), which throws for a symbol without one. The constructor sets the three
// prices, so a symbol added here needs a line there too.
const std::vector<std::string> kTraded = {"EURUSD", "GBPUSD", "BTCUSDT"};

// The waits elsewhere in this file are built on these values. The late LoginAck of 1800 ms is
// three times 15 ms x 40 = 600 ms, and the frozen broker step counts on the 400 ms answer limit
// and the 1 s inactivity limit both falling well inside its 10 s wait. Raise one here and those
// waits must be looked at again.
TcpTimings session_timings() {
    TcpTimings t;
    t.login_check_interval = 15ms;  // 40 checks: 600 ms
    t.login_checks = 40;
    t.heartbeat_interval = 100ms;
    t.monitor_check_interval = 5ms;
    t.inactivity_limit = 1s;
    t.first_retry_delay = 10ms;
    t.max_retry_delay = 80ms;
    t.order_answer_limit = 400ms;
    return t;
}

// Each order carries one number no other order carries (its quantity, or
// the new level of a change), or addresses an id no other order of its kind
// addresses: its key names it on the wire and on the page alike.
std::string key_of(const BinaryMessage& m) {
    if (const auto* p = std::get_if<TcpPlaceOrder>(&m)) return fmt::format("q{}", p->quantity);
    if (const auto* c = std::get_if<TcpCancelOrder>(&m)) return fmt::format("c{}", c->order_id);
    if (const auto* x = std::get_if<TcpClosePosition>(&m)) return fmt::format("x{}", x->position_id);
    // The first level present wins, in the order price, stop loss, take profit. The two other key
    // functions use the same order, and they have to agree, or one order would show up under two
    // keys.
    if (const auto* d = std::get_if<TcpModifyOrder>(&m))
        return fmt::format("m{}", d->new_price.value_or(d->new_stop_loss.value_or(d->new_take_profit.value_or(0))));
    // No sent order has the key "?", so a message of a kind not listed here makes holds() fail as
    // an order nobody sent instead of passing unnoticed.
    return "?";
}

// The page names ids as strings and orders by command, but the result must be the text the wire
// key gives: a cancel of order 13102 is "c13102" in both. The fields read with [] have to be
// present in the report, null where they do not apply, because the lookup is on a const object and
// cannot add them.
std::string key_of(const Json& report) {
    const auto command = report.value("command", std::string());
    auto number = [&](const char* field) { return report[field].is_number() ? report[field].get<double>() : 0.0; };
    if (command == "direct_buy" || command == "direct_sell" || command == "place_order")
        return fmt::format("q{}", number("quantity"));
    if (command == "cancel_order") return "c" + report.value("order_id", std::string());
    if (command == "close_buy" || command == "close_sell") return "x" + report.value("position_id", std::string());
    const double level = report["new_price"].is_number() ? number("new_price")
                         : report["new_stop_loss"].is_number() ? number("new_stop_loss")
                                                                : number("new_take_profit");
    return fmt::format("m{}", level);
}

// One order as a client sent it. Entries are appended to sent_ and never removed, so an index
// stays valid for the whole run, and a step can find its own orders by noting the size beforehand.
struct Sent {
    std::string key;
    Json params;
    bool submitted = false;  // answered " order submitted: "
    std::string answer;
    bool calm = false;  // sent in a step without faults: the broker's own answer must reach the page
    std::size_t logins = 0;  // logins the broker had read when it was sent
};

// What a page would show after applying the recorded events in order. view() builds it afresh on
// each call, so nothing here is carried from one check to the next.
struct PageView {
    std::map<std::string, std::vector<Json>> reports;  // by key, in arrival order
    Json positions = Json::array();
    Json orders = Json::array();
    std::map<std::string, double> balances;
    std::multiset<std::uint64_t> history;  // the current account's rows
};

class OrderSession {
public:
    // The members are initialised in the order they are declared, not the order written here:
    // store_ reads history_folder_, so the folder has to stay declared before it.
    OrderSession(std::uint32_t seed, std::uint64_t first_account, std::filesystem::path history_folder)
        : rng_(seed),
          accounts_{first_account, first_account + 1},
          account_(first_account),
          history_folder_(std::move(history_folder)),
          store_(std::make_shared<history::HistoryStore>(history::StorageOptions{history_folder_})) {
        broker_.keep_book(true);
        broker_.with_book([&](BrokerBook& book) {
            book.set_price("EURUSD", 1.1);
            book.set_price("GBPUSD", 1.25);
            book.set_price("BTCUSDT", 40000);
            auto& a = book.account(accounts_[0]);
            a.balances = {{"USD", 10000}, {"EUR", 2500}};
            // Ids are the account number times 100 plus a small number: for account 131 the open
            // position is 13101, the pending order 13102 and the closed position 13103. The first
            // account thus starts with something in every list, while the second has only a EUR
            // balance.
            a.positions.push_back(LivePosition{first_account * 100 + 1, accounts_[0], "EURUSD", WireSide::Long, 2, 1.0,
                                               1.1});
            a.orders.push_back(PendingOrder{first_account * 100 + 2, accounts_[0], "GBPUSD", PendingOrderKind::Limit,
                                            WireSide::Short, 1, 1.3});
            a.closed.push_back(ClosedPosition{first_account * 100 + 3, accounts_[0], "EURUSD", WireSide::Short, 1,
                                              1.2, 1.1, 0.1});
            book.account(accounts_[1]).balances = {{"EUR", 900}};
            // The draw decides whether a refusal's Error goes out ahead of the order response or
            // behind it. A later step draws it again.
            book.set_error_first(pick(2) == 0);
            return std::vector<BinaryMessage>{};
        });
        broker_.start();

        command::AppServices services;
        services.current_provider = std::make_shared<Locked<std::string>>("zephrel");
        services.network_lanes = network_lanes();
        services.market_send_times = std::make_shared<tm::MarketSendTimes>();
        services.history_store = store_;
        // This has to happen while `services` is still whole, since the next statement moves it
        // into the AppState.
        command::make_session(services, session_timings());
        state_ = commands_.build(std::make_shared<command::AppState>(std::move(services)));
        // The recorder is in place before start() asks for the first login, so the record begins
        // with that login's events. ping_update is left out because no check reads it, and view()
        // walks the whole record on every poll.
        commands_.backend().on_event([this](std::string_view name, const Json& payload) {
            if (name != "ping_update") events_.lock()->push_back({std::string(name), payload});
        });
    }

    // The service is stopped here, before any member is destroyed. events_ is declared after
    // commands_ and so goes first, and the event callback, which writes to it, must not run by
    // then.
    ~OrderSession() {
        commands_.call("rust_tcp_stop");
        commands_.stop();
    }

    // n must be at least 1: with 0 the upper bound n - 1 wraps round to the largest size_t.
    // Callers with a list that may be empty test it first. The generator has no lock, so the
    // client threads of burst() must not draw from it. The distribution's algorithm is left to the
    // standard library, so a seed may draw other steps with another library.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    // Logged in, then one of three openings: an order answered (the broker
    // is known to answer orders from here); nothing (it is learnt at the
    // first answer); or an order read and left unanswered by a broker not
    // yet seen to answer any, whose session ends right after answering a
    // heartbeat sent after the order.
    ::testing::AssertionResult start() {
        // The switch only starts the login. settle() then waits until the session is authenticated
        // and the page shows the book's opening lists.
        auto switched = switch_to(account_);
        if (!switched) return switched;
        auto logged_in = settle("the first login");
        if (!logged_in) return logged_in;
        switch (pick(3)) {
            case 0:
                send_one(market_order(), true);
                return settle("the first order");
            case 1: return ::testing::AssertionSuccess();
            default:
                broker_.drop_at_next_order(OrderDrop::AfterHeartbeat);
                // Not calm, because this order is left unanswered on purpose: a NotConfirmed on
                // the page is enough for it.
                send_one(market_order(), false);
                return settle("a first order unanswered, then a drop after a heartbeat");
        }
    }

    // One step drawn at random; its description, "FAILED: ..." when the
    // step itself could not be carried out.
    std::string step() {
        // The bounds are cumulative percentages: 40 in 100 steps are plain bursts, 8 are events of
        // the broker's own (40 to 47), 8 are drops at an order (48 to 55), and so on down to the
        // last 4 (96 to 99), which are plain reconnects. Widening one branch means moving every
        // bound after it.
        const auto roll = pick(100);
        if (roll < 40) {
            burst(1 + pick(3), true);
            return "orders from several clients";
        }
        if (roll < 48) return broker_event();
        if (roll < 56) {
            static constexpr OrderDrop kDrops[] = {OrderDrop::Unread, OrderDrop::Unanswered, OrderDrop::Answered,
                                                   OrderDrop::AfterHeartbeat};
            const auto drop = kDrops[pick(4)];
            // The drop is armed before the burst so that its first order to arrive can meet it.
            // The orders are sent as not calm, since the broker's answer may be lost with the
            // connection.
            broker_.drop_at_next_order(drop);
            burst(1, false);
            // Disarmed when no order of the burst went out (all refused before sending).
            broker_.drop_at_next_order(OrderDrop::None);
            return fmt::format("a drop at an order ({})", drop == OrderDrop::Unread       ? "inside its frame"
                                                          : drop == OrderDrop::Unanswered ? "after it, unanswered"
                                                          : drop == OrderDrop::Answered   ? "after its answer"
                                                                                          : "unanswered, after a heartbeat");
        }
        if (roll < 61) {
            // The close is not waited for, so the orders may meet a session that still looks live
            // or one already gone. holds() accepts either outcome: refused before sending, told
            // "Not connected" and never read, or NotConfirmed whether the broker read it or not.
            if (coin()) broker_.close_connection();
            else broker_.reset_connection();
            burst(1, false);
            return "a drop right before orders";
        }
        if (roll < 65) {
            const auto told = errors_with("Connection closed by the broker before the login was answered");
            // The reply is changed before the connection is cut, so that the login which follows
            // meets it. In the other order the service could be logged in again before the change.
            // It is put back to Accept before the step returns, or settle() would never see the
            // session authenticated.
            broker_.set_login_reply(LoginReply::Close);
            broker_.close_connection();
            const bool cut = eventually([&] { return errors_with("Connection closed by the broker") > told; }, 10s);
            broker_.set_login_reply(LoginReply::Accept);
            return cut ? "a drop during the login" : "FAILED: the login cut short was not told";
        }
        if (roll < 69) {
            const auto told = errors_with("Authentication timeout - no response from broker");
            // Three times the login wait: its checks stretch under load.
            broker_.set_login_delay(1800ms);
            broker_.close_connection();
            const bool late = eventually([&] { return errors_with("Authentication timeout") > told; }, 10s);
            broker_.set_login_delay(0ms);
            return late ? "a LoginAck later than the login wait" : "FAILED: the unanswered login was not told";
        }
        if (roll < 74) {
            broker_.stop();
            burst(1, false);
            // The pause is 0 to 49 ms and the first retry comes after 10 ms, so the broker may be
            // back before the service tries again or only after some attempts have failed.
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(50)));
            broker_.start();
            return "a broker restart";
        }
        if (roll < 77) {
            broker_.set_frozen(true);
            // Orders from this index on belong to this step. The count has to be taken before the
            // burst.
            const auto before = sent_.get().size();
            burst(1, false);
            // Each order is given up on: overdue, or its session timed out.
            const bool told = eventually(
                [&] {
                    const auto page = view();
                    const auto sent = sent_.get();
                    // Any report counts as told here, NotConfirmed included. Orders refused before
                    // sending are skipped, as they get no further than the command's own answer.
                    for (std::size_t i = before; i < sent.size(); ++i)
                        if (sent[i].submitted && !page.reports.count(sent[i].key)) return false;
                    return true;
                },
                10s);
            broker_.set_frozen(false);
            // The thawed broker reads those orders late and may still carry them out:
            // their effects belong to this step, not to whatever comes next (the
            // final check of the store, say). Bounded: a connection the service
            // reset loses them.
            (void)eventually(
                [&] {
                    const auto book = broker_.book();
                    std::set<std::string> read;
                    for (const auto& o : book.orders_read()) read.insert(key_of(o.message));
                    const auto sent = sent_.get();
                    for (std::size_t i = before; i < sent.size(); ++i)
                        if (sent[i].submitted && !read.count(sent[i].key)) return false;
                    return true;
                },
                3s);
            return told ? "a frozen broker" : "FAILED: orders sent to a frozen broker were never told";
        }
        if (roll < 81) {
            // Refused by quantity: no other order may take the refusal.
            auto order = market_order();
            const double quantity = order["quantity"].get<double>();
            broker_.with_book([&](BrokerBook& book) {
                // The quantity comes from unique(), so comparing doubles for equality picks out
                // exactly this order.
                book.refuse_next(Error{403, "Authentication level too low for this instrument", 0},
                                 [quantity](const BinaryMessage& m) {
                                     const auto* place = std::get_if<TcpPlaceOrder>(&m);
                                     return place && place->quantity == quantity;
                                 });
                return std::vector<BinaryMessage>{};
            });
            const auto before = logins_seen();
            // No other client sends during this step, so the next entry of sent_ will be this
            // order's.
            const auto index = sent_.get().size();
            send_one(order, true);
            const auto sent = sent_.get()[index];
            // The refusal stays armed in the book, but no later order can match it because its
            // quantity is never drawn again.
            if (!sent.submitted) return "an authentication Error (the order was not sent)";
            const bool refused = eventually([&] {
                const auto page = view();
                const auto it = page.reports.find(sent.key);
                return it != page.reports.end() &&
                       it->second.back().value("reason", std::string()) ==
                           "Authentication level too low for this instrument";
            });
            if (!refused) {
                const auto page = view();
                const auto it = page.reports.find(sent.key);
                return fmt::format("FAILED: the authentication Error was not told as the order's refusal: {}",
                                   it == page.reports.end() ? std::string("no report") : Json(it->second).dump());
            }
            // A session ended by the Error would try again after 10 ms, so 50 ms leave time for
            // its login to reach the broker and show up in the count compared below.
            std::this_thread::sleep_for(50ms);
            if (logins_seen() != before) return "FAILED: an Error about authentication ended the session";
            return "an Error about authentication, mid-session";
        }
        if (roll < 87) {
            static constexpr Delivery kWays[] = {Delivery::Whole, Delivery::Split, Delivery::Merged};
            // Both settings stay on after the step: the following steps run with them until this
            // branch is drawn again.
            broker_.set_delivery(kWays[pick(3)]);
            broker_.set_repeat_lists(coin());
            burst(1 + pick(2), false);
            return "frames split, merged or repeated";
        }
        if (roll < 92) {
            // account_ changes before the command is sent because view(), holds() and
            // random_order() all read it to know whose lists to use. From here on the page is
            // compared with the new account's side of the book.
            account_ = account_ == accounts_[0] ? accounts_[1] : accounts_[0];
            auto switched = switch_to(account_);
            if (!switched) return std::string("FAILED: ") + switched.message();
            return fmt::format("a switch to account {}", account_);
        }
        if (roll < 96) {
            broker_.with_book([&](BrokerBook& book) {
                book.set_error_first(coin());
                return std::vector<BinaryMessage>{};
            });
            burst(2, false);
            return "refusals told in the other order";
        }
        // Until the service has read the close its session still looks
        // live: the step ends once the broker has read the next login.
        const auto logins = logins_seen();
        broker_.close_connection();
        const bool back = eventually([&] { return logins_seen() > logins; }, 10s);
        return back ? "a reconnect with its history snapshot" : "FAILED: no login after the broker closed the session";
    }

    // The invariants, once the session is back and what is in flight has
    // arrived.
    ::testing::AssertionResult settle(const std::string& after) {
        // A false from holds() may only mean that something is still on its way, so it is polled
        // and the reason given at the deadline is the last one found. A violation that cannot
        // heal, such as an order read twice, therefore also takes the full 12 s to be reported.
        std::string why;
        const auto deadline = std::chrono::steady_clock::now() + 12s;
        while (!holds(why)) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << why << " (after " << after << ")";
            std::this_thread::sleep_for(10ms);
        }
        return ::testing::AssertionSuccess();
    }

    // Every closed position of the book is stored once under its key.
    ::testing::AssertionResult stored_once() {
        // The session is stopped before the book is copied, so that no further order of the page
        // can close a position after the list of expected rows is taken.
        commands_.call("rust_tcp_stop");
        const auto book = broker_.book();
        const auto& folder = history_folder_;
        std::string why;
        // The trade managers hand their batches to the store on a worker of
        // their own: drained until they are all there, or the wait ends.
        const bool stored_all = eventually(
            [&] {
                store_->drain_storage_queue();
                for (const auto account : accounts_) {
                    // The shard is the last digit of the account number: 131 is looked up in
                    // shard_1.db and 132 in shard_2.db. A file that does not exist counts as no
                    // rows, which is right for an account with no closed position.
                    const auto file = folder / fmt::format("shard_{}.db", account % 10);
                    std::set<std::string> want;
                    for (const auto& c : book.accounts().at(account).closed)
                        want.insert(fmt::format("history:{}:{}", account, c.position_id));
                    std::set<std::string> stored;
                    if (std::filesystem::exists(file))
                        for (const auto& [key, row] : ShardReader(file).rows())
                            if (key.starts_with(fmt::format("history:{}:", account))) stored.insert(key);
                    // The comparison works both ways: a closed position missing from the store
                    // fails, and so does a stored row the book does not know.
                    if (stored != want) {
                        why = fmt::format("account {}: stored {} book {}", account, fmt::join(stored, " "),
                                          fmt::join(want, " "));
                        return false;
                    }
                }
                return true;
            },
            5s);
        if (stored_all) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << why;
    }

private:
    // Fetched from the state at each use and not kept, so a check looks at the service the session
    // has now. It may be null, which holds() takes as the session not being back.
    std::shared_ptr<TcpService> broker_service() { return state_->services->session->tcp(); }

    // Counts the login frames the broker has read since the start, whether or not they were
    // answered: a login cut short or left waiting counts as well. The number shows that a new
    // session was attempted, not that it succeeded.
    std::size_t logins_seen() const { return count_of<Login>(broker_.received()); }

    std::size_t errors_with(std::string_view text) {
        std::size_t n = 0;
        for (const auto& e : events_.get())
            if (e.name == "connection_error" && e.payload.is_string() &&
                e.payload.get<std::string>().find(text) != std::string::npos)
                ++n;
        return n;
    }

    ::testing::AssertionResult switch_to(std::uint64_t account) {
        const Json args = {{"providerId", "zephrel"},
                           {"tcpAddress", broker_.address()},
                           {"credentials", {{"account_number", std::to_string(account)}, {"password", "secret"}}}};
        auto switched = commands_.call("rust_tcp_switch_provider", args);
        if (!switched.ok) return ::testing::AssertionFailure() << "the switch failed: " << switched.value.dump();
        return ::testing::AssertionSuccess();
    }

    // Steps of 1/1024 are exact in a double, so the value compares equal and prints the same
    // wherever it turns up: the first is 1.0009765625, the second 1.001953125. counter_ has no
    // lock, so this is called only while orders are being planned, not from the client threads.
    double unique() { return 1 + static_cast<double>(++counter_) / 1024; }

    Json market_order() {
        return {{"symbol", kTraded[pick(kTraded.size())]}, {"side", coin() ? "buy" : "sell"}, {"order", "market"},
                {"quantity", unique()}};
    }

    // An order of a kind drawn at random, addressing what the book holds now
    // or held once.
    Json random_order(const BrokerBook& book) {
        const auto& a = book.accounts().at(account_);
        std::vector<std::uint64_t> live_positions, live_orders;
        for (const auto& p : a.positions) live_positions.push_back(p.position_id);
        for (const auto& o : a.orders) live_orders.push_back(o.order_id);
        gone_positions_.clear();
        gone_orders_.clear();
        for (const auto& c : a.closed) gone_positions_.push_back(c.position_id);
        // ever_orders_ is not split by account: after a switch, pending orders seen on the other
        // account count as gone here, so orders may also address an id this account never held.
        // Only the ids matter, the mapped value is not used.
        for (const auto& [id, kind] : ever_orders_)
            if (std::find(live_orders.begin(), live_orders.end(), id) == live_orders.end()) gone_orders_.push_back(id);
        for (const auto id : live_orders) ever_orders_[id] = 0;

        // Draws an id from the live or the gone list, leaving out those in `used`. An empty pool
        // gives nothing, and the caller then falls through to a plain market order, so
        // random_order() always returns an order.
        auto choose = [&](const std::vector<std::uint64_t>& live, const std::vector<std::uint64_t>& gone,
                          const std::set<std::uint64_t>& used) -> std::optional<std::uint64_t> {
            std::vector<std::uint64_t> pool;
            for (const auto id : coin() ? live : gone)
                if (!used.count(id)) pool.push_back(id);
            if (pool.empty()) return std::nullopt;
            return pool[pick(pool.size())];
        };
        // Cancels, closes and changes keep the quantity 0 of this base. Only a placed order puts a
        // unique one over it.
        const Json base = {{"symbol", kTraded[pick(kTraded.size())]}, {"side", coin() ? "buy" : "sell"},
                           {"quantity", 0}};
        auto with = [&](Json changes) {
            Json out = base;
            out.update(changes);
            return out;
        };
        switch (pick(10)) {
            case 0:
            case 1: {
                auto order = market_order();
                if (pick(8) == 0) order["symbol"] = "XAUXAG";  // not traded: refused by the broker
                if (coin()) order["stop_loss"] = 0.5;
                return order;
            }
            case 2: {
                static constexpr const char* kKinds[] = {"limit", "stop", "stop_limit"};
                // Prices run from 0.75 to 1.625 in steps of 0.125 (a draw of 4 gives 1.25), so
                // they fall on both sides of the opening EURUSD and GBPUSD prices. Eighths are
                // exact in a double, which suits the exact comparison with the book.
                return with({{"order", kKinds[pick(3)]}, {"quantity", unique()}, {"price", 0.75 + pick(8) * 0.125}});
            }
            case 3:
                if (auto id = choose(live_orders, gone_orders_, cancelled_)) {
                    // The id is used up at planning time, even if the order is never sent. The key
                    // of a cancel is its id alone, so a second cancel of the same order would look
                    // like one order reaching the broker twice. Closes follow the same rule with
                    // closed_.
                    cancelled_.insert(*id);
                    return with({{"order", "cancel"}, {"order_id", *id}});
                }
                break;
            case 4:
                if (auto id = choose(live_positions, gone_positions_, closed_)) {
                    closed_.insert(*id);
                    return with({{"order", "close"}, {"comment", fmt::format("Close position {}", *id)}});
                }
                break;
            case 5:
            case 6:
                // Nothing is excluded here: a change is known by its new level, which is unique,
                // so the same position may be changed any number of times.
                if (auto id = choose(live_positions, gone_positions_, {})) {
                    const bool sl = coin();
                    return with({{"order", sl ? "modify_sl" : "modify_tp"}, {"modify_target", "position"},
                                 {"position_id", *id}, {sl ? "new_stop_loss" : "new_take_profit", unique()}});
                }
                break;
            case 7:
                if (auto id = choose(live_orders, gone_orders_, {})) {
                    if (coin())
                        return with({{"order", "modify_price"}, {"modify_target", "pending_order"}, {"order_id", *id},
                                     {"new_price", unique()}});
                    return with({{"order", "modify_sl"}, {"modify_target", "pending_order"}, {"order_id", *id},
                                 {"new_stop_loss", unique()}});
                }
                break;
            case 8: {
                // Refused before sending: it must never reach the broker.
                auto order = market_order();
                switch (pick(3)) {
                    // The sign changes but the number stays unique, giving a key such as
                    // "q-1.0009765625". The other two cases keep the quantity of the market order,
                    // so all three can be looked for among the orders the broker read.
                    case 0: order["quantity"] = -unique(); break;
                    case 1: order["symbol"] = ""; break;
                    default: order["stop_loss"] = 0; break;
                }
                return order;
            }
            default: break;
        }
        return market_order();
    }

    // The key as seen from the sending side, which must match both key_of() functions. A close
    // carries its position only in the comment: "Close position 13101" loses its first 15
    // characters and becomes "x13101". A shorter comment would make substr() throw.
    static std::string key_of_params(const Json& p) {
        const auto order = p.value("order", std::string());
        if (order == "cancel") return fmt::format("c{}", p.value("order_id", std::uint64_t{0}));
        if (order == "close") return "x" + p.value("comment", std::string()).substr(std::string("Close position ").size());
        if (order.starts_with("modify"))
            return fmt::format("m{}", p.contains("new_price")       ? p["new_price"].get<double>()
                                      : p.contains("new_stop_loss") ? p["new_stop_loss"].get<double>()
                                                                    : p["new_take_profit"].get<double>());
        return fmt::format("q{}", p.value("quantity", 0.0));
    }

    void send_one(Json params, bool calm) {
        Sent sent{key_of_params(params), params};
        sent.calm = calm;
        sent.logins = logins_seen();
        // Recorded before the command runs, and found again by index afterwards: another client
        // may append in the meantime and move the vector's elements, so a reference would not do.
        // The lock is not held during the call, or the clients would wait for each other instead
        // of overlapping.
        const auto index = record(std::move(sent));
        auto answer = commands_.call("order", {{"params", params}});
        auto entry = sent_.lock();
        auto& s = (*entry)[index];
        s.answer = answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
        s.submitted = answer.ok && s.answer.find(" order submitted: ") != std::string::npos;
    }

    std::size_t record(Sent sent) {
        auto entry = sent_.lock();
        entry->push_back(std::move(sent));
        return entry->size() - 1;
    }

    // `clients` clients at once, each sending one to three orders.
    void burst(std::size_t clients, bool calm) {
        // Every order is planned on the calling thread, because the generator, the counter and the
        // sets of used ids have no lock. The plans share one copy of the book, so two clients may
        // go for the same position, or an order may address something an earlier one has just
        // removed.
        const auto book = broker_.book();
        std::vector<std::vector<Json>> plans(clients);
        for (auto& plan : plans)
            for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) plan.push_back(random_order(book));
        std::vector<std::thread> threads;
        for (auto& plan : plans)
            threads.emplace_back([&, plan] {
                for (const auto& params : plan) send_one(params, calm);
            });
        for (auto& t : threads) t.join();
    }

    std::string broker_event() {
        const auto book = broker_.book();
        const auto& a = book.accounts().at(account_);
        std::string what = "a quiet broker";
        broker_.with_book([&](BrokerBook& b) -> std::vector<BinaryMessage> {
            switch (pick(3)) {
                case 0:
                    if (!a.orders.empty()) {
                        what = "a pending order filled";
                        return b.fill(account_, a.orders[pick(a.orders.size())].order_id);
                    }
                    break;
                case 1:
                    if (!a.positions.empty()) {
                        what = "a position stopped out";
                        return b.stop_out(account_, a.positions[pick(a.positions.size())].position_id);
                    }
                    break;
                default: {
                    const auto& symbol = kTraded[pick(kTraded.size())];
                    // The price moves by an eighth up or down, for example 1.1 to 1.2375. Opposite
                    // moves do not cancel out (1.125 x 0.875 = 0.984375), so prices drift over a
                    // long run.
                    b.set_price(symbol, b.prices().at(symbol) * (coin() ? 1.125 : 0.875));
                    what = "a price move";
                    break;
                }
            }
            return {};
        });
        return what;
    }

    PageView view() {
        PageView page;
        std::map<std::uint64_t, std::multiset<std::uint64_t>> rows;
        for (const auto& e : events_.get()) {
            // Only updates with a reason are taken as an order's fate.
            if (e.name == "order_update" && e.payload.contains("reason")) {
                page.reports[key_of(e.payload)].push_back(e.payload);
            } else if (e.name == "positions_batch_update") {
                // Each batch replaces the whole list, so the last one recorded is what the page
                // shows.
                page.positions = e.payload["positions"];
            } else if (e.name == "orders_batch_update") {
                page.orders = e.payload["orders"];
            } else if (e.name == "balance_update") {
                const auto asset = e.payload.value("asset", std::string());
                if (e.payload.value("held", true)) page.balances[asset] = e.payload.value("total", 0.0);
                else page.balances.erase(asset);
            } else if (e.name == "history_update") {
                const auto account = e.payload.value("account_number", std::uint64_t{0});
                // The clear comes before the rows of the same update are added, so a snapshot
                // replaces what was shown. Rows are kept by account, and as a multiset, so that a
                // position shown twice counts twice.
                if (e.payload.value("should_clear", false)) rows[account].clear();
                for (const auto& r : e.payload["closed_positions"])
                    rows[account].insert(r.value("position_id", std::uint64_t{0}));
            }
        }
        page.history = rows[account_];
        return page;
    }

    bool holds(std::string& why) {
        const auto service = broker_service();
        if (!service || !service->is_authenticated()) {
            why = "the session is not back";
            return false;
        }
        const auto book = broker_.book();
        const auto page = view();
        std::map<std::string, std::vector<const BookOrder*>> read;
        // The pointers lead into `book`, which must therefore live as long as this map.
        for (const auto& o : book.orders_read()) read[key_of(o.message)].push_back(&o);
        const auto sent = sent_.get();
        const auto logins = logins_seen();
        std::set<std::string> keys;
        for (const auto& s : sent) {
            keys.insert(s.key);
            const auto r = read.find(s.key);
            const std::size_t reads = r == read.end() ? 0 : r->second.size();
            if (reads > 1) {
                why = fmt::format("order {} reached the broker {} times: {}", s.key, reads, s.params.dump());
                return false;
            }
            if (!s.submitted) {
                if (reads != 0) {
                    why = fmt::format("order {} was refused ({}) and reached the broker", s.key, s.answer);
                    return false;
                }
                // An order refused before sending needs no fate on the page, since the client got
                // its refusal as the command's answer.
                continue;
            }
            const auto told = page.reports.find(s.key);
            if (told == page.reports.end()) {
                why = fmt::format("order {} has no fate on the page: {}", s.key, s.params.dump());
                return false;
            }
            bool answered = false;
            std::size_t finals = 0;
            for (const auto& report : told->second) {
                const auto status = report.value("status", std::string());
                const auto reason = report.value("reason", std::string());
                // NotConfirmed is not final: the broker's answer may still follow it. An order to
                // a frozen broker can be told NotConfirmed and later Accepted, which is one final
                // fate and passes.
                if (status == "NotConfirmed") continue;
                ++finals;
                // This refusal is the service's own. It counts as a final fate but not as the
                // broker's answer, and it is true only if the broker never read the order.
                if (status == "Rejected" && reason.starts_with("Not connected")) {
                    if (reads != 0) {
                        why = fmt::format("order {} was told not sent and reached the broker", s.key);
                        return false;
                    }
                    continue;
                }
                answered = true;
                // The count is tested first because `r` is the end iterator when nothing was read.
                // The text below tests for zero reads first for the same reason.
                if (reads != 1 || r->second[0]->accepted != (status == "Accepted")) {
                    why = fmt::format("order {} told {} ({}) but the broker {}", s.key, status, reason,
                                      reads == 0 ? "never read it"
                                      : r->second[0]->accepted ? "accepted it"
                                                               : "refused it");
                    return false;
                }
            }
            if (finals > 1) {
                why = fmt::format("order {} has {} final fates", s.key, finals);
                return false;
            }
            // A session lost after it was sent (a slow machine) excuses a calm order.
            if (s.calm && !answered && logins == s.logins) {
                why = fmt::format("order {} of a calm step has no answer of the broker's: {}", s.key,
                                  told->second.back().dump());
                return false;
            }
        }
        // The same match from the other side: a report or a frame whose key belongs to no sent
        // order fails, which also catches a key that was garbled on the way.
        for (const auto& [key, reports] : page.reports)
            if (!keys.count(key)) {
                why = fmt::format("a fate for an order nobody sent: {}", reports.front().dump());
                return false;
            }
        for (const auto& [key, reads] : read)
            if (!keys.count(key)) {
                why = fmt::format("the broker read an order nobody sent: {}", key);
                return false;
            }

        const auto& a = book.accounts().at(account_);
        // Rows are compared as arrays, so the page must list positions in the book's order. Ids
        // are turned into text as on the page, and a level that is not set has to be null there,
        // not 0.
        Json want_positions = Json::array(), have_positions = Json::array();
        for (const auto& p : a.positions)
            want_positions.push_back({std::to_string(p.position_id), p.symbol, p.quantity, p.stop_loss ? Json(*p.stop_loss) : Json(),
                                      p.take_profit ? Json(*p.take_profit) : Json()});
        for (const auto& p : page.positions)
            have_positions.push_back({p["position_id"], p["instrument"]["symbol"], p["quantity"], p["stop_loss"],
                                      p["take_profit"]});
        if (want_positions != have_positions) {
            why = fmt::format("positions: page {} book {}", have_positions.dump(), want_positions.dump());
            return false;
        }
        // The take profit is not compared for pending orders. The changes planned for them touch
        // only the price and the stop loss.
        Json want_orders = Json::array(), have_orders = Json::array();
        for (const auto& o : a.orders)
            want_orders.push_back({std::to_string(o.order_id), o.symbol, o.quantity, o.price ? Json(*o.price) : Json(),
                                   o.stop_loss ? Json(*o.stop_loss) : Json()});
        for (const auto& o : page.orders)
            have_orders.push_back({o["order_id"], o["instrument"]["symbol"], o["quantity"], o["price"], o["stop_loss"]});
        if (want_orders != have_orders) {
            why = fmt::format("orders: page {} book {}", have_orders.dump(), want_orders.dump());
            return false;
        }
        if (page.balances != a.balances) {
            why = fmt::format("balances: page {} book {}", Json(page.balances).dump(), Json(a.balances).dump());
            return false;
        }
        // A multiset on both sides: the order of the rows does not matter, but a closed position
        // shown twice gives two entries against one and fails.
        std::multiset<std::uint64_t> closed;
        for (const auto& c : a.closed) closed.insert(c.position_id);
        if (page.history != closed) {
            why = fmt::format("closed positions shown: page {} book {}", fmt::join(page.history, " "),
                              fmt::join(closed, " "));
            return false;
        }
        return true;
    }

    std::mt19937 rng_;
    const std::uint64_t accounts_[2];
    std::uint64_t account_;
    const std::filesystem::path history_folder_;
    std::shared_ptr<history::HistoryStore> store_;
    BrokerServer broker_;
    CommandApp commands_{[](command::Dispatcher& d) {
        register_tcp_commands(d);
        tm::register_trade_commands(d);
    }};
    std::shared_ptr<command::AppState> state_;
    Locked<std::vector<RecordedEvent>> events_;
    Locked<std::vector<Sent>> sent_;
    // Never reset during a run, since a repeated value would give two orders the same key.
    std::uint64_t counter_ = 0;
    std::set<std::uint64_t> cancelled_, closed_;
    std::vector<std::uint64_t> gone_positions_, gone_orders_;
    std::map<std::uint64_t, int> ever_orders_;
};

TEST(OrderSession, EveryOrdersFateReachesThePageAndTheListsEqualTheBrokers) {
    TempHome home;
    std::uint64_t run_index = 0;
    for (const auto& run : quintavo::testing::session_runs(2, 10)) {
        SCOPED_TRACE(run.replay);
        // A history folder and accounts of their own per run.
        const std::uint64_t first_account = 31 + 100 * ++run_index;
        OrderSession session(static_cast<std::uint32_t>(run.seed), first_account,
                             home.root() / fmt::format("history_{}", run_index));
        ASSERT_TRUE(session.start()) << "seed " << run.seed;
        std::string steps;  // what came before, for the failure's text
        for (std::size_t i = 1; i <= run.steps; ++i) {
            const auto what = session.step();
            // A failed step ends the whole test, as later steps would start from a broken state.
            // The check of the store at the end uses EXPECT, so the next run still takes place.
            ASSERT_FALSE(what.starts_with("FAILED"))
                << "seed " << run.seed << " step " << i << ": " << what << "; before:" << steps;
            ASSERT_TRUE(session.settle(what)) << "seed " << run.seed << " step " << i << "; before:" << steps;
            steps += fmt::format(" {}. {};", i, what);
        }
        EXPECT_TRUE(session.stored_once()) << "seed " << run.seed << "; steps:" << steps;
    }
}

}  // namespace
}  // namespace quintavo::testing
