#include "updater/updater.h"

#include "core/async/timer.h"

namespace quintavo::updater {

async::Task<void> delayed_exit_task(std::chrono::milliseconds delay, std::function<void(int)> exit) {
    co_await async::sleep_for(delay);
    exit(0);
}

void schedule_exit(const UpdaterHost& host, std::chrono::milliseconds delay) {
    async::runtime().spawn(delayed_exit_task(delay, host.exit));
}

}  // namespace quintavo::updater
