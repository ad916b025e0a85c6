#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace quintavo::testing {
namespace fs = std::filesystem;

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "quintavo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(documents());
    fs::create_directories(local_data());
    fs::create_directories(config());
    fs::create_directories(tmp());
    // Private, as the session's runtime folder is.
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::pair<std::string, fs::path>> vars = {
        {"HOME", root_},
        {"XDG_DOCUMENTS_DIR", documents()},
        {"XDG_DATA_HOME", local_data()},
        {"XDG_CONFIG_HOME", config()},
        {"XDG_RUNTIME_DIR", root_ / "runtime"},
        {"TMPDIR", tmp()},
        // The program checks for updates at start: never the release's
        // server from a test (a closed loopback port unless a test sets one).
        {"QUINTAVO_UPDATER_ENDPOINT", "https://127.0.0.1:9/latest.json"},
    };
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void write_file(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace quintavo::testing
