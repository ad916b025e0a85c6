#include "platform/env_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/log.h"

namespace quintavo::platform {
namespace fs = std::filesystem;
namespace {

// The settings that decide what the program trusts: the updater's server and
// key, the extra certificate authorities (ours and OpenSSL's own roots, which
// the WebSocket client loads), the keys of compiled strategy files. The file
// is looked for in every folder above the working one, so it may belong to
// anyone who can write to /tmp or a shared folder; these come from the
// process environment only.
constexpr std::array<std::string_view, 8> kEnvironmentOnly = {
    "QUINTAVO_UPDATER_ENDPOINT",   "QUINTAVO_UPDATER_PUBKEY",  "QUINTAVO_CA_FILE",
    "SSL_CERT_FILE",               "SSL_CERT_DIR",             "QUINTAVO_TBC_MASTER_KEY",
    "QUINTAVO_TBC_SIGNING_KEY",    "QUINTAVO_TBC_VERIFICATION_KEY",
};

bool environment_only(std::string_view name) {
    return std::find(kEnvironmentOnly.begin(), kEnvironmentOnly.end(), name) != kEnvironmentOnly.end();
}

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

void load(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view view = trim(line);
        if (view.empty() || view.front() == '#') continue;
        if (view.substr(0, 7) == "export ") view = trim(view.substr(7));
        const auto eq = view.find('=');
        if (eq == std::string_view::npos) return;
        const std::string name(trim(view.substr(0, eq)));
        if (!valid_name(name)) return;
        auto value = parse_value(view.substr(eq + 1));
        if (!value) return;
        if (environment_only(name)) {
            // The name only: the value may be a key.
            logf("⚠️ Ignoring {} in {}: it is taken from the environment only", name, file.string());
            continue;
        }
        ::setenv(name.c_str(), value->c_str(), 0);
    }
}

}  // namespace

std::optional<fs::path> load_env_file(const fs::path& start) {
    std::error_code ec;
    fs::path dir = fs::absolute(start, ec);
    if (ec) return std::nullopt;
    while (true) {
        const fs::path candidate = dir / ".env";
        if (fs::is_regular_file(candidate, ec)) {
            load(candidate);
            return candidate;
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

}  // namespace quintavo::platform
