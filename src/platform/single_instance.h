#pragma once
// One instance per user session. The named mutex of the original design is
// an advisory lock (flock) on a file named after it in the per-user runtime
// folder: the kernel releases it when its holder closes the file or dies, so
// a crashed instance never blocks the next start.

#include <string_view>

namespace quintavo::platform {

inline constexpr std::string_view SINGLE_INSTANCE_MUTEX_NAME = "Global\\QuintavoMainAppMutex_v2";

enum class InstanceCheck {
    Owner,           // this process holds the lock now
    AnotherRunning,  // another process holds it
    Failed,          // the lock could not be created at all
};

// Takes the lock without waiting. The owner keeps it until
// release_single_instance_mutex() or exit.
[[nodiscard]] InstanceCheck ensure_single_instance();

// Frees the name for the next instance (the updater calls it before it starts
// the new executable). Prints its line only when it actually releases.
void release_single_instance_mutex();

}  // namespace quintavo::platform
