#pragma once
// The command dispatcher: the framework's invoke handler. It matches a call's
// name against the command table and runs the registered body on the spot or
// starts it as a task, which decodes its own arguments and answers once.
// Every area registers its bodies here; a table command without a body
// answers "Command `NAME` is not available in this build".
//
// Bodies run as tasks must not capture anything by reference: the task
// outlives the dispatch. Write them as free functions or captureless lambdas.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <tl/expected.hpp>

#include "command/command_table.h"
#include "core/async/runtime.h"
#include "core/command_args.h"
#include "core/json.h"
#include "framework/invocation.h"

namespace quintavo::command {

struct AppState;
struct AppServices;

using CommandResult = tl::expected<Json, std::string>;

// What a command body receives: the call itself, when its table row says
// so the application state, and the services start-up made (null only where
// no state is managed).
struct CommandCall {
    framework::Invocation invocation;
    const CommandSpec* spec = nullptr;
    std::shared_ptr<AppState> state;
    std::shared_ptr<const AppServices> services;

    [[nodiscard]] CommandArgs args() const { return CommandArgs(invocation.name, invocation.args); }
    template <class T>
    [[nodiscard]] Result<T> arg(std::string_view key) const {
        return args().get<T>(key);
    }
    [[nodiscard]] const framework::AppHandle& app() const { return invocation.app; }
};

using SpotBody = std::function<CommandResult(CommandCall&)>;
using TaskBody = std::function<async::Task<CommandResult>(CommandCall&)>;

class Dispatcher {
public:
    explicit Dispatcher(async::Runtime& runtime);

    // Registers the body of a table command; the mode must match the table.
    void on_the_spot(std::string_view name, SpotBody body);
    void task(std::string_view name, TaskBody body);

    // Puts a task command in the named lane: the calls of every command of a
    // lane run one after another, each started when the one before it has
    // answered, in the order the dispatcher received them, whatever their
    // tasks' timing. Calls of other commands are not held back.
    void in_lane(std::string_view lane, std::string_view name);

    // Typed registration: the arguments are read under the table's keys, in
    // order, as Args...; the first that fails answers the "invalid args" error
    // and the body does not run.
    template <class... Args, class F>
    void on_the_spot_typed(std::string_view name, F body) {
        const auto keys = spec_of(name)->key_list();
        on_the_spot(name, [body, keys](CommandCall& call) -> CommandResult {
            auto decoded = decode<Args...>(call, keys);
            if (!decoded) return tl::make_unexpected(decoded.error());
            return std::apply([&](auto&&... a) { return body(call, std::move(a)...); }, std::move(*decoded));
        });
    }
    template <class... Args, class F>
    void task_typed(std::string_view name, F body) {
        const auto keys = spec_of(name)->key_list();
        task(name, [body, keys](CommandCall& call) -> async::Task<CommandResult> {
            return run_typed<Args...>(body, keys, call);
        });
    }

    // The invoke handler: false when the name is not a command.
    bool operator()(framework::Invocation invocation);

private:
    template <class... Args, std::size_t... I>
    static tl::expected<std::tuple<Args...>, std::string> decode_at(const CommandCall& call,
                                                                     const std::vector<std::string_view>& keys,
                                                                     std::index_sequence<I...>) {
        std::tuple<std::optional<Args>...> values;
        std::string error;
        auto one = [&](auto& slot, std::string_view key) {
            if (!error.empty()) return;
            using T = typename std::decay_t<decltype(slot)>::value_type;
            auto v = call.arg<T>(key);
            if (!v) error = v.error();
            else slot = std::move(*v);
        };
        (one(std::get<I>(values), keys.at(I)), ...);
        if (!error.empty()) return tl::make_unexpected(std::move(error));
        return std::tuple<Args...>(std::move(*std::get<I>(values))...);
    }
    template <class... Args>
    static tl::expected<std::tuple<Args...>, std::string> decode(const CommandCall& call,
                                                                 const std::vector<std::string_view>& keys) {
        return decode_at<Args...>(call, keys, std::index_sequence_for<Args...>{});
    }
    template <class... Args, class F>
    static async::Task<CommandResult> run_typed(F body, std::vector<std::string_view> keys, CommandCall& call) {
        auto decoded = decode<Args...>(call, keys);
        if (!decoded) co_return tl::make_unexpected(decoded.error());
        co_return co_await std::apply([&](auto&&... a) { return body(call, std::move(a)...); }, std::move(*decoded));
    }

    const CommandSpec* spec_of(std::string_view name) const;

    struct Lane;
    void enqueue(const std::shared_ptr<Lane>& lane, async::Task<void> call);

    async::Runtime& runtime_;
    std::unordered_map<std::string, std::shared_ptr<Lane>> lanes_;
    std::unordered_map<std::string_view, std::shared_ptr<Lane>> lane_of_;
    std::unordered_map<std::string_view, SpotBody> spot_;
    std::unordered_map<std::string_view, TaskBody> tasks_;
};

[[nodiscard]] std::string not_available(std::string_view name);
[[nodiscard]] std::string state_not_managed(std::string_view name);

// The page's current provider, for rows that do not declare the state: every
// call reaches the services while a state is managed.
[[nodiscard]] tl::expected<std::string, std::string> current_provider(const CommandCall& call);

}  // namespace quintavo::command
