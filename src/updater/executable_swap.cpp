#include "updater/executable_swap.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_text.h"
#include "core/sodium.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "updater/update_files.h"

namespace quintavo::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLockFileName = ".update.lock";

bool is_there(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

// Makes the renames of the folder durable.
void flush_folder(const fs::path& folder) {
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

unsigned permission_bits(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0755;
    return static_cast<unsigned>(st.st_mode & 0777);
}

// `to` becomes `from` too, replacing what was there: a hard link under a
// temporary name renamed into place, or a copy where the file system has
// no links. `from` is never changed.
Result<void> keep_as(const fs::path& files_folder, const fs::path& from, const fs::path& to) {
    const fs::path link = files_folder / (std::string(kSwapTempPrefix) + random_uuid());
    if (::link(from.c_str(), link.c_str()) == 0) {
        auto renamed = rename_file(link, to);
        // Renaming a link over another name of the same file does nothing.
        ::unlink(link.c_str());
        return renamed;
    }
    auto bytes = platform::read_regular_file(from, platform::kNoReadBound);
    if (!bytes) return tl::make_unexpected(bytes.error().message);
    auto copy = write_fresh_file(files_folder, kSwapTempPrefix, *bytes, permission_bits(from));
    if (!copy) return tl::make_unexpected(copy.error());
    auto renamed = rename_file(*copy, to);
    if (!renamed) ::unlink(copy->c_str());
    return renamed;
}

}  // namespace

Result<ProgramFiles> program_files(const ExecutablePath& exe) {
    auto folder = executable_folder(exe);
    if (!folder) return tl::make_unexpected(folder.error());
    return ProgramFiles{*exe, *folder};
}

Result<SwapLock> SwapLock::take(const ProgramFiles& files) {
    const fs::path path = files.folder / kLockFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::make_unexpected("Failed to lock the update: " + os_text(errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        if (error == EWOULDBLOCK) return tl::make_unexpected(std::string("Another update is being applied"));
        return tl::make_unexpected("Failed to lock the update: " + os_text(error));
    }
    return SwapLock(fd);
}

SwapLock::~SwapLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> swap_in_update(const ProgramFiles& files, std::string_view update, KeepBackup backup,
                            const SwapObserver& observe) {
    const auto step = [&](SwapStep done) {
        if (observe) observe(done);
    };
    auto fresh = write_fresh_file(files.folder, kSwapTempPrefix, update, 0755);
    if (!fresh) return tl::make_unexpected("Failed to copy new exe: " + fresh.error());
    const fs::path written = *fresh;
    const auto fail = [&](const std::string& text) {
        ::unlink(written.c_str());
        return tl::make_unexpected(text);
    };
    step(SwapStep::NewFileWritten);

    const bool running_there = is_there(files.running);
    if (running_there) {
        if (backup == KeepBackup::Yes) {
            if (auto kept = keep_as(files.folder, files.running, files.backup()); !kept)
                return fail("Failed to create backup: " + kept.error());
            step(SwapStep::BackupKept);
        }
        if (files.running != files.old_program()) {
            if (auto kept = keep_as(files.folder, files.running, files.old_program()); !kept)
                return fail("Failed to rename current exe: " + kept.error());
        }
        step(SwapStep::OldKept);
    }
    if (auto placed = rename_file(written, files.program()); !placed)
        return fail("Failed to copy new exe: " + placed.error());
    step(SwapStep::NewFileInPlace);
    // A running file of another name now lives on as "quintavo.old".
    if (running_there && files.running != files.program() && files.running != files.old_program())
        ::unlink(files.running.c_str());
    flush_folder(files.folder);
    return {};
}

void put_old_program_back(const ProgramFiles& files) {
    if (!is_regular(files.old_program())) return;
    (void)rename_file(files.old_program(), files.program());
}

Result<void> remove_old_program(const ProgramFiles& files) {
    if (!is_there(files.old_program()) || !is_regular(files.program())) return {};
    if (::unlink(files.old_program().c_str()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

void remove_leftovers(const ProgramFiles& files) {
    if (files.running != files.old_program()) (void)remove_old_program(files);
    std::error_code ec;
    fs::directory_iterator it(files.folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(kSwapTempPrefix)) {
            std::error_code removed;
            fs::remove(it->path(), removed);
        }
    }
}

Result<void> launch_program(const fs::path& program) {
    platform::ProcessRequest request;
    request.program = program;
    request.inherit_standard_streams = true;
    auto started = platform::spawn_detached(request);
    if (!started) return tl::make_unexpected(started.error());
    return {};
}

}  // namespace quintavo::updater
