#include "storage/file_io.h"

namespace quintavo::storage {

std::unique_lock<std::mutex> FileLocks::lock(const std::filesystem::path& path) {
    std::mutex* file_mutex;
    {
        std::lock_guard guard(mutex_);
        auto& slot = locks_[path.lexically_normal().string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        file_mutex = slot.get();
    }
    return std::unique_lock(*file_mutex);
}

}  // namespace quintavo::storage
