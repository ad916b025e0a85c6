#include "platform/single_instance.h"

#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/log.h"
#include "platform/known_folders.h"

namespace quintavo::platform {
namespace {

std::mutex handle_mutex;
int SINGLE_INSTANCE_HANDLE = -1;  // guarded by handle_mutex

std::string lock_file_name() {
    std::string name(SINGLE_INSTANCE_MUTEX_NAME);
    for (char& c : name)
        if (c == '\\' || c == '/') c = '_';
    return name + ".lock";
}

}  // namespace

InstanceCheck ensure_single_instance() {
    const auto path = runtime_folder() / lock_file_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceCheck::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return InstanceCheck::AnotherRunning;
    }
    std::lock_guard lock(handle_mutex);
    if (SINGLE_INSTANCE_HANDLE >= 0) ::close(SINGLE_INSTANCE_HANDLE);
    SINGLE_INSTANCE_HANDLE = fd;
    return InstanceCheck::Owner;
}

void release_single_instance_mutex() {
    std::lock_guard lock(handle_mutex);
    if (SINGLE_INSTANCE_HANDLE < 0) return;
    log_line("🔓 Releasing single instance mutex before restart...");
    ::close(SINGLE_INSTANCE_HANDLE);
    SINGLE_INSTANCE_HANDLE = -1;
}

}  // namespace quintavo::platform
