#include "platform/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "platform/file_io.h"

namespace quintavo::platform {
namespace fs = std::filesystem;
namespace {

bool valid_name(std::string_view name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The value part of one line, or empty when the line is malformed.
std::optional<std::string> parse_value(std::string_view raw) {
    raw = trim(raw);
    if (raw.empty()) return std::string();
    const char quote = raw.front();
    if (quote == '\'' || quote == '"') {
        std::string out;
        std::size_t i = 1;
        for (; i < raw.size() && raw[i] != quote; ++i) {
            char c = raw[i];
            if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
                const char e = raw[++i];
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            }
            out += c;
        }
        if (i >= raw.size()) return std::nullopt;  // unterminated
        const auto rest = trim(raw.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
    }
    // Unquoted: an inline comment starts at " #".
    if (auto hash = raw.find(" #"); hash != std::string_view::npos) raw = trim(raw.substr(0, hash));
    return std::string(raw);
}

bool owned_by_user(const fs::path& file, const struct stat& st) {
    if (st.st_uid == ::geteuid()) return true;
    logf("⚠️ Ignoring {}: it belongs to another user", file.string());
    return false;
}

// Whether the file may speak for the user: theirs, and only theirs to change.
bool private_to_user(const fs::path& file, const struct stat& st) {
    if (!owned_by_user(file, st)) return false;
    if ((st.st_mode & 022) != 0) {
        logf("⚠️ Ignoring {}: group or others can write to it (mode {:04o})", file.string(), st.st_mode & 07777);
        return false;
    }
    return true;
}

// The file's text (its first kMaxEnvFileBytes), or nothing when it cannot be
// read or is not private to the user. `file` is a regular file or a link to
// one; a FIFO or a device put there meanwhile never blocks the start.
std::optional<std::string> read_private_file(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_user(file, st)) return std::nullopt;
    auto read = read_prefix(fd.get(), kMaxEnvFileBytes);
    if (!read) return std::nullopt;
    if (!read->more) return std::move(read->text);
    logf("⚠️ Only the first {} bytes of {} are read; the rest is ignored", kMaxEnvFileBytes, file.string());
    // The line the bound cuts may be a value cut short.
    const auto last = read->text.rfind('\n');
    read->text.resize(last == std::string::npos ? 0 : last + 1);
    return std::move(read->text);
}

void load(const fs::path& file, std::string_view text, std::span<const std::string_view> allowed) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view view = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (view.empty() || view.front() == '#') continue;
        if (view.substr(0, 7) == "export ") view = trim(view.substr(7));
        const auto eq = view.find('=');
        if (eq == std::string_view::npos) return;
        const std::string name(trim(view.substr(0, eq)));
        if (!valid_name(name)) return;
        auto value = parse_value(view.substr(eq + 1));
        if (!value) return;
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            // The name only: the value may be a key.
            logf("⚠️ Ignoring {} in {}: it is taken from the environment only", name, file.string());
            continue;
        }
        ::setenv(name.c_str(), value->c_str(), 0);
    }
}

}  // namespace

std::optional<fs::path> load_env_file(const fs::path& start, std::span<const std::string_view> allowed) {
    std::error_code ec;
    fs::path dir = fs::absolute(start, ec);
    if (ec) return std::nullopt;
    while (true) {
        const fs::path candidate = dir / ".env";
        // A link is the decision of whoever made it: one made by another
        // user is theirs, wherever it leads.
        struct stat link {};
        const bool present = ::lstat(candidate.c_str(), &link) == 0;
        if (present && S_ISLNK(link.st_mode) && !owned_by_user(candidate, link)) return std::nullopt;
        if (present && fs::is_regular_file(candidate, ec)) {
            auto text = read_private_file(candidate);
            if (!text) return std::nullopt;
            load(candidate, *text, allowed);
            return candidate;
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

}  // namespace quintavo::platform
