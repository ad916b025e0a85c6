#pragma once
// File access for every area that reads or writes whole files (candle
// caches, the symbol cache, compiled files, user files, the settings file,
// the history journal): bounded whole-file reads of regular files that tell
// a missing file from other failures, creation that never follows what is
// there, and replacement through a temporary file and a rename.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <tl/expected.hpp>

namespace quintavo::platform {

// An open file descriptor, closed when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    int release();

private:
    int fd_;
};

struct ReadError {
    bool missing = false;  // nothing is there
    std::string message;   // the system's text, or why the file was refused
};

// The bound a read takes unless its caller names another.
inline constexpr std::uint64_t kDefaultMaxReadBytes = std::uint64_t{256} << 20;
// For files read whatever their size (candle histories, the program itself).
inline constexpr std::uint64_t kNoReadBound = std::numeric_limits<std::uint64_t>::max();

// The whole content of the regular file at `path` (links followed), up to
// `max_bytes`, opened through open_regular_file: a named pipe or a device
// never stalls a worker or fills memory.
[[nodiscard]] tl::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes = kDefaultMaxReadBytes);

// A regular file opened for reading (open_regular_file) with its status as
// fstat gave it then, refused unread when it is larger than `max_bytes`: for
// a reader that may know the content by that status already.
struct OpenedFile {
    UniqueFd fd;
    struct stat status {};
};
[[nodiscard]] tl::expected<OpenedFile, ReadError> open_for_reading(const std::filesystem::path& path,
                                                                   std::uint64_t max_bytes);

// The content of `file` from where its descriptor stands, up to `max_bytes`.
[[nodiscard]] tl::expected<std::string, ReadError> read_opened(const OpenedFile& file, std::uint64_t max_bytes);

// The rest of what the open descriptor `fd` gives, up to `max_bytes`;
// nullopt when there is more (the file may grow while it is read), an error
// text when a read fails.
[[nodiscard]] tl::expected<std::optional<std::string>, std::string> read_bounded(int fd, std::uint64_t max_bytes);

// At most the first `max_bytes` of what `fd` gives, and whether there was
// more; an error text when a read fails.
struct Prefix {
    std::string text;
    bool more = false;
};
[[nodiscard]] tl::expected<Prefix, std::string> read_prefix(int fd, std::uint64_t max_bytes);

// The regular file at `path` (links followed) opened with `flags` (O_RDONLY,
// or O_WRONLY with O_APPEND, O_CREAT, O_TRUNC), for every file a user names.
// A named pipe, a device or a socket is refused before it is opened (opening
// some devices already does something) and again on the open descriptor, and
// the open never blocks (O_NONBLOCK), so nothing put in the file's place
// meanwhile stalls the caller. A missing file is created with `mode` (less
// the umask) only when `flags` holds O_CREAT.
[[nodiscard]] tl::expected<UniqueFd, ReadError> open_regular_file(const std::filesystem::path& path, int flags,
                                                                  unsigned mode = 0666);

// The text a read reports for content that is not UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The owner and permission bits a replacement takes over from the file it
// replaces.
struct FileIdentity {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;  // the permission bits (07777)
};

// Replaces the file at `path` with `bytes`: writes a temporary file beside
// it, flushes it to disk and renames it over the old one, so a reader or a
// crash sees either the old content or the new, never a torn file. The new
// file gets `keep`'s owner (where the system allows it) and mode, or 0666
// less the umask without it. The temporary name is short, whatever the
// file's name. On failure the old file is untouched and the error is the
// system's text.
[[nodiscard]] tl::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           std::optional<FileIdentity> keep = std::nullopt);

// Writes all of `bytes`, retrying after interruptions; false with errno set.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

struct CreateError {
    bool exists = false;  // something, even a dangling link, is already there
    std::string message;  // the operating system's text
};

// Creates `path` with `mode` (less the umask) and writes all of `bytes`. It
// never opens an entry that is already there, so a planted link cannot
// redirect the write. The file's folder must exist. A file it made and
// could not fill is removed again.
[[nodiscard]] tl::expected<void, CreateError> write_new_file(const std::filesystem::path& path,
                                                             std::string_view bytes, unsigned mode);

}  // namespace quintavo::platform
