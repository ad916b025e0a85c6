#include "platform/private_folder.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quintavo::platform {
namespace fs = std::filesystem;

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

tl::expected<fs::path, std::string> ensure_private_folder(const fs::path& dir) {
    if (dir.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
    }
    ::mkdir(dir.c_str(), 0700);  // an existing one is checked below like any other
    auto fd = open_private_folder(dir);
    if (!fd) return tl::make_unexpected(fd.error());
    ::close(*fd);
    return dir;
}

}  // namespace quintavo::platform
