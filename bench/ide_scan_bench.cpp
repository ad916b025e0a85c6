// The workspace tree scan over 100,000 files against `find` listing the
// same tree with the same metadata (type, size, modification time).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/async/runtime.h"
#include "ide/tree_scan.h"
#include "platform/child_process.h"
#include "platform/known_folders.h"

namespace {

namespace fs = std::filesystem;
using namespace quintavo;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// 100 folders of 1,000 files each, in 10 groups, made once per process.
const fs::path& tree() {
    static const fs::path root = [] {
        std::string pattern = (platform::temp_folder() / "quintavo-scan-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        const fs::path r = pattern;
        for (int d = 0; d < kFolders; ++d) {
            const fs::path folder = r / ("group" + std::to_string(d % 10)) / ("folder" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const char* ext = f % 3 == 0 ? ".tdsl" : f % 3 == 1 ? ".json" : ".tbc";
                const int fd = ::open((folder / ("file" + std::to_string(f) + ext)).c_str(),
                                      O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) std::abort();
                ::close(fd);
            }
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(tree(), ec);
        });
        return r;
    }();
    return root;
}

std::size_t count(const std::vector<ide::FileTreeItem>& items) {
    std::size_t n = items.size();
    for (const auto& item : items)
        if (item.children) n += count(*item.children);
    return n;
}

void BM_ScanDirectory(benchmark::State& state) {
    const fs::path root = tree();
    async::Runtime runtime(2);
    std::size_t entries = 0;
    for (auto _ : state) {
        auto items = async::block_on(runtime, ide::scan_directory(root, root, 0, true));
        entries = count(items);
        benchmark::DoNotOptimize(items);
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
}
BENCHMARK(BM_ScanDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindOverTheSameTree(benchmark::State& state) {
    const fs::path root = tree();
    platform::ProcessRequest request;
    request.program = "find";
    request.args = {root.string(), "-printf", "%y %s %T@ %P\n"};
    std::size_t lines = 0;
    for (auto _ : state) {
        auto out = platform::run_process(request);
        if (!out || out->exit_code != 0) {
            state.SkipWithError("find failed");
            return;
        }
        lines = static_cast<std::size_t>(std::count(out->stdout_text.begin(), out->stdout_text.end(), '\n'));
    }
    state.counters["entries"] = static_cast<double>(lines);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
}
BENCHMARK(BM_FindOverTheSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
