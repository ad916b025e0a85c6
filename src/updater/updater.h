#pragma once
// The self-updater's start-up check.

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "core/async/runtime.h"
#include "core/events.h"
#include "updater/update_client.h"
#include "updater/update_state.h"

namespace quintavo::updater {

// What the updater needs of the running program.
struct UpdaterHost {
    EventSinkPtr events;
    std::function<void()> release_single_instance;  // before starting a new executable
    std::function<void(int)> exit;                  // ends the program
    // The running executable (tests point it into their own folder).
    ExecutablePath executable = tl::make_unexpected(std::string("not known"));
    // What the updater is made from: the plug-in's settings and the HTTP client.
    UpdaterSource source;
};

// Verifies or applies a pending update, else asks the update endpoint for a
// newer version. The success text or failure text is only printed.
async::Task<tl::expected<std::string, std::string>> startup_update_check(UpdaterHost host);

}  // namespace quintavo::updater
