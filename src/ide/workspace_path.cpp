#include "ide/workspace_path.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/os_text.h"
#include "core/paths.h"

namespace quintavo::ide {
namespace fs = std::filesystem;
using platform::UniqueFd;
namespace {

// As the system resolves a chain of links; it also bounds how often a
// component that changed under the walk is looked at again.
constexpr int kMaxLinkHops = 40;

std::optional<std::string> link_text(int folder, const std::string& name) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

auto system_error(int error) { return tl::make_unexpected(HoldError{os_text(error), false, error}); }
auto folder_error(std::string message) { return tl::make_unexpected(HoldError{std::move(message), true}); }

// The root's own path is the program's, not the page's: links in it are
// followed.
tl::expected<UniqueFd, HoldError> open_root(const fs::path& root, MissingFolders missing) {
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    if (errno != ENOENT || missing == MissingFolders::Refuse) return system_error(errno);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return folder_error(ec.message());
    UniqueFd made(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (made.get() < 0) return system_error(errno);
    return made;
}

// The folders entered so far, from the root down, and their names.
class Walk {
public:
    explicit Walk(UniqueFd root) { folders_.push_back(std::move(root)); }

    [[nodiscard]] int current() const { return folders_.back().get(); }
    [[nodiscard]] bool at_root() const { return folders_.size() == 1; }
    void enter(UniqueFd folder, std::string name) {
        folders_.push_back(std::move(folder));
        names_.push_back(std::move(name));
    }
    void leave() {
        folders_.pop_back();
        names_.pop_back();
    }
    void back_to_root() {
        while (!at_root()) leave();
    }
    [[nodiscard]] fs::path relative(const std::string& name = {}) const {
        fs::path out;
        for (const auto& n : names_) out /= n;
        if (!name.empty()) out /= name;
        return out;
    }
    HeldItem hold(std::string name) {
        fs::path relative = this->relative(name);
        return HeldItem(std::move(folders_.back()), std::move(name), std::move(relative));
    }
    // The walk ended on a folder it entered: that folder is the item, held
    // through the one above it (the root through itself).
    HeldItem hold_current() {
        if (at_root()) return hold({});
        std::string name = names_.back();
        folders_.pop_back();
        names_.pop_back();
        return hold(std::move(name));
    }

private:
    std::vector<UniqueFd> folders_;
    std::vector<std::string> names_;
};

}  // namespace

fs::path HeldItem::through_folder(const std::string& name) const {
    fs::path folder = fmt::format("/proc/self/fd/{}", folder_.get());
    return name.empty() ? folder : folder / name;
}

tl::expected<HeldItem, HoldError> hold_within(const fs::path& root, const fs::path& path, LastLink last,
                                                MissingFolders missing) {
    auto refused = [](const fs::path& link) {
        return tl::make_unexpected(
            HoldError{fmt::format("the link {} leads out of the workspace", paths::path_to_string(link))});
    };
    const auto spelled = paths::relative_within(path, root);
    if (!spelled) return refused(path);
    auto root_fd = open_root(root, missing);
    if (!root_fd) return tl::make_unexpected(std::move(root_fd.error()));
    Walk walk(std::move(*root_fd));

    // Components still to walk, the next one last.
    std::vector<std::string> pending;
    auto push = [&pending](const fs::path& relative) {
        std::vector<std::string> parts;
        for (const auto& part : relative) parts.push_back(part.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(*spelled);
    fs::path last_link;
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == "." || name == "/") continue;
        if (name == "..") {
            if (walk.at_root()) return refused(last_link);
            walk.leave();
            continue;
        }
        const bool is_last = pending.empty();
        if (is_last && last == LastLink::Keep) return walk.hold(std::move(name));
        struct stat st {};
        if (::fstatat(walk.current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return system_error(errno);
            if (is_last) return walk.hold(std::move(name));
            if (missing == MissingFolders::Refuse) return system_error(ENOENT);
            if (::mkdirat(walk.current(), name.c_str(), 0777) != 0 && errno != EEXIST) return folder_error(os_text(errno));
            pending.push_back(std::move(name));  // entered as what is there now
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) return system_error(ELOOP);
            last_link = walk.relative(name);
            const auto target = link_text(walk.current(), name);
            if (!target) return refused(last_link);
            if (const fs::path link_target(*target); link_target.is_absolute()) {
                const fs::path normal = link_target.lexically_normal();
                auto relative = paths::relative_within(normal, root);
                std::error_code ec;
                if (const fs::path real = fs::canonical(root, ec); !relative && !ec)
                    relative = paths::relative_within(normal, real);
                if (!relative) return refused(last_link);
                walk.back_to_root();
                push(*relative);
            } else {
                push(link_target);  // from the link's own folder, where the walk stands
            }
            continue;
        }
        if (is_last) return walk.hold(std::move(name));
        UniqueFd folder(::openat(walk.current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) {
            const int error = errno;
            if (error == ENOTDIR && !S_ISDIR(st.st_mode))
                return missing == MissingFolders::Make ? folder_error(os_text(ENOTDIR)) : system_error(ENOTDIR);
            // Changed since it was looked at (a folder swapped for a link, or
            // removed): look again, and walk what is there now.
            if ((error == ENOTDIR || error == ENOENT) && ++hops <= kMaxLinkHops) {
                pending.push_back(std::move(name));
                continue;
            }
            return system_error(error);
        }
        walk.enter(std::move(folder), std::move(name));
    }
    return walk.hold_current();
}

}  // namespace quintavo::ide
