#include "ide/file_write.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "storage/file_io.h"

namespace quintavo::ide {
namespace {

enum class Created { Yes, Exists };

// Writes into a file that O_EXCL has just created.
tl::expected<Created, std::string> write_new(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return Created::Exists;
        return tl::make_unexpected(os_text(errno));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return tl::make_unexpected(os_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return tl::make_unexpected(os_text(errno));
    return Created::Yes;
}

}  // namespace

std::string os_text(int error) { return std::generic_category().message(error); }

tl::expected<void, std::string> write_or_replace(const std::filesystem::path& path, std::string_view bytes) {
    auto created = write_new(path, bytes);
    if (!created) return tl::make_unexpected(created.error());
    if (*created == Created::Yes) return {};
    return storage::replace_file(path, bytes);
}

tl::expected<bool, std::string> write_if_absent(const std::filesystem::path& path, std::string_view bytes) {
    auto created = write_new(path, bytes);
    if (!created) return tl::make_unexpected(created.error());
    return *created == Created::Yes;
}

}  // namespace quintavo::ide
