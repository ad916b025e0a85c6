#include "ide/file_write.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/os_text.h"
#include "platform/file_io.h"

namespace quintavo::ide {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotRegular = "not a regular file";
using platform::UniqueFd;
using platform::write_all;

// Writes all of `bytes` to the open file, flushes and closes it.
tl::expected<void, std::string> finish_write(UniqueFd& fd, std::string_view bytes) {
    if (!write_all(fd.get(), bytes)) return tl::make_unexpected(os_text(errno));
    if (::fdatasync(fd.get()) != 0) return tl::make_unexpected(os_text(errno));
    if (::close(fd.release()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

std::string refusal_of(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? os_text(EISDIR) : std::string(kNotRegular);
}

enum class Created { Yes, Exists };

tl::expected<Created, std::string> write_new(const fs::path& path, std::string_view bytes) {
    auto written = platform::write_new_file(path, bytes, 0666);
    if (written) return Created::Yes;
    if (written.error().exists) return Created::Exists;
    return tl::make_unexpected(std::move(written.error().message));
}

// Every other name of the file sees the new content.
tl::expected<void, std::string> overwrite(const fs::path& path, const struct stat& was, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return tl::make_unexpected(os_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(os_text(errno));
    if (st.st_dev != was.st_dev || st.st_ino != was.st_ino) return tl::make_unexpected(os_text(EAGAIN));
    if (::ftruncate(fd.get(), 0) != 0) return tl::make_unexpected(os_text(errno));
    return finish_write(fd, bytes);
}

}  // namespace

tl::expected<void, std::string> write_or_replace(const fs::path& path, std::string_view bytes) {
    auto created = write_new(path, bytes);
    if (!created) return tl::make_unexpected(created.error());
    if (*created == Created::Yes) return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return tl::make_unexpected(os_text(errno));
    if (S_ISLNK(st.st_mode)) return tl::make_unexpected(os_text(ELOOP));
    if (!S_ISREG(st.st_mode)) return tl::make_unexpected(refusal_of(st));
    // A rename would leave the other names with the old content.
    if (st.st_nlink > 1) return overwrite(path, st, bytes);
    return platform::replace_file(path, bytes, platform::FileIdentity{st.st_uid, st.st_gid, st.st_mode & 07777u});
}

tl::expected<void, std::string> write_in_place(const fs::path& path, std::string_view bytes) {
    auto opened = platform::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) return tl::make_unexpected(std::move(opened.error().message));
    UniqueFd fd = std::move(*opened);
    if (!write_all(fd.get(), bytes)) return tl::make_unexpected(os_text(errno));
    if (::close(fd.release()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

tl::expected<bool, std::string> write_if_absent(const fs::path& path, std::string_view bytes) {
    auto created = write_new(path, bytes);
    if (!created) return tl::make_unexpected(created.error());
    return *created == Created::Yes;
}

}  // namespace quintavo::ide
