/*
 * Holds the flow shared by the fixed-reply agents: log the request, then wrap what the derived
 * class's reply returns as a successful result. The traits given at construction supply the
 * prefix, the capabilities and the match words.
 */
#include "ai/agents/agent.h"
#include "ai/agents/agents.h"
#include "ai/agents/text.h"
#include "core/log.h"
#include "core/utf8.h"

namespace quintavo::ai {

AIResponse agent_response(std::string content, std::vector<AIAction> actions) {
    return AIResponse{new_message_id(), std::move(content), std::move(actions), now_timestamp(), false};
}

async::Task<Result<AIResponse>> FixedAgent::process(AIMessage message) {
    log_line(std::string(traits_.log_prefix) + message.content);
    co_return reply(message);
}

std::vector<std::string> FixedAgent::capabilities() const {
    return {traits_.capabilities.begin(), traits_.capabilities.end()};
}

// Only the content is lower-cased, so a word with a capital letter in the traits would never
// match.
async::Task<bool> FixedAgent::can_handle(const AIMessage& message) const {
    co_return contains_any(utf8::to_lower(message.content), traits_.words);
}

}  // namespace quintavo::ai
