#pragma once
// What the self-updater needs of the running program: where its events go,
// how it gives up its single-instance lock before it starts the new version,
// how it ends itself afterwards, where it runs from and how it reaches the
// update server.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "core/async/runtime.h"
#include "core/events.h"
#include "updater/download_gate.h"
#include "updater/update_client.h"
#include "updater/update_state.h"

namespace quintavo::updater {

// What the updater needs of the running program.
struct UpdaterHost {
    EventSinkPtr events;
    std::function<void()> release_single_instance;  // before starting a new executable
    // Ends the program with the code once what it still holds (the pending
    // history above all) is written; returns at once.
    std::function<void(int)> exit;
    // The running executable (tests point it into their own folder).
    ExecutablePath executable = tl::make_unexpected(std::string("not known"));
    // What the updater is made from: the plug-in's settings and the HTTP client.
    UpdaterSource source;
    // Shared by the downloads that must not overlap (the program's one gate).
    std::shared_ptr<DownloadGate> downloads;
};

// Sleeps for `delay`, then ends the program with code 0 through `exit`.
async::Task<void> delayed_exit_task(std::chrono::milliseconds delay, std::function<void(int)> exit);

// Spawns delayed_exit_task on the program's runtime and drops its handle.
void schedule_exit(const UpdaterHost& host, std::chrono::milliseconds delay);

}  // namespace quintavo::updater
