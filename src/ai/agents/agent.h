#pragma once
// An assistant agent: a fixed responder that answers a user message with a
// prepared reply and a fixed list of actions. Agents call no model and keep
// no mutable state, so every operation may run on several tasks at once.

#include <memory>
#include <string>
#include <vector>

#include "ai/core/records.h"
#include "core/async/task.h"
#include "core/result.h"

namespace quintavo::ai {

class AIAgent {
public:
    virtual ~AIAgent() = default;

    // Logs the agent's processing line and answers; the agents here never
    // fail, the error path is the caller's.
    [[nodiscard]] virtual async::Task<Result<AIResponse>> process(AIMessage message) = 0;
    [[nodiscard]] virtual const std::string& name() const = 0;
    [[nodiscard]] virtual std::vector<std::string> capabilities() const = 0;
    // True when the lower-cased content contains one of the agent's words.
    [[nodiscard]] virtual async::Task<bool> can_handle(const AIMessage& message) const = 0;
};

// An agent's answer: a fresh id, the current time, not streaming.
[[nodiscard]] AIResponse agent_response(std::string content, std::vector<AIAction> actions);

}  // namespace quintavo::ai
