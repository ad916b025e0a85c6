#include "ide/file_write.h"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/os_text.h"
#include "core/paths.h"
#include "platform/file_io.h"

namespace quintavo::ide {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotRegular = "not a regular file";
// As the system resolves a chain of links.
constexpr int kMaxLinkHops = 40;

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

std::optional<std::string> link_text(const fs::path& link) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

tl::expected<fs::path, std::string> write_target_within(const fs::path& root, const fs::path& path) {
    auto refused = [&](const fs::path& link) {
        return tl::make_unexpected(fmt::format("the link {} leads out of the workspace", paths::path_to_string(link)));
    };
    const auto spelled = paths::relative_within(path, root);
    if (!spelled) return refused(path);
    // Walked as the system walks it, one component at a time: `resolved`
    // holds no link, so a link's relative target and each ".." are taken from
    // the folder the link really lies in, never from the path as spelled.
    std::vector<fs::path> pending;
    auto push = [&pending](const fs::path& relative) {
        std::vector<fs::path> parts(relative.begin(), relative.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(*spelled);
    fs::path resolved;
    fs::path last_link;
    int hops = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (resolved.empty()) return refused(last_link);
            resolved = resolved.parent_path();
            continue;
        }
        const fs::path next = resolved / name;
        struct stat st {};
        if (::lstat((root / next).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = next;  // missing ones are made as named
            continue;
        }
        if (++hops > kMaxLinkHops) return tl::make_unexpected(os_text(ELOOP));
        last_link = next;
        const auto target = link_text(root / next);
        if (!target) return refused(next);
        if (const fs::path link_target(*target); link_target.is_absolute()) {
            const fs::path normal = link_target.lexically_normal();
            auto relative = paths::relative_within(normal, root);
            std::error_code ec;
            if (const fs::path real = fs::canonical(root, ec); !relative && !ec) relative = paths::relative_within(normal, real);
            if (!relative) return refused(next);
            resolved.clear();
            push(*relative);
        } else {
            push(link_target);  // from the link's own folder, `resolved`
        }
    }
    return root / resolved;
}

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
