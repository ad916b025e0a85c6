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

// Opens `dir` when it may hold the lock: a real folder (not a link), ours and
// closed to everyone else; whoever else could enter it could take the lock
// first, and every start would then hand over and exit. The checks are made
// on the opened folder, so the folder checked is the folder used.
tl::expected<int, std::string> open_private_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return tl::make_unexpected(std::string("it is a symbolic link"));
        if (error == ENOTDIR) return tl::make_unexpected(std::string("it is not a folder"));
        return tl::make_unexpected(std::string(std::strerror(error)));
    }
    struct stat st {};
    std::string refusal;
    if (::fstat(fd, &st) != 0) refusal = std::strerror(errno);
    else if (st.st_uid != ::getuid()) refusal = "it belongs to another user";
    else if ((st.st_mode & 077) != 0)
        refusal = fmt::format("other users have access (mode {:04o})", st.st_mode & 07777);
    if (refusal.empty()) return fd;
    ::close(fd);
    return tl::make_unexpected(refusal);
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
