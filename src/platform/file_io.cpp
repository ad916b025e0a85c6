/*
 * Reads follow one chain: read_regular_file opens through open_for_reading and open_regular_file,
 * then read_opened takes the bytes through read_bounded and read_prefix, where the size limit is
 * finally enforced. Writes take one of two paths, write_new_file for a name that must be free and
 * replace_file for a swap by rename, and both fill the file with write_all. UniqueFd owns the
 * descriptors in between. Apart from write_all, which leaves its error in errno, failures come
 * back as values.
 */
#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/os_text.h"

namespace quintavo::platform {
namespace fs = std::filesystem;
namespace {

std::string refusal_of(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? os_text(EISDIR) : std::string("not a regular file");
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership: fd_ becomes -1, so the destructor closes nothing. The move constructor
// relies on this to keep a single owner per descriptor.
int UniqueFd::release() { return std::exchange(fd_, -1); }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than offered, so the loop goes on with the rest: of 10 bytes
        // with 4 taken, the last 6 are offered next.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

tl::expected<UniqueFd, ReadError> open_regular_file(const fs::path& path, int flags, unsigned mode) {
    auto fail = [](int error) { return tl::make_unexpected(ReadError{error == ENOENT, os_text(error)}); };
    auto refuse = [](const struct stat& st) { return tl::make_unexpected(ReadError{false, refusal_of(st)}); };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing path is acceptable only when the open below is to create it; the fstat after
        // it then checks what was really opened.
        if (errno != ENOENT || (flags & O_CREAT) == 0) return fail(errno);
    } else if (!S_ISREG(st.st_mode)) {
        return refuse(st);
    }
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return fail(errno);
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return refuse(st);
    return fd;
}

namespace {

auto too_large(std::uint64_t max_bytes) {
    return tl::make_unexpected(ReadError{false, fmt::format("the file is larger than {} bytes", max_bytes)});
}

}  // namespace

tl::expected<OpenedFile, ReadError> open_for_reading(const fs::path& path, std::uint64_t max_bytes) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    OpenedFile file{std::move(*opened), {}};
    if (::fstat(file.fd.get(), &file.status) != 0) return tl::make_unexpected(ReadError{false, os_text(errno)});
    // Refusing here saves reading a file that is already too big. It can still grow afterwards, so
    // read_opened applies a limit again.
    if (static_cast<std::uint64_t>(file.status.st_size) > max_bytes) return too_large(max_bytes);
    return file;
}

tl::expected<std::string, ReadError> read_opened(const OpenedFile& file, std::uint64_t max_bytes) {
    auto content = read_bounded(file.fd.get(), max_bytes);
    if (!content) return tl::make_unexpected(ReadError{false, std::move(content.error())});
    if (!*content) return too_large(max_bytes);
    return std::move(**content);
}

tl::expected<std::string, ReadError> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    auto file = open_for_reading(path, max_bytes);
    if (!file) return tl::make_unexpected(std::move(file.error()));
    return read_opened(*file, max_bytes);
}

tl::expected<std::optional<std::string>, std::string> read_bounded(int fd, std::uint64_t max_bytes) {
    auto prefix = read_prefix(fd, max_bytes);
    if (!prefix) return tl::make_unexpected(std::move(prefix.error()));
    // The prefix read so far is dropped: a caller of this function gets all of the content or none
    // of it.
    if (prefix->more) return std::optional<std::string>();
    return std::optional<std::string>(std::move(prefix->text));
}

tl::expected<Prefix, std::string> read_prefix(int fd, std::uint64_t max_bytes) {
    Prefix out;
    struct stat st {};
    // The size is only a hint that saves regrowing the string; a failed fstat or a size of 0 just
    // skips the reservation.
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        out.text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(os_text(errno));
        }
        // The text never exceeds max_bytes, so this subtraction cannot wrap. With a limit of
        // 100000 and full reads of a 150000-byte file, the first 65536 bytes fit; then room is
        // 34464, the second read is cut to that and `more` is set. A file of exactly the limit
        // ends at the read of 0 with `more` still false.
        const auto room = max_bytes - out.text.size();
        if (static_cast<std::uint64_t>(n) > room) {
            out.text.append(buf, static_cast<std::size_t>(room));
            out.more = true;
            break;
        }
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

tl::expected<void, CreateError> write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return tl::make_unexpected(CreateError{errno == EEXIST, os_text(errno)});
    // A file this call made and could not fill is not left torn behind.
    auto fail = [&path](int error) {
        ::unlink(path.c_str());
        return tl::make_unexpected(CreateError{false, os_text(error)});
    };
    // fail takes errno by value before it unlinks, so the unlink cannot change the reported error.
    if (!write_all(fd.get(), bytes)) return fail(errno);
    // release comes first so that the destructor does not close the same number again. The result
    // is checked because some file systems report a failed write only at close.
    if (::close(fd.release()) != 0) return fail(errno);
    return {};
}

tl::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes,
                                             std::optional<FileIdentity> keep) {
    static std::atomic<unsigned> counter{0};
    // rename works only within one file system, so the temporary file goes into the target's own
    // folder. A bare name such as "a.txt" has no parent and uses ".".
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temp;
    int raw = -1;
    // Unique per process and write, and short, so that a file name near the
    // system's limit still leaves room for it; hidden and ".tmp", so the
    // workspace watcher never reports it. O_EXCL guards against a leftover
    // of a killed earlier run with the same pid.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        // Process id 4660 and counter 10 give ".qv1234-a.tmp".
        temp = folder / fmt::format(".qv{:x}-{:x}.tmp", static_cast<unsigned>(::getpid()), counter++);
        // With `keep` the file starts as 0600, so other users cannot open it before its final
        // owner and mode are set.
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep ? 0600 : 0666);
        if (raw < 0 && errno != EEXIST) return tl::make_unexpected(os_text(errno));
    }
    if (raw < 0) return tl::make_unexpected(os_text(EEXIST));
    UniqueFd fd(raw);
    auto fail = [&](int error) {
        ::unlink(temp.c_str());
        return tl::make_unexpected(os_text(error));
    };
    if (keep) {
        // Owner before mode: a change of owner may clear set-id bits. Another
        // user's file keeps its group when we belong to it; its owner cannot
        // be given away without privilege, so the new file is ours then.
        if (::fchown(fd.get(), keep->uid, keep->gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), keep->gid);
        // Unlike the mode given to open, this one is not reduced by the umask.
        if (::fchmod(fd.get(), static_cast<mode_t>(keep->mode & 07777)) != 0) return fail(errno);
    }
    if (!write_all(fd.get(), bytes)) return fail(errno);
    // The data must reach the disk before the rename, or a crash could leave the final name on a
    // file with missing content.
    if (::fdatasync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace quintavo::platform
