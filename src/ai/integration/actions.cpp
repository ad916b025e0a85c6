/*
 * Turns the actions attached to an answer into file work in the workspace, or into a log line for
 * those that touch no file. carry_out_actions walks the list and hands an entry either to
 * create_new_file, which looks for a free name, or to execute_action, which works on the very path
 * named. For a file action both first turn the path text into a Target. Writes and deletions then
 * hold the item's folder within the root and run as callbacks given to the editor's tab functions.
 * Errors travel back as text, and a failed file action ends as a ShowMessage in the list.
 */
#include "ai/integration/actions.h"

#include <filesystem>
#include <functional>
#include <memory>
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
#include "ide/workspace_file_system.h"
#include "ide/workspace_path.h"
#include "ide/workspace_tabs.h"
#include "platform/file_io.h"

namespace quintavo::ai {
namespace {

namespace fs = std::filesystem;

// Relative text goes to confine as it stands. An absolute path is first cut down to its part below
// the root, by spelling alone: with root /ws, "/ws/a/../b.pine" becomes "b.pine" and then passes
// the same confine check. Links are not followed here; hold_within deals with them when the file
// is touched.
Result<fs::path> resolve(const fs::path& root, const std::string& text) {
    const fs::path given(text);
    if (!given.is_absolute()) return paths::confine(root, text);
    auto inside = paths::relative_within(given.lexically_normal(), root.lexically_normal());
    if (!inside) return tl::make_unexpected("Path is outside the workspace: " + text);
    return paths::confine(root, inside->generic_string());
}

Result<void> write_file(const fs::path& root, const fs::path& path, const std::string& content) {
    // Follow here and Keep in delete_file: a write goes to what a final link leads to, while a
    // deletion takes the link itself.
    auto target = ide::hold_within(root, path, ide::LastLink::Follow);
    if (!target) return tl::make_unexpected(std::move(target.error().message));
    return ide::write_or_replace(target->through_folder(), content);
}

// The place of a new file, its folder's links followed and held to the
// workspace before anything is made, missing folders made.
Result<ide::HeldItem> create_folders(const fs::path& root, const fs::path& path) {
    auto place = ide::hold_within(root, path, ide::LastLink::Follow, ide::MissingFolders::Make);
    if (place) return std::move(*place);
    // The flag tells whether making a folder or reaching the file's place failed, and picks the
    // log prefix. The caller gets the bare message, without the prefix.
    log_line((place.error().making_folder ? "⚠️ Failed to create directory structure: " : "⚠️ Failed to create file: ") +
             place.error().message);
    return tl::make_unexpected(std::move(place.error().message));
}

// Differs from write_file in making missing folders first. A file already at the path is replaced,
// so code that must not overwrite goes through create_new_file.
Result<void> create_file(const fs::path& root, const fs::path& path, const std::string& content) {
    auto place = create_folders(root, path);
    if (!place) return tl::make_unexpected(std::move(place.error()));
    return ide::write_or_replace(place->through_folder(), content);
}

// Success or failure is the whole result: the bytes are read, checked and dropped. A file that can
// be read but is not valid UTF-8 counts as a failure.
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
    // Looked up by bare name in the held folder, without following a link. A link to a folder is
    // therefore judged as a link, passes the folder test below and is itself removed, while a real
    // folder is refused.
    if (::fstatat(item->folder(), item->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return tl::make_unexpected(std::string("No such file"));
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(std::string("Is a directory"));
    if (::unlinkat(item->folder(), item->name().c_str(), 0) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

// The file an action names: the path resolved before any disk access.
struct Target {
    ide::WorkspaceFileSystem workspace;
    fs::path path;
    std::string relative;  // below the root, for the editor's tabs
};

Result<Target> target_of(const std::string& path_text) {
    auto ws = ide::WorkspaceFileSystem::create();
    if (!ws) return tl::make_unexpected(std::move(ws.error()));
    auto path = resolve(ws->root(), path_text);
    if (!path) return tl::make_unexpected(std::move(path.error()));
    // Worked out before the return statement, which moves both the workspace and the path away.
    std::string relative = path->lexically_relative(ws->root()).generic_string();
    return Target{std::move(*ws), std::move(*path), std::move(relative)};
}

// A write of `content` under the file's lock in the editor.
template <class Write>
async::Task<Result<void>> write_action(const std::string& path_text, const std::string& content, TurnTabs& tabs,
                                       Write write) {
    auto target = target_of(path_text);
    if (!target) co_return tl::make_unexpected(std::move(target.error()));
    // A copy in the coroutine's frame. The callback below holds references to it, to the target
    // and to the arguments, so they must all outlive the awaited call; the callers keep theirs
    // alive by awaiting this task at once.
    const fs::path root = target->workspace.root();
    std::function<Result<bool>()> work = [&write, &root, &path = target->path, &content]() -> Result<bool> {
        auto done = write(root, path, content);
        if (!done) return tl::make_unexpected(std::move(done.error()));
        // True says the file was written. This callback never answers false, which in
        // create_new_file's callback means that the name was taken.
        return true;
    };
    auto written = co_await ide::write_file_for_tabs(tabs.editor, tabs.sink, target->workspace, target->relative,
                                                     content, std::move(work));
    if (!written) co_return tl::make_unexpected(std::move(written.error()));
    co_return Result<void>{};
}

}  // namespace

async::Task<tl::expected<std::string, NewFileFailure>> create_new_file(AIAction::CreateFile file, TurnTabs tabs) {
    auto target = target_of(file.path);
    // No resolved path exists yet, so the failure carries the text as it was given; the later
    // failures carry the resolved path.
    if (!target) co_return tl::make_unexpected(NewFileFailure{file.path, std::move(target.error())});
    const fs::path root = target->workspace.root();
    // Shared: a result of blocking work is made empty first, and a held folder cannot be.
    auto place = co_await async::run_blocking([&root, &path = target->path]() -> Result<std::shared_ptr<ide::HeldItem>> {
        auto held = create_folders(root, path);
        if (!held) return tl::make_unexpected(std::move(held.error()));
        return std::make_shared<ide::HeldItem>(std::move(*held));
    });
    if (!place) co_return tl::make_unexpected(NewFileFailure{paths::path_to_string(target->path), std::move(place.error())});
    // The shared pointer stays in this frame until the end, so the same folder is held for the
    // whole search and every name tried lands in it.
    const ide::HeldItem& held = **place;
    // Folder and name come from the held item and not from the path asked for, since links may
    // have been followed on the way. The editor's tabs and the answer then name the place really
    // written.
    const fs::path folder = held.relative().parent_path();
    const fs::path name(held.name());
    // Only the last extension is split off: "ma.v1.pine" gives "ma.v1" and ".pine", so its second
    // name is "ma.v1_2.pine". A bare ".tdsl" counts as all stem and becomes ".tdsl_2".
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    std::string candidate = held.name();
    // Each name under its own lock: a tab of a file that went away keeps its
    // text when the new code lands under its name.
    for (unsigned n = 2;; ++n) {
        // Built anew for each round because it is moved into the call. It refers to the candidate,
        // which changes only after the await below has finished.
        std::function<Result<bool>()> work = [&held, &candidate, &content = file.content] {
            return ide::write_if_absent(held.through_folder(candidate), content);
        };
        auto written = co_await ide::write_file_for_tabs(tabs.editor, tabs.sink, target->workspace,
                                                         (folder / candidate).generic_string(), file.content,
                                                         std::move(work));
        const fs::path made = root / folder / candidate;
        if (!written) {
            // Only "exists" moves on to the next name: any other error (a name
            // too long, a file where a folder should be) would fail for every name.
            log_line("⚠️ Failed to create file: " + written.error());
            co_return tl::make_unexpected(NewFileFailure{paths::path_to_string(made), std::move(written.error())});
        }
        // Three outcomes: an error has returned above, true ends the search, and false means the
        // name is taken and the loop goes on.
        if (*written) co_return paths::path_to_string(made);
        // Built from the first stem and not from the last candidate, so the names run ma.pine,
        // ma_2.pine, ma_3.pine and never ma_2_3.pine.
        candidate = stem + "_" + std::to_string(n) + extension;
    }
}

// The action is taken by value, so the pointers that get_if gives into it stay good across the
// awaits, whatever the caller does with its own copy.
async::Task<Result<void>> execute_action(AIAction action, TurnTabs tabs) {
    using A = AIAction;
    if (auto* a = std::get_if<A::CreateFile>(&action.value)) co_return co_await write_action(a->path, a->content, tabs, create_file);
    if (auto* a = std::get_if<A::EditFile>(&action.value)) co_return co_await write_action(a->path, a->content, tabs, write_file);
    if (auto* a = std::get_if<A::ReadFile>(&action.value)) {
        auto target = target_of(a->path);
        if (!target) co_return tl::make_unexpected(std::move(target.error()));
        co_return co_await async::run_blocking([&path = target->path] { return read_file(path); });
    }
    if (auto* a = std::get_if<A::DeleteFile>(&action.value)) {
        auto target = target_of(a->path);
        if (!target) co_return tl::make_unexpected(std::move(target.error()));
        const fs::path root = target->workspace.root();
        std::function<Result<void>()> work = [&root, &path = target->path] { return delete_file(root, path); };
        co_return co_await ide::remove_file_for_tabs(tabs.editor, target->workspace, target->relative, std::move(work));
    }
    // The plain lambdas are preferred over the generic one, which takes whatever is left. A new
    // kind of action without its own branch would land there, do nothing and count as done.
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
    // The verbs are literals and the path is a copy, so the pair does not depend on the action
    // that is about to be replaced.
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

async::Task<void> carry_out_actions(std::vector<AIAction>& actions, bool new_files, TurnTabs tabs) {
    // The references into the vector are kept across awaits, so the caller must not add, remove or
    // move elements until this task has ended.
    for (AIAction& action : actions) {
        auto* file = std::get_if<AIAction::CreateFile>(&action.value);
        if (file && new_files) {
            auto written = co_await create_new_file(*file, tabs);
            if (written) {
                // The entry stays a CreateFile but now names the file really made, for example
                // ma_2.pine when ma.pine was taken.
                file->path = std::move(*written);
                continue;
            }
            log_line("❌ Action failed");
            action = could_not("create", written.error().path, written.error().reason);
            continue;
        }
        // execute_action works on a copy, so after a failure the entry still holds the path that
        // file_work reads. An entry without file work would be left as it is.
        if (auto done = co_await execute_action(action, tabs); !done) {
            log_line("❌ Action failed");
            if (auto work = file_work(action)) action = could_not(work->first, work->second, done.error());
        }
    }
}

}  // namespace quintavo::ai
