#pragma once
// The delayed write of every change: the manager's auto-save delay (2 s)
// after the last change of a path, the buffer of that change is written to
// the workspace file. A newer change restarts the delay; closing or saving the
// file stops it. The file stays dirty after an auto-save. Failures are only
// reported on standard error.

#include <cstdint>
#include <string>

#include "core/async/task.h"

namespace quintavo::ide {

class IDEManager;

// Aborts the path's pending auto-save and starts one for `content`. Tied to
// the order of the changes: a change older than the one already scheduled
// (`version` lower) schedules nothing.
[[nodiscard]] async::Task<void> schedule_auto_save(IDEManager& manager, std::string path, std::string content,
                                                   std::uint64_t version);

// Forgets and aborts the path's auto-save; prints the cancellation line when
// there was one, even one that had finished long ago.
[[nodiscard]] async::Task<void> cancel_auto_save(IDEManager& manager, std::string path);

// The same without a line, after a save of `saved_version`: an auto-save of a
// newer change is left alone.
[[nodiscard]] async::Task<void> cancel_auto_save_silently(IDEManager& manager, std::string path,
                                                          std::uint64_t saved_version);

// Forgets and aborts the path's auto-save without a line: true when one was
// still pending (its write had not finished).
[[nodiscard]] async::Task<bool> take_auto_save(IDEManager& manager, std::string path);

}  // namespace quintavo::ide
