#include "ai/integration/actions.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/async/blocking.h"
#include "core/log.h"
#include "core/os_text.h"
#include "core/number_text.h"
#include "core/overloaded.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "ide/file_write.h"
#include "ide/workspace_path.h"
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
    auto target = ide::hold_within(root, path, ide::LastLink::Follow);
    if (!target) return tl::make_unexpected(std::move(target.error().message));
    return ide::write_or_replace(target->through_folder(), content);
}

// The place of a new file, its folder's links followed and held to the
// workspace before anything is made, missing folders made.
Result<ide::HeldItem> create_folders(const fs::path& root, const fs::path& path) {
    auto place = ide::hold_within(root, path, ide::LastLink::Follow, ide::MissingFolders::Make);
    if (place) return place;
    log_line((place.error().making_folder ? "⚠️ Failed to create directory structure: " : "⚠️ Failed to create file: ") +
             place.error().message);
    return tl::make_unexpected(std::move(place.error().message));
}

Result<void> create_file(const fs::path& root, const fs::path& path, const std::string& content) {
    auto place = create_folders(root, path);
    if (!place) return tl::make_unexpected(std::move(place.error()));
    return ide::write_or_replace(place->through_folder(), content);
}

// Only "exists" moves on to the next name: any other error (a name too
// long, a file where a folder should be) would fail for every name.
tl::expected<fs::path, NewFileFailure> create_unused(const fs::path& root, const fs::path& path,
                                                     const std::string& content) {
    auto place = create_folders(root, path);
    if (!place) return tl::make_unexpected(NewFileFailure{paths::path_to_string(path), std::move(place.error())});
    const fs::path folder = root / place->relative().parent_path();
    const fs::path name(place->name());
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    std::string candidate = place->name();
    for (unsigned n = 2;; ++n) {
        auto written = ide::write_if_absent(place->through_folder(candidate), content);
        if (!written) {
            log_line("⚠️ Failed to create file: " + written.error());
            return tl::make_unexpected(NewFileFailure{paths::path_to_string(folder / candidate), std::move(written.error())});
        }
        if (*written) return folder / candidate;
        candidate = stem + "_" + std::to_string(n) + extension;
    }
}

Result<void> read_file(const fs::path& path) {
    auto bytes = platform::read_regular_file(path);
    if (!bytes) return tl::make_unexpected(std::move(bytes.error().message));
    if (!utf8::is_valid(*bytes)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
    return {};
}

// The item itself (a link included), never through a folder link that leads
// out.
Result<void> delete_file(const fs::path& root, const fs::path& path) {
    auto item = ide::hold_within(root, path, ide::LastLink::Keep);
    if (!item) return tl::make_unexpected(std::move(item.error().message));
    struct stat st {};
    if (::fstatat(item->folder(), item->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return tl::make_unexpected(std::string("No such file"));
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(std::string("Is a directory"));
    if (::unlinkat(item->folder(), item->name().c_str(), 0) != 0) return tl::make_unexpected(os_text(errno));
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

async::Task<tl::expected<std::string, NewFileFailure>> create_new_file(AIAction::CreateFile file) {
    auto ws = ide::WorkspaceFileSystem::create();
    if (!ws) co_return tl::make_unexpected(NewFileFailure{file.path, std::move(ws.error())});
    const fs::path root = ws->root();
    auto path = resolve(root, file.path);
    if (!path) co_return tl::make_unexpected(NewFileFailure{file.path, std::move(path.error())});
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
                                       [](const fs::path& root, const fs::path& path) { return delete_file(root, path); });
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

namespace {

// The file a file action names and what it does to it; empty for the others.
std::optional<std::pair<std::string_view, std::string>> file_work(const AIAction& action) {
    using A = AIAction;
    if (auto* a = std::get_if<A::CreateFile>(&action.value)) return std::pair{std::string_view("create"), a->path};
    if (auto* a = std::get_if<A::EditFile>(&action.value)) return std::pair{std::string_view("write"), a->path};
    if (auto* a = std::get_if<A::ReadFile>(&action.value)) return std::pair{std::string_view("read"), a->path};
    if (auto* a = std::get_if<A::DeleteFile>(&action.value)) return std::pair{std::string_view("delete"), a->path};
    return std::nullopt;
}

AIAction could_not(std::string_view verb, std::string_view path, std::string_view reason) {
    return AIAction{AIAction::ShowMessage{fmt::format("❌ Could not {} file {}: {}", verb, path, reason)}};
}

}  // namespace

async::Task<void> carry_out_actions(std::vector<AIAction>& actions, bool new_files) {
    for (AIAction& action : actions) {
        auto* file = std::get_if<AIAction::CreateFile>(&action.value);
        if (file && new_files) {
            auto written = co_await create_new_file(*file);
            if (written) {
                file->path = std::move(*written);
                continue;
            }
            log_line("❌ Action failed");
            action = could_not("create", written.error().path, written.error().reason);
            continue;
        }
        if (auto done = co_await execute_action(action); !done) {
            log_line("❌ Action failed");
            if (auto work = file_work(action)) action = could_not(work->first, work->second, done.error());
        }
    }
}

}  // namespace quintavo::ai
