#include "updater/executable_swap.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/os_text.h"
#include "platform/child_process.h"
#include "storage/file_io.h"

namespace quintavo::updater {
namespace fs = std::filesystem;
namespace {

bool is_there(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

// Writes a copy of `from` as `to` through a temporary file and a rename.
Result<void> copy_into_place(const fs::path& from, const fs::path& to, unsigned mode) {
    auto bytes = storage::read_regular_file(from, storage::kNoReadBound);
    if (!bytes) return tl::make_unexpected(bytes.error().message);
    const storage::FileIdentity identity{static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid()), mode};
    return storage::replace_file(to, *bytes, identity);
}

unsigned permission_bits(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0755;
    return static_cast<unsigned>(st.st_mode & 0777);
}

}  // namespace

Result<ProgramFiles> program_files(const ExecutablePath& exe) {
    auto folder = executable_folder(exe);
    if (!folder) return tl::make_unexpected(folder.error());
    return ProgramFiles{*exe, *folder};
}

Result<void> swap_in_update(const ProgramFiles& files, const fs::path& update, KeepBackup backup) {
    if (is_there(files.running)) {
        if (auto moved = rename_file(files.running, files.old_program()); !moved)
            return tl::make_unexpected("Failed to rename current exe: " + moved.error());
        if (backup == KeepBackup::Yes) {
            auto copied = copy_into_place(files.old_program(), files.backup(), permission_bits(files.old_program()));
            if (!copied) {
                (void)rename_file(files.old_program(), files.running);
                return tl::make_unexpected("Failed to create backup: " + copied.error());
            }
        }
    }
    if (auto copied = copy_into_place(update, files.program(), 0755); !copied) {
        // Back under the program's own name, whatever the running file was called.
        if (is_there(files.old_program())) (void)rename_file(files.old_program(), files.program());
        return tl::make_unexpected("Failed to copy new exe: " + copied.error());
    }
    return {};
}

void put_old_program_back(const ProgramFiles& files) {
    if (!is_there(files.old_program())) return;
    std::error_code ec;
    fs::remove(files.program(), ec);
    (void)rename_file(files.old_program(), files.program());
}

Result<void> remove_old_program(const ProgramFiles& files) {
    if (!is_there(files.old_program())) return {};
    if (::unlink(files.old_program().c_str()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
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
