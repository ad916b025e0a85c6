/*
 * Runs one chat turn from the user's message to the stored answer. process_ai_message records the
 * message, classifies it, gets a reply from a provider or an agent, carries out the reply's
 * actions and records the answer with its timing. Providers and agents exist only after
 * initialize; until then a turn ends with an error. History, context, the active provider and the
 * ready flag sit behind locks that are awaited, while the provider, agent and metrics maps use
 * plain locks held for short lookups and inserts.
 */
#include "ai/integration/orchestrator.h"

#include <chrono>
#include <optional>

#include "ai/agents/agents.h"
#include "ai/agents/file_agent.h"
#include "ai/agents/text.h"
#include "ai/integration/actions.h"
#include "ai/integration/intent.h"
#include "ai/integration/strategy_files.h"
#include "ai/providers/gemini_provider.h"
#include "ai/providers/openai_provider.h"
#include "core/log.h"
#include "core/utf8.h"

namespace quintavo::ai {
namespace {

// The user's own message is already in the history when this is applied, so at most four earlier
// ones are looked at.
constexpr std::size_t kRecentMessages = 5;

// What a provider mode answers beside the reply; empty for the two modes
// whose actions come from the strategy file extraction.
std::string_view completion_message(AIMode mode) {
    switch (mode) {
        case AIMode::ChartAnalysis: return "Chart analysis completed";
        case AIMode::CodeReview: return "Code review completed";
        case AIMode::General: return "AI response generated";
        default: return {};
    }
}

// Used twice in a turn and must agree with itself: in provider_turn it has the actions taken from
// the reply's code, and in process_ai_message it has those files made under free names.
bool extracts_files(AIMode mode) { return mode == AIMode::StrategyGeneration || mode == AIMode::CodeModification; }

// Code that stops mid-block would be saved as if whole.
constexpr std::string_view kCutShortNoFile = "No file was saved: this answer was cut short, so its code is incomplete";

// The fresh id made here later serves as the key of the turn's metric and as the id of the answer
// in the history.
AIResponse turn_response(std::string content, std::vector<AIAction> actions) {
    return AIResponse{new_message_id(), std::move(content), std::move(actions), now_timestamp(), false};
}

}  // namespace

AIOrchestrator::AIOrchestrator(connect::HttpClient http) : http_(std::move(http)) {}

async::Task<void> AIOrchestrator::initialize() {
    // The write guard is held to the end, so a second caller waits and then finds the flag set.
    // The flag is set last, after the maps are filled, so is_ready cannot answer true too early.
    auto initialized = co_await initialized_.write();
    if (*initialized) co_return;
    providers_.lock()->insert_or_assign(ProviderKind::Gemini, std::make_shared<const GeminiProvider>(http_));
    providers_.lock()->insert_or_assign(ProviderKind::OpenAI, std::make_shared<const OpenAIProvider>(http_));
    {
        auto agents = agents_.lock();
        agents->insert_or_assign("trading", std::make_shared<TradingAgent>("Trading Agent"));
        agents->insert_or_assign("file", std::make_shared<FileAgent>("File Agent"));
        agents->insert_or_assign("chart", std::make_shared<ChartAgent>("Chart Agent"));
        agents->insert_or_assign("backtest", std::make_shared<BacktestAgent>("Backtest Agent"));
    }
    *initialized = true;
}

async::Task<bool> AIOrchestrator::is_ready() { co_return *co_await initialized_.read(); }

async::Task<std::vector<AIMessage>> AIOrchestrator::get_history() { co_return *co_await history_.read(); }

async::Task<void> AIOrchestrator::update_context(AIContext context) {
    auto current = co_await current_context_.write();
    *current = std::move(context);
}

std::unordered_map<std::string, std::uint64_t> AIOrchestrator::get_metrics() { return *metrics_.lock(); }

// Hands out a shared pointer, so the lock is gone before the slow request starts and the provider
// lives on through it. Null means that the kind is not registered.
std::shared_ptr<const AIProvider> AIOrchestrator::provider(ProviderKind kind) {
    auto providers = providers_.lock();
    const auto found = providers->find(kind);
    return found == providers->end() ? nullptr : found->second;
}

// The keys are the ones given in initialize. As with provider, the lock ends here and the agent is
// used without it.
std::shared_ptr<AIAgent> AIOrchestrator::agent(std::string_view key) {
    auto agents = agents_.lock();
    const auto found = agents->find(std::string(key));
    return found == agents->end() ? nullptr : found->second;
}

async::Task<Result<AIResponse>> AIOrchestrator::provider_turn(AIMode mode, const AIMessage& message) {
    // Copied out, and the guard ends with the statement, so switching the provider does not wait
    // for this turn or change it halfway.
    const ProviderKind kind = *co_await active_provider_.read();
    // A prompt mode holds the context until its answer is built, so a
    // context update waits for this turn; General sends the text as typed.
    std::optional<async::ReadGuard<AIContext>> context;
    std::string text = message.content;
    if (mode != AIMode::General) {
        context.emplace(co_await current_context_.read());
        text = build_mode_prompt(mode, **context, message.content);
    }
    auto backend = provider(kind);
    if (!backend) co_return tl::make_unexpected(std::string("No AI provider available"));
    // Two contexts are in play: the prompt was built from the orchestrator's current one, while
    // the provider is also given the one that came with the message.
    auto reply = co_await backend->generate_response(std::move(text), message.context);
    if (!reply) co_return tl::make_unexpected("AI provider error: " + reply.error());
    std::vector<AIAction> actions;
    // Tested before the extraction, so a reply that was cut short yields no file action. Its text
    // is still returned in full.
    if (extracts_files(mode) && is_cut_short(*reply))
        actions.push_back(AIAction{AIAction::ShowMessage{std::string(kCutShortNoFile)}});
    else if (extracts_files(mode))
        actions = co_await extract_filename_and_content(*reply);
    else
        actions.push_back(AIAction{AIAction::ShowMessage{std::string(completion_message(mode))}});
    co_return turn_response(std::move(*reply), std::move(actions));
}

// The key finds the agent, and the label only words the errors. Unlike provider_turn, this passes
// on the agent's own response, actions included.
async::Task<Result<AIResponse>> AIOrchestrator::agent_turn(std::string_view key, std::string_view label,
                                                           const AIMessage& message) {
    auto responder = agent(key);
    if (!responder) co_return tl::make_unexpected(std::string(label) + " agent not available");
    auto response = co_await responder->process(message);
    if (!response) co_return tl::make_unexpected(std::string(label) + " agent error: " + response.error());
    co_return std::move(*response);
}

async::Task<Result<AIResponse>> AIOrchestrator::process_ai_message(AIMessage message, TurnTabs tabs) {
    const auto start = std::chrono::steady_clock::now();
    (co_await history_.write())->push_back(message);

    AIMode mode;
    {
        const std::string lowered = utf8::to_lower(message.content);
        // The block around this ends the read guard before the turn starts. provider_turn takes
        // the context again for itself, and a context update need not wait for an agent's turn.
        auto context = co_await current_context_.read();
        std::vector<AIMessage> recent;
        {
            auto history = co_await history_.read();
            // Capped by the history's size, so the reverse iterator cannot run past the oldest
            // entry: with two messages stored, both are taken, newest first.
            const std::size_t count = std::min(kRecentMessages, history->size());
            recent.assign(history->rbegin(), history->rbegin() + static_cast<std::ptrdiff_t>(count));
        }
        mode = classify_intent(lowered, recent, *context);
    }

    // A placeholder, since the result needs some value before the branches; each of the three
    // replaces it.
    Result<AIResponse> response = tl::make_unexpected(std::string());
    if (mode == AIMode::Backtest) response = co_await agent_turn("backtest", "Backtest", message);
    else if (mode == AIMode::Trading) response = co_await agent_turn("trading", "Trading", message);
    else response = co_await provider_turn(mode, message);
    // On this way out the user's message stays in the history without an answer, and no metric is
    // stored.
    if (!response) co_return tl::make_unexpected(std::move(response.error()));

    // The code of a reply lands under a free name, which the answer gives.
    co_await carry_out_actions(response->actions, extracts_files(mode), std::move(tabs));

    // Measured after the actions, so the file work counts as well as the reply. Parts of a
    // millisecond are cut off: 1.9 ms is stored as 1.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    metrics_.lock()->insert_or_assign(response->id, static_cast<std::uint64_t>(elapsed.count()));

    // Copies the response's fields, because the response itself is still to be returned. The
    // context is the one that came with the user's message.
    AIMessage answer{response->id, response->content, "assistant", response->timestamp, message.context};
    (co_await history_.write())->push_back(std::move(answer));
    co_return std::move(*response);
}

}  // namespace quintavo::ai
