#pragma once
// The chat turn's classification of a request into a mode, by fixed keyword
// lists (substring tests on lower-cased text, no model call), and the mode
// prompts sent to the provider.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/core/records.h"

namespace quintavo::ai {

enum class AIMode : std::uint8_t {
    ChartAnalysis = 1,
    StrategyGeneration = 2,
    Backtest = 3,
    Trading = 4,
    CodeModification = 5,
    CodeReview = 6,
    General = 7,
};

// `lowered` is the user's message lower-cased; `recent` the newest history
// entries, newest first (at most five, the user's own message among them);
// `context` the orchestrator's current context. A context (code, then chart,
// then strategy) found in the recent messages narrows the message tests; when
// its tests miss, the message-only tests decide.
[[nodiscard]] AIMode classify_intent(std::string_view lowered, const std::vector<AIMessage>& recent,
                                     const AIContext& context);

// The prompt of one of the four prompt modes: the context line, the task
// and the request as typed, separated by blank lines. Empty for the others.
[[nodiscard]] std::string build_mode_prompt(AIMode mode, const AIContext& context, std::string_view content);

}  // namespace quintavo::ai
