#include "ide/file_write.h"

#include <algorithm>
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

// Makes room for `size` bytes in the open file of `old_size` bytes without
// changing what it holds, so that writing them over it cannot run out of
// space half-way and leave neither the old content nor the new.
tl::expected<void, std::string> reserve(int fd, off_t old_size, std::size_t size) {
    const auto wanted = static_cast<off_t>(size);
    if (wanted <= old_size) return {};
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, wanted) == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS) return tl::make_unexpected(os_text(errno));
    // Without fallocate: grow the file with zeros, and give the growth back
    // when there is no room for it.
    static constexpr std::size_t kChunk = 1 << 16;
    const std::string zeros(std::min<std::size_t>(kChunk, size), '\0');
    for (off_t at = old_size; at < wanted;) {
        const auto n = std::min<off_t>(wanted - at, static_cast<off_t>(zeros.size()));
        const ssize_t wrote = ::pwrite(fd, zeros.data(), static_cast<std::size_t>(n), at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : ENOSPC;
            (void)::ftruncate(fd, old_size);
            return tl::make_unexpected(os_text(error));
        }
        at += wrote;
    }
    return {};
}

// Writes `bytes` over the open regular file in place, so that every name of
// it sees them: room first, then the bytes from the start, then the length.
// A failure before the first byte is written leaves the old content whole.
tl::expected<void, std::string> overwrite_open(UniqueFd& fd, const struct stat& st, std::string_view bytes) {
    if (auto room = reserve(fd.get(), st.st_size, bytes.size()); !room) return room;
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return tl::make_unexpected(os_text(errno));
    if (!write_all(fd.get(), bytes)) return tl::make_unexpected(os_text(errno));
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return tl::make_unexpected(os_text(errno));
    if (::fdatasync(fd.get()) != 0) return tl::make_unexpected(os_text(errno));
    if (::close(fd.release()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

// Every other name of the file sees the new content.
tl::expected<void, std::string> overwrite(const fs::path& path, const struct stat& was, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return tl::make_unexpected(os_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(os_text(errno));
    if (st.st_dev != was.st_dev || st.st_ino != was.st_ino) return tl::make_unexpected(os_text(EAGAIN));
    return overwrite_open(fd, st, bytes);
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
    auto opened = platform::open_regular_file(path, O_WRONLY | O_CREAT);
    if (!opened) return tl::make_unexpected(std::move(opened.error().message));
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(os_text(errno));
    return overwrite_open(fd, st, bytes);
}

tl::expected<bool, std::string> write_if_absent(const fs::path& path, std::string_view bytes) {
    auto created = write_new(path, bytes);
    if (!created) return tl::make_unexpected(created.error());
    return *created == Created::Yes;
}

}  // namespace quintavo::ide
