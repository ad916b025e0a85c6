#pragma once
// One instance per user session. The named mutex of the original design is
// an advisory lock (flock) on a file named after it in a private folder: the
// kernel releases it when its holder closes the file or dies, so a crashed
// instance never blocks the next start. The folder is $XDG_RUNTIME_DIR, else
// $TMPDIR/quintavo-runtime-<uid>, else <local data>/Quintavo/runtime; one
// that is a link, not ours or open to other users is passed over with a
// warning line (another user could hold the lock in it) and never changed.

#include <string_view>

namespace quintavo::platform {

inline constexpr std::string_view SINGLE_INSTANCE_MUTEX_NAME = "Global\\QuintavoMainAppMutex_v2";

enum class InstanceCheck {
    Owner,           // this process holds the lock now
    AnotherRunning,  // another process holds it
    Failed,          // no private folder, or the lock file could not be opened (a line says why)
};

// Takes the lock without waiting. The owner keeps it until
// release_single_instance_mutex() or exit.
[[nodiscard]] InstanceCheck ensure_single_instance();

// Frees the name for the next instance (the updater calls it before it starts
// the new executable; the exit, before it waits for the history to be
// stored). Prints its line, "... before <before>...", only when it actually
// releases.
void release_single_instance_mutex(std::string_view before = "restart");

}  // namespace quintavo::platform
