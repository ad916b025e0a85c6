#pragma once
// Carries out one action of a chat turn's answer on the host. Only the four
// file actions touch anything: they create, overwrite, read or delete a file
// in the workspace. The chart, back-test, order, interface and stream
// actions print one line each; ShowMessage does nothing. No order is ever
// placed and nothing is emitted.

#include "ai/core/records.h"
#include "core/async/task.h"
#include "core/result.h"

namespace quintavo::ai {

// File paths are taken relative to the workspace root; an absolute path is
// accepted only inside the root. A path that would end outside it is refused
// before any disk access. The disk work runs on the blocking pool.
[[nodiscard]] async::Task<Result<void>> execute_action(AIAction action);

}  // namespace quintavo::ai
