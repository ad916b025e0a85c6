#include "ide/plain_files.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/os_text.h"
#include "core/utf8.h"
#include "ide/file_write.h"
#include "platform/known_folders.h"
#include "platform/file_io.h"

namespace quintavo::ide::plain {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDocumentsPrefix = "Documents/";
// The system would stop at a NUL and name another file.
constexpr std::string_view kHoldsNul = "Invalid path: it contains a NUL character";

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<void> create_parents(const fs::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return tl::make_unexpected("Failed to create parent directories: " + ec.message());
    return {};
}

}  // namespace

Result<std::string> resolve_documents_path(std::string_view path) {
    if (!path.starts_with(kDocumentsPrefix)) return std::string(path);
    auto documents = platform::known_folder(platform::KnownFolder::Documents);
    if (!documents) return tl::make_unexpected(std::string(kNoDocuments));
    const std::string_view rest = path.substr(kDocumentsPrefix.size());
    return utf8::lossy((rest.empty() ? *documents : *documents / rest).native());
}

Result<bool> create_directory(std::string_view path) {
    auto resolved = resolve_documents_path(path);
    if (!resolved) return tl::make_unexpected(resolved.error());
    if (holds_nul(*resolved)) return false;
    if (exists(*resolved)) return true;
    logf("🖥️ HOST: Creating directory: {}", *resolved);
    std::error_code ec;
    fs::create_directories(*resolved, ec);
    return !ec;
}

Result<bool> file_exists(std::string_view path) {
    auto resolved = resolve_documents_path(path);
    if (!resolved) return tl::make_unexpected(resolved.error());
    return !holds_nul(*resolved) && exists(*resolved);
}

Result<std::string> read_file(std::string_view path) {
    auto resolved = resolve_documents_path(path);
    if (!resolved) return tl::make_unexpected(resolved.error());
    if (holds_nul(*resolved)) return tl::make_unexpected(fmt::format("Failed to read file {}: {}", *resolved, kHoldsNul));
    auto bytes = platform::read_regular_file(*resolved);
    if (!bytes) return tl::make_unexpected(fmt::format("Failed to read file {}: {}", *resolved, bytes.error().message));
    if (!utf8::is_valid(*bytes))
        return tl::make_unexpected(fmt::format("Failed to read file {}: {}", *resolved, platform::kInvalidUtf8));
    return std::move(*bytes);
}

Result<void> append_to_file(std::string_view path, std::string_view content) {
    auto resolved = resolve_documents_path(path);
    if (!resolved) return tl::make_unexpected(resolved.error());
    if (holds_nul(*resolved)) return tl::make_unexpected(fmt::format("Failed to open file {}: {}", *resolved, kHoldsNul));
    const fs::path file(*resolved);
    if (auto made = create_parents(file); !made) return made;
    auto opened = platform::open_regular_file(file, O_WRONLY | O_APPEND | O_CREAT);
    if (!opened)
        return tl::make_unexpected(fmt::format("Failed to open file {}: {}", *resolved, opened.error().message));
    platform::UniqueFd fd = std::move(*opened);
    if (!platform::write_all(fd.get(), content) || ::close(fd.release()) != 0)
        return tl::make_unexpected(fmt::format("Failed to write to file {}: {}", *resolved, os_text(errno)));
    return {};
}

Result<void> prepend_to_file(std::string_view path, std::string_view content) {
    auto resolved = resolve_documents_path(path);
    if (!resolved) return tl::make_unexpected(resolved.error());
    auto fail = [&](std::string_view cause) {
        return tl::make_unexpected(fmt::format("Failed to prepend to file {}: {}", *resolved, cause));
    };
    if (holds_nul(*resolved)) return fail(kHoldsNul);
    const fs::path file(*resolved);
    if (auto made = create_parents(file); !made) return made;
    std::string old;
    if (auto bytes = platform::read_regular_file(file)) {
        if (!utf8::is_valid(*bytes)) return fail(platform::kInvalidUtf8);
        old = std::move(*bytes);
    } else if (!bytes.error().missing) {
        return fail(bytes.error().message);
    }
    std::string text;
    text.reserve(content.size() + old.size());
    text.append(content).append(old);
    if (auto written = write_in_place(file, text); !written) return fail(written.error());
    return {};
}

Result<bool> delete_file(std::string_view path) {
    auto resolved = resolve_documents_path(path);
    if (!resolved) return tl::make_unexpected(resolved.error());
    return !holds_nul(*resolved) && ::unlink(fs::path(*resolved).c_str()) == 0;
}

}  // namespace quintavo::ide::plain
