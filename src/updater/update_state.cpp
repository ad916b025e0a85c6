#include "updater/update_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_codec.h"
#include "core/utf8.h"
#include "platform/file_io.h"

namespace quintavo::json {
template <>
struct RecordTraits<updater::UpdateState> {
    static constexpr std::string_view name = "UpdateState";
    static constexpr auto fields = std::make_tuple(
        field("pending", &updater::UpdateState::pending), field("version", &updater::UpdateState::version),
        field("timestamp", &updater::UpdateState::timestamp),
        field("downloaded_file_path", &updater::UpdateState::downloaded_file_path),
        field("applied_versions", &updater::UpdateState::applied_versions));
};
}  // namespace quintavo::json

namespace quintavo::updater {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFileName = ".update_state.json";

// An advisory lock on the executable's folder, held for one
// load-change-save. flock locks belong to the open file, so two accessors
// in this process exclude each other as well as two processes do. A folder
// that cannot be opened is not locked: the file operations then fail or
// succeed on their own.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

Result<UpdateState> load_unlocked(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return UpdateState{};
    auto text = platform::read_regular_file(path);
    if (!text) return tl::make_unexpected("Failed to read update state: " + text.error().message);
    auto state = parse_update_state(*text);
    if (!state) return tl::make_unexpected("Failed to parse update state: " + state.error());
    return state;
}

Result<void> save_unlocked(const fs::path& path, const UpdateState& state) {
    auto text = update_state_text(state);
    if (!text) return tl::make_unexpected("Failed to serialize update state: " + text.error());
    auto written = platform::replace_file(path, *text);
    if (!written) return tl::make_unexpected("Failed to write update state: " + written.error());
    return {};
}

}  // namespace

ExecutablePath running_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return tl::make_unexpected(ec.message());
    return path;
}

Result<fs::path> executable_folder(const ExecutablePath& exe) {
    if (!exe) return tl::make_unexpected("Failed to get current exe: " + exe.error());
    if (!exe->has_parent_path() || exe->parent_path() == *exe)
        return tl::make_unexpected(std::string("Failed to get exe directory"));
    return exe->parent_path();
}

Result<fs::path> update_state_path(const ExecutablePath& exe) {
    auto folder = executable_folder(exe);
    if (!folder) return tl::make_unexpected(folder.error());
    return *folder / kStateFileName;
}

Result<std::string> update_state_text(const UpdateState& state) {
    try {
        return json::write(state).dump(2);
    } catch (const std::exception& e) {  // text that is not UTF-8
        return tl::make_unexpected(std::string(e.what()));
    }
}

Result<UpdateState> parse_update_state(std::string_view text) { return json::read_text<UpdateState>(text); }

Result<UpdateState> load_update_state(const ExecutablePath& exe) {
    auto path = update_state_path(exe);
    if (!path) return tl::make_unexpected(path.error());
    FolderLock lock(path->parent_path());
    return load_unlocked(*path);
}

Result<void> save_update_state(const ExecutablePath& exe, const UpdateState& state) {
    auto path = update_state_path(exe);
    if (!path) return tl::make_unexpected(path.error());
    FolderLock lock(path->parent_path());
    return save_unlocked(*path, state);
}

Result<void> change_update_state(const ExecutablePath& exe, const std::function<bool(UpdateState&)>& change) {
    auto path = update_state_path(exe);
    if (!path) return tl::make_unexpected(path.error());
    FolderLock lock(path->parent_path());
    UpdateState state = load_unlocked(*path).value_or(UpdateState{});
    if (!change(state)) return {};
    return save_unlocked(*path, state);
}

Result<void> set_pending_update(const ExecutablePath& exe, bool pending, const std::string& version) {
    return change_update_state(exe, [&](UpdateState& state) {
        state.pending = pending;
        state.version = version;
        state.timestamp = unix_seconds_now();
        return true;
    });
}

std::optional<std::string> recordable_path(const fs::path& path) {
    if (!utf8::is_valid(path.native())) return std::nullopt;
    return path.native();
}

Result<void> record_found_update(const ExecutablePath& exe, const std::string& version, const fs::path& file) {
    return change_update_state(exe, [&](UpdateState& state) {
        state.pending = true;
        state.version = version;
        state.timestamp = unix_seconds_now();
        state.downloaded_file_path = recordable_path(file);
        return true;
    });
}

bool has_pending_update(const ExecutablePath& exe) {
    return load_update_state(exe).value_or(UpdateState{}).pending;
}

std::string pending_update_version_text(const ExecutablePath& exe) {
    const auto state = load_update_state(exe).value_or(UpdateState{});
    if (!state.pending) return "No pending update";
    return fmt::format("v{} (downloaded {})", state.version, update_age_text(state.timestamp, unix_seconds_now()));
}

std::optional<fs::path> downloaded_update_path(const ExecutablePath& exe) {
    const auto state = load_update_state(exe).value_or(UpdateState{});
    if (!state.downloaded_file_path) return std::nullopt;
    fs::path path(*state.downloaded_file_path);
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return std::nullopt;
    return path;
}

Result<std::string> stored_update_version(const ExecutablePath& exe) {
    auto state = load_update_state(exe).value_or(UpdateState{});
    if (state.version.empty()) return tl::make_unexpected(std::string("No stored version found"));
    return std::move(state.version);
}

Result<void> mark_update_applied(const ExecutablePath& exe, const std::string& version) {
    return change_update_state(exe, [&](UpdateState& state) {
        auto& list = state.applied_versions;
        if (std::find(list.begin(), list.end(), version) != list.end()) return false;
        list.push_back(version);
        if (list.size() > kMaxAppliedVersions) list.erase(list.begin());
        return true;
    });
}

bool is_version_applied(const ExecutablePath& exe, const std::string& version) {
    const auto state = load_update_state(exe).value_or(UpdateState{});
    return std::find(state.applied_versions.begin(), state.applied_versions.end(), version) !=
           state.applied_versions.end();
}

Result<void> remove_applied_version(const ExecutablePath& exe, const std::string& version) {
    return change_update_state(exe, [&](UpdateState& state) {
        std::erase(state.applied_versions, version);
        return true;
    });
}

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string update_age_text(std::uint64_t timestamp, std::uint64_t now) {
    if (timestamp == 0) return "unknown time";
    const std::uint64_t elapsed = now > timestamp ? now - timestamp : 0;
    if (elapsed < 60) return "just now";
    if (elapsed < 3'600) return fmt::format("{} minutes ago", elapsed / 60);
    if (elapsed < 86'400) return fmt::format("{} hours ago", elapsed / 3'600);
    return fmt::format("{} days ago", elapsed / 86'400);
}

}  // namespace quintavo::updater
