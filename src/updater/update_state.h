#pragma once
// The updater's memory across runs: ".update_state.json" beside the running
// executable. Nothing is cached: every accessor loads the file, works on the
// record and writes it back before it returns. The load-change-save of one
// accessor holds an advisory lock on the executable's folder, so two
// accessors (of this process or another) never undo each other's writes,
// and a write replaces the file through a temporary file and a rename.
//
// Every operation takes the running executable's path as the system gave it
// (`running_executable()`); tests hand in a path inside their own folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/result.h"

namespace quintavo::updater {

struct UpdateState {
    bool pending = false;
    std::string version;
    std::uint64_t timestamp = 0;  // Unix seconds; 0: no time recorded
    std::optional<std::string> downloaded_file_path;
    std::vector<std::string> applied_versions;  // oldest first, at most 10
};

inline constexpr std::size_t kMaxAppliedVersions = 10;

// The running executable's path, or the system's reason why it is unknown.
using ExecutablePath = tl::expected<std::filesystem::path, std::string>;
[[nodiscard]] ExecutablePath running_executable();

// The executable's folder: "Failed to get current exe: " + reason, or
// "Failed to get exe directory".
[[nodiscard]] Result<std::filesystem::path> executable_folder(const ExecutablePath& exe);

[[nodiscard]] Result<std::filesystem::path> update_state_path(const ExecutablePath& exe);

// The file's exact text, and its tolerant reader (an object with keys in any
// order, or an array of the five values in field order).
[[nodiscard]] Result<std::string> update_state_text(const UpdateState& state);
[[nodiscard]] Result<UpdateState> parse_update_state(std::string_view text);

// A missing file loads as the default record.
[[nodiscard]] Result<UpdateState> load_update_state(const ExecutablePath& exe);
[[nodiscard]] Result<void> save_update_state(const ExecutablePath& exe, const UpdateState& state);

// Loads (the default record when that fails), lets `change` edit the record
// and saves it, all under the lock. `change` answers false to skip the save.
[[nodiscard]] Result<void> change_update_state(const ExecutablePath& exe,
                                               const std::function<bool(UpdateState&)>& change);

[[nodiscard]] Result<void> set_pending_update(const ExecutablePath& exe, bool pending, const std::string& version);
// The text `downloaded_file_path` holds for `path`; none for a path that is
// not UTF-8, which the record cannot hold (the file is then found again by
// the search of the update folders).
[[nodiscard]] std::optional<std::string> recordable_path(const std::filesystem::path& path);
// Records `file`, a download of `version` that a search found, as the
// pending update, so that the apply uses that file and no other.
[[nodiscard]] Result<void> record_found_update(const ExecutablePath& exe, const std::string& version,
                                               const std::filesystem::path& file);
[[nodiscard]] bool has_pending_update(const ExecutablePath& exe);
[[nodiscard]] std::string pending_update_version_text(const ExecutablePath& exe);
// The recorded file when it still exists; `pending` is not looked at.
[[nodiscard]] std::optional<std::filesystem::path> downloaded_update_path(const ExecutablePath& exe);
// "No stored version found" when none is recorded.
[[nodiscard]] Result<std::string> stored_update_version(const ExecutablePath& exe);
[[nodiscard]] Result<void> mark_update_applied(const ExecutablePath& exe, const std::string& version);
[[nodiscard]] bool is_version_applied(const ExecutablePath& exe, const std::string& version);
[[nodiscard]] Result<void> remove_applied_version(const ExecutablePath& exe, const std::string& version);

// Whole seconds since 1970 (0 for a clock before it).
[[nodiscard]] std::uint64_t unix_seconds_now();
// "unknown time", "just now", "N minutes ago", "N hours ago", "N days ago".
[[nodiscard]] std::string update_age_text(std::uint64_t timestamp, std::uint64_t now);

}  // namespace quintavo::updater
