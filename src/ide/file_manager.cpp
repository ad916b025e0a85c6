/*
 * Carries out the editor's file operations on the state that an IDEManager holds. A file enters
 * the open-file map through a read from disk, each change gives it a new version and schedules an
 * auto-save, and a save copies the buffer with its version and passes both to write_buffer. Where
 * several locks are needed, the path lock comes before open_files, and open_files before
 * large_file_contents or active_file; new code must keep that order to avoid a deadlock. Disk
 * reads and writes are started without holding the map's lock.
 */
#include "ide/file_manager.h"

#include <array>
#include <chrono>
#include <utility>

#include "core/log.h"
#include "ide/auto_save.h"
#include "ide/buffer_writes.h"
#include "ide/ide_manager.h"
#include "ide/workspace_file_system.h"

namespace quintavo::ide {
namespace {

// Wall-clock time in whole seconds since the Unix epoch; it can jump when the system clock is set,
// so versions, not times, tell edits apart.
std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Changes A to Z alone and ignores the locale: 'T' is 84, and 84 - 65 + 97 gives 116, 't'. Other
// bytes, UTF-8 ones included, pass through.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns a copy so that the read lock ends with this call and the caller can go on to wait for
// other locks.
async::Task<std::optional<IDEFile>> copy_of_open(IDEManager& manager, const std::string& path) {
    auto files = co_await manager.open_files.read();
    auto it = files->find(path);
    if (it == files->end()) co_return std::nullopt;
    co_return it->second.file;
}

// Text and version are copied under one lock and so belong together. The version later shows
// whether the file was edited after this copy.
struct DirtyBuffer {
    std::string content;
    std::uint64_t version = 0;
};

// The buffer of a dirty open file; none when it is clean; FileNotFound when
// it is not open.
async::Task<IDEResult<std::optional<DirtyBuffer>>> dirty_buffer(IDEManager& manager, const std::string& path) {
    auto files = co_await manager.open_files.read();
    auto it = files->find(path);
    if (it == files->end()) co_return tl::make_unexpected(IDEError::file_not_found(path));
    if (!it->second.file.is_dirty) co_return std::nullopt;
    co_return DirtyBuffer{it->second.file.content, it->second.version};
}

// A clean record of the file as it is on disk.
async::Task<IDEResult<IDEFile>> read_record(const WorkspaceFileSystem& workspace, const std::string& path) {
    auto text = co_await workspace.read_file(path);
    if (!text) co_return tl::make_unexpected(IDEError::file_system_error(std::move(text.error())));
    IDEFile file;
    file.path = path;
    file.name = file_name_of(path);
    // Must come before the move on the next line, which leaves the text unspecified.
    file.size = text->size();
    file.content = std::move(*text);
    file.language = detect_language(file.name);
    file.last_modified = now_seconds();
    co_return file;
}

}  // namespace

// Works on the part after the last dot: "notes.MD" gives "md" and so "markdown". A name whose only
// dot comes first, such as ".json", counts as having no extension, and "file." has an empty one
// that matches no entry; both give "plaintext". The name ".." needs its own test because its last
// dot is at position 1.
std::string detect_language(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return "plaintext";
    // Full Unicode lower-casing maps no non-ASCII letter onto the letters of
    // these extensions (only the Kelvin sign lower-cases to ASCII, "k"), so
    // ASCII lower-casing matches the same names.
    std::string extension;
    for (const char c : name.substr(dot + 1)) extension += ascii_lower(c);
    struct Mapping {
        std::string_view extension, language;
    };
    static constexpr std::array<Mapping, 9> kLanguages = {{
        {"tdsl", "tradingdsl"},
        {"tdc", "tradingdsl"},
        {"tbc", "tradingdsl"},
        {"json", "json"},
        {"toml", "toml"},
        {"yaml", "yaml"},
        {"yml", "yaml"},
        {"txt", "plaintext"},
        {"md", "markdown"},
    }};
    for (const auto& m : kLanguages)
        if (m.extension == extension) return std::string(m.language);
    return "plaintext";
}

std::string file_name_of(std::string_view path) {
    // The last component that is neither empty nor "."; ".." names nothing.
    std::string_view last;
    // Walks from the end and cuts off one component at a time. For "a/b/./" it skips the empty
    // part after the last slash, then ".", and stops at "b".
    while (!path.empty()) {
        const auto cut = path.find_last_of("/\\");
        const auto component = cut == std::string_view::npos ? path : path.substr(cut + 1);
        path = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
        if (component.empty() || component == ".") continue;
        last = component;
        break;
    }
    // "a/.." gives "untitled": the walk stops at ".." and does not go back to "a".
    if (last.empty() || last == "..") return "untitled";
    return std::string(last);
}

// An open file is answered from memory, unsaved edits included, and this early return leaves the
// active file as it is. The lookup is repeated under the path lock because another open may have
// finished while this one waited.
async::Task<IDEResult<IDEFile>> FileManager::open_file(std::string path) {
    auto open = co_await copy_of_open(manager_, path);
    if (open) co_return std::move(*open);

    auto workspace = WorkspaceFileSystem::create();
    if (!workspace) co_return tl::make_unexpected(IDEError::file_system_error(workspace.error()));
    // Under the write lock no write of this path is under way, and an open
    // of the same path that came first has finished: its record stands.
    std::string key = co_await workspace->file_key(path);
    auto writes = co_await manager_.lock_path(key);
    open = co_await copy_of_open(manager_, path);
    if (open) co_return std::move(*open);

    auto read = co_await read_record(*workspace, path);
    if (!read) co_return tl::make_unexpected(std::move(read.error()));
    IDEFile& file = *read;
    // Still under the path lock, so the remembered disk state describes the bytes just read and no
    // other write guarded by that lock can come between.
    writes.set_disk(PathWriteGuard::disk_of(file.content));
    {
        auto files = co_await manager_.open_files.write();
        // The large copy goes in with the record, so that a change coming
        // right after cannot be overtaken by the copy of the old text.
        if (file.size > kLargeFileThreshold) {
            auto large = co_await manager_.large_file_contents.write();
            (*large)[path] = file.content;
        }
        (*files)[path] = OpenFile{file, manager_.next_version(), std::move(key)};
    }
    {
        // The record is already in the map at this point. Setting the path earlier would let
        // get_active_file find an active path with no record.
        auto active = co_await manager_.active_file.write();
        *active = path;
    }
    co_return file;
}

// Stores the text, the dirty flag and a new version under one write lock, then schedules the
// auto-save once the locks are released.
async::Task<IDEResult<bool>> FileManager::update_content(std::string path, std::string content) {
    std::uint64_t version = 0;
    // Taken now because the content has been moved away by the time the log line needs its size.
    std::uint64_t size = content.size();
    {
        auto files = co_await manager_.open_files.write();
        auto it = files->find(path);
        if (it == files->end()) co_return tl::make_unexpected(IDEError::file_not_found(path));
        IDEFile& file = it->second.file;
        // Returns before the version changes, so an auto-save already pending for this same text
        // stays valid.
        if (file.content == content) co_return false;
        file.content = content;
        file.is_dirty = true;
        file.last_modified = now_seconds();
        file.size = size;
        // The record and the auto-save get the same number. A later edit puts a higher or at least
        // different number in the record, which marks this auto-save's text as old.
        version = it->second.version = manager_.next_version();
        auto large = co_await manager_.large_file_contents.write();
        // The large map is read first by ide_get_file_content, so a text that shrinks to the
        // threshold or below must be erased from it, or that query would keep answering the old
        // text.
        if (size > kLargeFileThreshold) (*large)[path] = content;
        else large->erase(path);
    }
    co_await schedule_auto_save(manager_, path, std::move(content), version);
    logf("✏️ Updated content: {} ({} bytes)", path, size);
    co_return true;
}

// Does not write the buffer: unsaved edits are dropped with the record, so a caller that wants
// them must save first. The auto-save is cancelled before the record goes.
async::Task<bool> FileManager::close_file(std::string path) {
    co_await cancel_auto_save(manager_, path);
    std::optional<std::string> key;
    {
        auto files = co_await manager_.open_files.write();
        if (auto it = files->find(path); it != files->end()) {
            // Moved out before the erase destroys the record. An empty key afterwards also means
            // that the file was not open.
            key = std::move(it->second.key);
            files->erase(it);
        }
        {
            auto large = co_await manager_.large_file_contents.write();
            large->erase(path);
        }
        {
            auto active = co_await manager_.active_file.write();
            // When the closed file was the active one, the first entry left in the map takes over,
            // or none if the map is empty. The lock on open_files is still held, so the chosen
            // path is certain to be open at that moment.
            if (*active == path) {
                if (files->empty()) active->reset();
                else *active = files->begin()->first;
            }
        }
        if (key) logf("🗑️ Closed file: {}", path);
    }
    // An auto-save already writing finishes before the close answers: what
    // comes after the close (a rename, a delete) never meets its write.
    if (key) (void)co_await manager_.lock_path(*key);
    co_return key.has_value();
}

// A path that is not open is refused and the active file stays unchanged.
async::Task<IDEResult<void>> FileManager::set_active_file(std::string path) {
    {
        auto files = co_await manager_.open_files.read();
        if (!files->contains(path)) co_return tl::make_unexpected(IDEError::file_not_found(path));
    }
    {
        auto active = co_await manager_.active_file.write();
        *active = path;
    }
    logf("🎯 Set active file: {}", path);
    co_return IDEResult<void>{};
}

// The list is a snapshot: a file can be closed, saved or edited once the lock is gone, so a caller
// must look again before acting on a path, as save_all does.
async::Task<std::vector<std::string>> FileManager::get_dirty_files() {
    std::vector<std::string> dirty;
    auto files = co_await manager_.open_files.read();
    for (const auto& [path, open] : *files)
        if (open.file.is_dirty) dirty.push_back(path);
    co_return dirty;
}

// Clears the flag and nothing else: no write takes place, and the version and a pending auto-save
// stay as they are.
async::Task<IDEResult<void>> FileManager::mark_clean(std::string path) {
    auto files = co_await manager_.open_files.write();
    auto it = files->find(path);
    if (it == files->end()) co_return tl::make_unexpected(IDEError::file_not_found(path));
    it->second.file.is_dirty = false;
    logf("✅ Marked clean: {}", path);
    co_return IDEResult<void>{};
}

async::Task<IDEResult<bool>> FileManager::save_file(std::string path) {
    auto buffer = co_await dirty_buffer(manager_, path);
    if (!buffer) co_return tl::make_unexpected(std::move(buffer.error()));
    if (!*buffer) co_return false;
    auto workspace = WorkspaceFileSystem::create();
    if (!workspace) co_return tl::make_unexpected(IDEError::file_system_error(workspace.error()));

    const DirtyBuffer& dirty = **buffer;
    // The write works on the copy, so edits can go on meanwhile. The version goes along so that
    // the outcome can tell a file that is now clean from one that changed or was closed.
    auto written = co_await write_buffer(manager_, *workspace, path, dirty.content, dirty.version, WriteKind::Save);
    if (!written) co_return tl::make_unexpected(IDEError::file_system_error(std::move(written.error())));
    if (*written == WriteOutcome::Closed) co_return tl::make_unexpected(IDEError::file_not_found(path));
    // A file changed during the write stays dirty and keeps its new auto-save.
    if (*written == WriteOutcome::MarkedClean) co_await cancel_auto_save_silently(manager_, path, dirty.version);
    co_return true;
}

async::Task<IDEResult<std::vector<std::string>>> FileManager::save_all() {
    const auto dirty_paths = co_await get_dirty_files();
    auto workspace = WorkspaceFileSystem::create();
    if (!workspace) co_return tl::make_unexpected(IDEError::file_system_error(workspace.error()));

    std::vector<std::string> saved;
    for (const auto& path : dirty_paths) {
        // Read again just before each write, so an edit made while earlier files were being
        // written is included.
        auto buffer = co_await dirty_buffer(manager_, path);
        // Closed, or cleaned by another save, since the list was taken.
        if (!buffer || !*buffer) continue;
        const DirtyBuffer& dirty = **buffer;
        auto written = co_await write_buffer(manager_, *workspace, path, dirty.content, dirty.version, WriteKind::Save);
        if (!written) {
            log_error_line(fmt::format("❌ Failed to save {}: {}", path, written.error()));
            // One failed write does not end the loop: if the second of three files fails, the
            // other two can still be saved and listed.
            continue;
        }
        if (*written == WriteOutcome::Closed) co_return tl::make_unexpected(IDEError::file_not_found(path));
        // A file edited during its write is left out of the answer, since it is still dirty, and
        // its newer auto-save is not cancelled.
        if (*written != WriteOutcome::MarkedClean) continue;
        saved.push_back(path);
        co_await cancel_auto_save_silently(manager_, path, dirty.version);
    }
    co_return saved;
}

}  // namespace quintavo::ide
