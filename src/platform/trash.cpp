#include "platform/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/os_text.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"

namespace quintavo::platform {
namespace fs = std::filesystem;
namespace {

TrashError failed(int error) { return {TrashRefusal::Failed, os_text(error)}; }

// The path as the trash records it: escaped as in a URI, "/" kept.
std::string escaped(const std::string& path) {
    std::string out;
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The trash's folders, made private when they are made.
tl::expected<UniqueFd, TrashError> open_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return tl::make_unexpected(failed(errno));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return tl::make_unexpected(failed(errno));
    return fd;
}

// Renames without replacing what is there; where the file system cannot
// tell, what is there is looked for first.
int rename_no_replace(int from, const char* name, int to, const char* entry) {
    if (::renameat2(from, name, to, entry, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    struct stat st {};
    if (::fstatat(to, entry, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from, name, to, entry) == 0 ? 0 : errno;
}

}  // namespace

tl::expected<void, TrashError> move_entry_to_trash(int folder, const std::string& name, const fs::path& origin) {
    const auto data = known_folder(KnownFolder::LocalAppData);
    if (!data) return tl::make_unexpected(TrashError{TrashRefusal::Failed, "there is no data folder for the trash"});
    std::error_code ec;
    fs::create_directories(*data, ec);
    if (ec) return tl::make_unexpected(TrashError{TrashRefusal::Failed, ec.message()});
    const fs::path trash = *data / "Trash";
    auto top = open_folder(trash);
    if (!top) return tl::make_unexpected(top.error());
    auto files = open_folder(trash / "files");
    if (!files) return tl::make_unexpected(files.error());
    auto info = open_folder(trash / "info");
    if (!info) return tl::make_unexpected(info.error());

    struct stat item {}, place {};
    if (::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0)
        return tl::make_unexpected(errno == ENOENT ? TrashError{TrashRefusal::Missing, os_text(errno)} : failed(errno));
    if (::fstat(files->get(), &place) != 0) return tl::make_unexpected(failed(errno));
    if (item.st_dev != place.st_dev) return tl::make_unexpected(TrashError{TrashRefusal::OtherFileSystem, ""});

    const std::string record = "[Trash Info]\nPath=" + escaped(origin.string()) + "\nDeletionDate=" + deletion_date() + "\n";
    for (int n = 1; n < 1000; ++n) {
        const std::string entry = n == 1 ? name : fmt::format("{}.{}", name, n);
        const std::string info_name = entry + ".trashinfo";
        // The info file claims the name first, as every trash of this layout does.
        const UniqueFd claim(::openat(info->get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (claim.get() < 0 && errno == EEXIST) continue;
        if (claim.get() < 0) return tl::make_unexpected(failed(errno));
        if (!write_all(claim.get(), record) || ::fsync(claim.get()) != 0) {
            const int error = errno;
            ::unlinkat(info->get(), info_name.c_str(), 0);
            return tl::make_unexpected(failed(error));
        }
        const int error = rename_no_replace(folder, name.c_str(), files->get(), entry.c_str());
        if (error == 0) return {};
        ::unlinkat(info->get(), info_name.c_str(), 0);
        if (error == EEXIST) continue;
        if (error == EXDEV) return tl::make_unexpected(TrashError{TrashRefusal::OtherFileSystem, ""});
        if (error == ENOENT) return tl::make_unexpected(TrashError{TrashRefusal::Missing, os_text(error)});
        return tl::make_unexpected(failed(error));
    }
    return tl::make_unexpected(TrashError{TrashRefusal::Failed, "the trash has no free name for it"});
}

}  // namespace quintavo::platform
