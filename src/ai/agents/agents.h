#pragma once
// The three agents with fixed replies: trading, chart and back-test. The
// trading and chart replies repeat the request between apostrophes; the
// back-test reply says that back-testing is not available in this build.
// The actions only tell the front end what the answer is about (no order,
// no chart, no back-test runs).

#include <string>
#include <string_view>
#include <vector>

#include "ai/agents/agent.h"

namespace quintavo::ai {

// An agent of this file: its name, log prefix, capabilities and words.
class FixedAgent : public AIAgent {
public:
    struct Traits {
        std::string_view log_prefix;
        std::vector<std::string_view> capabilities;
        std::vector<std::string_view> words;
    };

    [[nodiscard]] async::Task<Result<AIResponse>> process(AIMessage message) override;
    [[nodiscard]] const std::string& name() const override { return name_; }
    [[nodiscard]] std::vector<std::string> capabilities() const override;
    [[nodiscard]] async::Task<bool> can_handle(const AIMessage& message) const override;

protected:
    // `traits` must outlive the agent (the agents' tables are static).
    FixedAgent(std::string name, const Traits& traits) : name_(std::move(name)), traits_(traits) {}
    [[nodiscard]] virtual AIResponse reply(const AIMessage& message) const = 0;

private:
    std::string name_;
    const Traits& traits_;
};

class TradingAgent final : public FixedAgent {
public:
    explicit TradingAgent(std::string name);

private:
    [[nodiscard]] AIResponse reply(const AIMessage& message) const override;
};

class ChartAgent final : public FixedAgent {
public:
    explicit ChartAgent(std::string name);

private:
    [[nodiscard]] AIResponse reply(const AIMessage& message) const override;
};

class BacktestAgent final : public FixedAgent {
public:
    explicit BacktestAgent(std::string name);

private:
    [[nodiscard]] AIResponse reply(const AIMessage& message) const override;
};

}  // namespace quintavo::ai
