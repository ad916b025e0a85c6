#include "storage/file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/os_text.h"

namespace quintavo::storage {
namespace fs = std::filesystem;
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

tl::expected<std::string, ReadError> read_whole_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return tl::make_unexpected(ReadError{errno == ENOENT, os_text(errno)});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(ReadError{false, os_text(errno)});
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(ReadError{false, os_text(EISDIR)});
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(ReadError{false, os_text(errno)});
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

tl::expected<void, CreateError> write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return tl::make_unexpected(CreateError{errno == EEXIST, os_text(errno)});
    if (!write_all(fd.get(), bytes)) return tl::make_unexpected(CreateError{false, os_text(errno)});
    if (::close(fd.release()) != 0) return tl::make_unexpected(CreateError{false, os_text(errno)});
    return {};
}

tl::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temp;
    int raw = -1;
    // The name is unique per process and write; O_EXCL guards against a
    // leftover of a killed earlier run with the same pid.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = folder / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter++);
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) return tl::make_unexpected(os_text(errno));
    }
    if (raw < 0) return tl::make_unexpected(os_text(EEXIST));
    Fd fd(raw);
    auto fail = [&](int error) {
        ::unlink(temp.c_str());
        return tl::make_unexpected(os_text(error));
    };
    if (!write_all(fd.get(), bytes)) return fail(errno);
    if (::fdatasync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

std::unique_lock<std::mutex> lock_file(const fs::path& path) {
    // Entries are never removed: there is one per file touched in the
    // process, a small and bounded number.
    static std::mutex registry_mutex;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
    std::mutex* file_mutex;
    {
        std::lock_guard guard(registry_mutex);
        auto& slot = registry[path.lexically_normal().string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        file_mutex = slot.get();
    }
    return std::unique_lock(*file_mutex);
}

}  // namespace quintavo::storage
