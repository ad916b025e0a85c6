#include "command/dispatcher.h"

#include <cassert>
#include <stdexcept>

#include <fmt/format.h>

#include "command/state.h"
#include "framework/app.h"

namespace quintavo::command {
namespace {

void answer(const framework::Reply& reply, CommandResult result) {
    if (result) reply.resolve(std::move(*result));
    else reply.reject(std::move(result.error()));
}

// The state lookup of a call whose row declares it.
tl::expected<std::shared_ptr<AppState>, std::string> state_for(const CommandCall& call) {
    if (!call.spec->uses_state) return std::shared_ptr<AppState>();
    auto state = call.invocation.app ? call.invocation.app->state<AppState>() : nullptr;
    if (!state) return tl::make_unexpected(state_not_managed(call.spec->name));
    return state;
}

// Every call reaches the services, whether or not its row declares the state.
std::shared_ptr<const AppServices> services_for(const framework::Invocation& invocation) {
    auto state = invocation.app ? invocation.app->state<AppState>() : nullptr;
    return state ? state->services : nullptr;
}

async::Task<void> run_task(TaskBody body, CommandCall call) {
    const framework::Reply reply = call.invocation.reply;
    CommandResult result;
    {
        // Let go of the application and its state before answering: whoever
        // waits for the answer may be about to end them, and their last
        // reference must not go on a worker of the runtime that is stopping.
        CommandCall held = std::move(call);
        try {
            auto state = state_for(held);
            if (!state) {
                result = tl::make_unexpected(state.error());
            } else {
                held.state = std::move(*state);
                result = co_await body(held);
            }
        } catch (const std::exception& e) {
            result = tl::make_unexpected(fmt::format("command {} failed: {}", held.spec->name, e.what()));
        }
    }
    answer(reply, std::move(result));
}

}  // namespace

// A first-in-first-out queue of calls with at most one drainer at a time.
struct Dispatcher::Lane {
    std::mutex mutex;
    std::deque<async::Task<void>> calls;  // guarded by `mutex`
    bool draining = false;                // guarded by `mutex`

    static async::Task<void> drain(std::shared_ptr<Lane> lane) {
        for (;;) {
            async::Task<void> next;
            {
                std::lock_guard lock(lane->mutex);
                if (lane->calls.empty()) {
                    lane->draining = false;
                    co_return;
                }
                next = std::move(lane->calls.front());
                lane->calls.pop_front();
            }
            try {
                co_await std::move(next);  // run_task answers every failure itself
            } catch (...) {
                // Nothing may stop the lane: the calls behind wait for it.
            }
        }
    }
};

std::string not_available(std::string_view name) {
    return fmt::format("Command `{}` is not available in this build", name);
}

std::string state_not_managed(std::string_view name) {
    return fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        name);
}

tl::expected<std::string, std::string> current_provider(const CommandCall& call) {
    if (!call.services) return tl::make_unexpected(state_not_managed(call.invocation.name));
    return call.services->current_provider->get();
}

Dispatcher::Dispatcher(async::Runtime& runtime) : runtime_(runtime) {}

const CommandSpec* Dispatcher::spec_of(std::string_view name) const {
    const CommandSpec* spec = find_command(name);
    if (!spec) throw std::logic_error(fmt::format("{} is not in the command table", name));
    return spec;
}

void Dispatcher::on_the_spot(std::string_view name, SpotBody body) {
    const CommandSpec* spec = spec_of(name);
    if (spec->mode != RunMode::OnTheSpot) throw std::logic_error(fmt::format("{} runs as a task", name));
    spot_[spec->name] = std::move(body);
}

void Dispatcher::task(std::string_view name, TaskBody body) {
    const CommandSpec* spec = spec_of(name);
    if (spec->mode != RunMode::Task) throw std::logic_error(fmt::format("{} runs on the spot", name));
    tasks_[spec->name] = std::move(body);
}

void Dispatcher::in_lane(std::string_view lane, std::string_view name) {
    const CommandSpec* spec = spec_of(name);
    if (spec->mode != RunMode::Task) throw std::logic_error(fmt::format("{} runs on the spot", name));
    auto& slot = lanes_[std::string(lane)];
    if (!slot) slot = std::make_shared<Lane>();
    lane_of_[spec->name] = slot;
}

void Dispatcher::enqueue(const std::shared_ptr<Lane>& lane, async::Task<void> call) {
    {
        std::lock_guard lock(lane->mutex);
        lane->calls.push_back(std::move(call));
        if (lane->draining) return;
        lane->draining = true;
    }
    runtime_.spawn(Lane::drain(lane));
}

bool Dispatcher::operator()(framework::Invocation invocation) {
    const CommandSpec* spec = find_command(invocation.name);
    if (!spec) return false;

    auto services = services_for(invocation);
    CommandCall call{std::move(invocation), spec, nullptr, std::move(services)};
    if (spec->mode == RunMode::Task) {
        auto it = tasks_.find(spec->name);
        if (it == tasks_.end()) {
            call.invocation.reply.reject(not_available(spec->name));
            return true;
        }
        // Arguments are decoded inside the task, off the delivering thread.
        if (auto lane = lane_of_.find(spec->name); lane != lane_of_.end())
            enqueue(lane->second, run_task(it->second, std::move(call)));
        else
            runtime_.spawn(run_task(it->second, std::move(call)));
        return true;
    }

    auto it = spot_.find(spec->name);
    if (it == spot_.end()) {
        call.invocation.reply.reject(not_available(spec->name));
        return true;
    }
    CommandResult result;
    auto state = state_for(call);
    if (!state) {
        result = tl::make_unexpected(state.error());
    } else {
        call.state = std::move(*state);
        try {
            result = it->second(call);
        } catch (const std::exception& e) {
            result = tl::make_unexpected(fmt::format("command {} failed: {}", spec->name, e.what()));
        }
    }
    answer(call.invocation.reply, std::move(result));
    return true;
}

}  // namespace quintavo::command
