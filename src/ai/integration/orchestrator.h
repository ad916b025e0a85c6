#pragma once
// AIOrchestrator: the assistant's one state for the life of the process: the
// providers and agents registered by `initialize`, the kind of provider that
// answers, the conversation, the context the page last reported and the
// duration of every successful chat turn. Nothing of it is stored on disk.
//
// Every part sits behind its own lock, held only for one copy, one insert or
// one replacement, except that a prompt turn reads the context under its
// read lock until its answer is built (a context update waits for it). No
// lock is held while an action runs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account/connect/webrequest/http_client.h"
#include "ai/agents/agent.h"
#include "ai/integration/actions.h"
#include "ai/core/records.h"
#include "ai/providers/ai_provider.h"
#include "core/async/rw_lock.h"
#include "core/async/task.h"
#include "core/locked.h"
#include "core/result.h"

namespace quintavo::ai {

enum class AIMode : std::uint8_t;

class AIOrchestrator {
public:
    // Not ready: no providers, no agents; `http` is kept for the providers
    // that `initialize` builds.
    explicit AIOrchestrator(connect::HttpClient http);

    // Registers the Gemini and OpenAI providers (each reads its key now) and
    // the trading, file, chart and back-test agents, once; later calls
    // return at once. `is_ready` waits for a running initialisation.
    [[nodiscard]] async::Task<void> initialize();
    [[nodiscard]] async::Task<bool> is_ready();

    // The conversation, oldest first.
    [[nodiscard]] async::Task<std::vector<AIMessage>> get_history();
    [[nodiscard]] async::Task<void> update_context(AIContext context);
    // Response id -> the turn's duration in whole milliseconds.
    [[nodiscard]] std::unordered_map<std::string, std::uint64_t> get_metrics();

    // One chat turn: the message goes into the history, the request is
    // classified, answered by the active provider with the mode's prompt or
    // by an agent, the answer's actions are carried out in order, and the
    // duration and the answer are recorded. A strategy reply the model cut
    // short gives no file: its one action says why. An error leaves only
    // the user's message in the history. The files the actions write reach
    // the tabs of `tabs`' editor as each is written.
    [[nodiscard]] async::Task<Result<AIResponse>> process_ai_message(AIMessage message, TurnTabs tabs = {});

private:
    [[nodiscard]] std::shared_ptr<const AIProvider> provider(ProviderKind kind);
    [[nodiscard]] std::shared_ptr<AIAgent> agent(std::string_view key);
    [[nodiscard]] async::Task<Result<AIResponse>> provider_turn(AIMode mode, const AIMessage& message);
    [[nodiscard]] async::Task<Result<AIResponse>> agent_turn(std::string_view key, std::string_view label,
                                                             const AIMessage& message);

    connect::HttpClient http_;
    async::AsyncRwLock<bool> initialized_{false};
    Locked<std::unordered_map<ProviderKind, std::shared_ptr<const AIProvider>>> providers_;
    async::AsyncRwLock<ProviderKind> active_provider_{ProviderKind::Gemini};
    Locked<std::unordered_map<std::string, std::shared_ptr<AIAgent>>> agents_;
    async::AsyncRwLock<std::vector<AIMessage>> history_;
    async::AsyncRwLock<AIContext> current_context_{default_ai_context()};
    Locked<std::unordered_map<std::string, std::uint64_t>> metrics_;
};

}  // namespace quintavo::ai
