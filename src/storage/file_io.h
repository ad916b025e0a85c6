#pragma once
// One lock per path for the read-modify-write cycles on the files storage
// and the workspace own. The file access itself is platform/file_io.h.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quintavo::storage {

// Serialises the read-modify-write cycles on one file: one mutex per path,
// paths compared after lexical normalisation. Start-up makes the one table
// every writer shares; two tables would let two writers of a file overlap.
// Entries are kept: there is one per file touched, a small bounded number.
class FileLocks {
public:
    [[nodiscard]] std::unique_lock<std::mutex> lock(const std::filesystem::path& path);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace quintavo::storage
