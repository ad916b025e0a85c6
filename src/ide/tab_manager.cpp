#include "ide/tab_manager.h"

#include <vector>

#include "ide/ide_manager.h"

namespace quintavo::ide {

async::Task<IDEResult<std::optional<std::string>>> TabManager::next_tab() { return step(true); }

async::Task<IDEResult<std::optional<std::string>>> TabManager::previous_tab() { return step(false); }

async::Task<IDEResult<std::optional<std::string>>> TabManager::step(bool forward) {
    std::string target;
    {
        auto files = co_await manager_.open_files.read();
        auto active = co_await manager_.active_file.read();
        if (!*active) co_return std::nullopt;
        std::vector<const std::string*> tabs;
        tabs.reserve(files->size());
        for (const auto& [path, open] : *files) tabs.push_back(&path);
        std::size_t i = 0;
        while (i < tabs.size() && *tabs[i] != **active) ++i;
        if (i == tabs.size()) co_return std::nullopt;
        const std::size_t n = tabs.size();
        target = *tabs[forward ? (i + 1) % n : (i == 0 ? n : i) - 1];
    }
    FileManager file_manager(manager_);
    auto set = co_await file_manager.set_active_file(target);
    if (!set) co_return tl::make_unexpected(std::move(set.error()));
    co_return target;
}

}  // namespace quintavo::ide
