#include "ai/integration/actions.h"

#include <filesystem>
#include <system_error>

#include "core/async/blocking.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/overloaded.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "ide/file_write.h"
#include "ide/workspace_file_system.h"
#include "platform/file_io.h"

namespace quintavo::ai {
namespace {

namespace fs = std::filesystem;

Result<fs::path> resolve(const fs::path& root, const std::string& text) {
    const fs::path given(text);
    if (!given.is_absolute()) return paths::confine(root, text);
    auto inside = paths::relative_within(given.lexically_normal(), root.lexically_normal());
    if (!inside) return tl::make_unexpected("Path is outside the workspace: " + text);
    return paths::confine(root, inside->generic_string());
}

Result<void> write_file(const fs::path& root, const fs::path& path, const std::string& content) {
    auto target = ide::write_target_within(root, path);
    if (!target) return tl::make_unexpected(std::move(target.error()));
    return ide::write_or_replace(*target, content);
}

// The folder of a new file, its links followed and held to the workspace
// before anything is made, then made where missing.
Result<fs::path> create_folders(const fs::path& root, const fs::path& path) {
    auto folder = ide::write_target_within(root, path.parent_path());
    if (!folder) {
        log_line("⚠️ Failed to create file: " + folder.error());
        return tl::make_unexpected(std::move(folder.error()));
    }
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) {
        log_line("⚠️ Failed to create directory structure: " + ec.message());
        return tl::make_unexpected(ec.message());
    }
    return *folder;
}

Result<void> create_file(const fs::path& root, const fs::path& path, const std::string& content) {
    if (auto folder = create_folders(root, path); !folder) return tl::make_unexpected(std::move(folder.error()));
    return write_file(root, path, content);
}

// Only "exists" moves on to the next name: any other error (a name too
// long, a file where a folder should be) would fail for every name.
Result<fs::path> create_unused(const fs::path& root, const fs::path& path, const std::string& content) {
    auto made = create_folders(root, path);
    if (!made) return tl::make_unexpected(std::move(made.error()));
    const fs::path folder = *made;
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    fs::path candidate = folder / path.filename();
    for (unsigned n = 2;; ++n) {
        auto written = ide::write_if_absent(candidate, content);
        if (!written) {
            log_line("⚠️ Failed to create file: " + written.error());
            return tl::make_unexpected(std::move(written.error()));
        }
        if (*written) return candidate;
        candidate = folder / (stem + "_" + std::to_string(n) + extension);
    }
}

Result<void> read_file(const fs::path& path) {
    auto bytes = platform::read_regular_file(path);
    if (!bytes) return tl::make_unexpected(std::move(bytes.error().message));
    if (!utf8::is_valid(*bytes)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
    return {};
}

Result<void> delete_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return tl::make_unexpected(std::string("No such file"));
    if (status.type() == fs::file_type::directory) return tl::make_unexpected(std::string("Is a directory"));
    if (!fs::remove(path, ec) || ec) return tl::make_unexpected(ec ? ec.message() : std::string("No such file"));
    return {};
}

// The four file actions: the path resolved, then the disk work off the
// runtime's threads.
template <class Work>
async::Task<Result<void>> file_action(const std::string& path_text, Work work) {
    auto ws = ide::WorkspaceFileSystem::create();
    if (!ws) co_return tl::make_unexpected(std::move(ws.error()));
    const fs::path root = ws->root();
    auto path = resolve(root, path_text);
    if (!path) co_return tl::make_unexpected(std::move(path.error()));
    co_return co_await async::run_blocking([&work, &root, &path] { return work(root, *path); });
}

}  // namespace

async::Task<Result<std::string>> create_new_file(AIAction::CreateFile file) {
    auto ws = ide::WorkspaceFileSystem::create();
    if (!ws) co_return tl::make_unexpected(std::move(ws.error()));
    const fs::path root = ws->root();
    auto path = resolve(root, file.path);
    if (!path) co_return tl::make_unexpected(std::move(path.error()));
    auto written =
        co_await async::run_blocking([&file, &root, &path] { return create_unused(root, *path, file.content); });
    if (!written) co_return tl::make_unexpected(std::move(written.error()));
    co_return paths::path_to_string(*written);
}

async::Task<Result<void>> execute_action(AIAction action) {
    using A = AIAction;
    if (auto* a = std::get_if<A::CreateFile>(&action.value)) {
        co_return co_await file_action(a->path, [a](const fs::path& root, const fs::path& path) {
            return create_file(root, path, a->content);
        });
    }
    if (auto* a = std::get_if<A::EditFile>(&action.value)) {
        co_return co_await file_action(a->path, [a](const fs::path& root, const fs::path& path) {
            return write_file(root, path, a->content);
        });
    }
    if (auto* a = std::get_if<A::ReadFile>(&action.value)) {
        co_return co_await file_action(a->path, [](const fs::path&, const fs::path& path) { return read_file(path); });
    }
    if (auto* a = std::get_if<A::DeleteFile>(&action.value)) {
        co_return co_await file_action(a->path,
                                       [](const fs::path&, const fs::path& path) { return delete_file(path); });
    }
    std::visit(Overloaded{
                   [](const A::AnalyzeChart& a) { log_line("📊 Analyzing chart: " + a.symbol + " on " + a.timeframe); },
                   [](const A::RunBacktest& a) {
                       log_line("⚡ Running backtest: " + a.strategy_path + " with " +
                                std::to_string(a.parameters.size()) + " parameters");
                   },
                   [](const A::PlaceOrder& a) {
                       log_line("📈 Placing " + a.order_type + " order: " + a.side + " " + plain_number(a.quantity) +
                                " @ " + a.symbol);
                   },
                   [](const A::UpdateUI& a) {
                       log_line("🖥️ Updating UI component: " + a.component + " with data: " + a.data);
                   },
                   [](const A::StreamResponse& a) { log_line("📡 Streaming response chunk: " + a.chunk); },
                   [](const auto&) {},  // ShowMessage, and the file actions handled above
               },
               action.value);
    co_return Result<void>{};
}

async::Task<void> carry_out_actions(std::vector<AIAction>& actions, bool new_files) {
    for (AIAction& action : actions) {
        auto* file = std::get_if<AIAction::CreateFile>(&action.value);
        if (file && new_files) {
            auto written = co_await create_new_file(*file);
            if (written) file->path = std::move(*written);
            else log_line("❌ Action failed");
            continue;
        }
        if (auto done = co_await execute_action(action); !done) log_line("❌ Action failed");
    }
}

}  // namespace quintavo::ai
