#pragma once
// Gives a test its own home: HOME, the XDG folders and TMPDIR point into a
// fresh temporary folder for the test's lifetime, so no test touches the
// real home or sees another test's files.

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace quintavo::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path documents() const { return root_ / "Documents"; }
    std::filesystem::path local_data() const { return root_ / ".local" / "share"; }
    std::filesystem::path config() const { return root_ / ".config"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }

private:
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

}  // namespace quintavo::testing
