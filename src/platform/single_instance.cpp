#include "platform/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "core/log.h"
#include "platform/known_folders.h"
#include "platform/private_folder.h"

namespace quintavo::platform {
namespace fs = std::filesystem;
namespace {

std::mutex handle_mutex;
int SINGLE_INSTANCE_HANDLE = -1;  // guarded by handle_mutex

std::string lock_file_name() {
    std::string name(SINGLE_INSTANCE_MUTEX_NAME);
    for (char& c : name)
        if (c == '\\' || c == '/') c = '_';
    return name + ".lock";
}

struct LockFolder {
    fs::path path;
    bool ours_to_create = false;
};

// In order of preference. The session's runtime folder is the system's: it
// is used as it is, never created or changed. A folder under /tmp can be
// made first by anyone, so the last choice is one in the user's own data.
std::vector<LockFolder> lock_folders() {
    std::vector<LockFolder> folders;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) folders.push_back({runtime, false});
    folders.push_back({temp_folder() / ("quintavo-runtime-" + std::to_string(::getuid())), true});
    if (auto data = known_folder(KnownFolder::LocalAppData)) folders.push_back({*data / "Quintavo" / "runtime", true});
    return folders;
}

InstanceCheck take_lock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return InstanceCheck::AnotherRunning;
    }
    std::lock_guard lock(handle_mutex);
    if (SINGLE_INSTANCE_HANDLE >= 0) ::close(SINGLE_INSTANCE_HANDLE);
    SINGLE_INSTANCE_HANDLE = fd;
    return InstanceCheck::Owner;
}

}  // namespace

InstanceCheck ensure_single_instance() {
    const std::string name = lock_file_name();
    for (const LockFolder& folder : lock_folders()) {
        if (folder.ours_to_create) {
            std::error_code ec;
            fs::create_directories(folder.path.parent_path(), ec);
            ::mkdir(folder.path.c_str(), 0700);  // an existing one is checked below like any other
        }
        // Whoever else could enter the folder could take the lock first, and
        // every start would then hand over and exit.
        auto dir = open_private_folder(folder.path);
        if (!dir) {
            logf("⚠️ Single instance: not using {} for the lock: {}", folder.path.string(), dir.error());
            continue;
        }
        // Not even a link in our own folder is followed.
        const int fd = ::openat(*dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        const int open_error = errno;
        ::close(*dir);
        if (fd < 0) {
            logf("❌ Single instance: cannot open the lock {}: {}", (folder.path / name).string(),
                 std::strerror(open_error));
            return InstanceCheck::Failed;
        }
        return take_lock(fd);
    }
    log_line("❌ Single instance: no private folder for the lock, not starting");
    return InstanceCheck::Failed;
}

void release_single_instance_mutex(std::string_view before) {
    std::lock_guard lock(handle_mutex);
    if (SINGLE_INSTANCE_HANDLE < 0) return;
    logf("🔓 Releasing single instance mutex before {}...", before);
    ::close(SINGLE_INSTANCE_HANDLE);
    SINGLE_INSTANCE_HANDLE = -1;
}

}  // namespace quintavo::platform
