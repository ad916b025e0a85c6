// The editor over time: seeded random batches of commands sent as the page
// sends them, without waiting for the answers before them (opens, edits,
// saves, closes, save-all, renames and deletes), writes by the workspace and
// by another program to open files, one file open twice through a link, the
// assistant's chat turns whose code lands under the name of an open file, and
// auto-saves a few milliseconds after every change, so that they are due at
// every moment. A small model of what the user typed says, after every batch,
// what each tab holds and what the disk may hold; when the auto-saves have
// settled, exactly what the disk holds and which tabs are dirty. Seeds and
// lengths: support/session_seeds.h.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "ai/integration/commands.h"
#include "ai/integration/orchestrator.h"
#include "ai/providers/loopback_providers.h"
#include "command/dispatcher.h"
#include "ide/workspace_tabs.h"
#include "ide_harness.h"
#include "support/eventually.h"
#include "support/https_peer.h"
#include "support/session_seeds.h"
#include "support/temp_home.h"

namespace quintavo::ide::editor_session_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quintavo::testing::eventually;
using quintavo::testing::HttpTestServer;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;
using testing::Outcome;
using testing::PendingAnswer;

// The link "s/l.md" names "s/a.md", which is never renamed or deleted.
const std::vector<std::string> kTabPaths = {"s/a.md", "s/l.md", "s/b.tdsl", "s/b2.tdsl", "s/c.md", "s/c2.md"};
const std::vector<std::string> kFiles = {"s/a.md", "s/b.tdsl", "s/b2.tdsl", "s/c.md", "s/c2.md"};
// Renames and deletes move these between their two names.
const std::vector<std::pair<std::string, std::string>> kMovable = {{"s/b.tdsl", "s/b2.tdsl"}, {"s/c.md", "s/c2.md"}};

// The file the assistant's replies name; its tab is opened, typed in, saved
// and deleted by the chat turns' own batches.
const std::string kChatFile = "strategies/p.pine";

std::string file_of(const std::string& tab) { return tab == "s/l.md" ? "s/a.md" : tab; }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct TabModel {
    std::string text;
    // Maybe: clean, unless an auto-save of another tab of its file, typed
    // in since, has already written.
    enum Dirty { Clean, Dirty, Maybe } dirty = Clean;
    bool held = false;  // its file changed or went away under unsaved text
};

struct FileModel {
    bool exists = false;
    std::string written;              // the last write the model is sure of
    std::set<std::string> typed;      // texts typed since, which an auto-save may have written
    std::map<std::string, std::string> pending;  // tab -> its auto-save still to come
    std::optional<std::pair<std::string, std::string>> last;  // the newest typed (tab, text)
};

class EditorModel {
public:
    std::map<std::string, TabModel> tabs;
    std::map<std::string, FileModel> files;

    std::vector<std::string> tabs_of(const std::string& file) const {
        std::vector<std::string> out;
        for (const auto& [path, tab] : tabs)
            if (file_of(path) == file) out.push_back(path);
        return out;
    }

    // `text` is now on disk for certain, written from `by` (none: by the
    // workspace or another program); no pending auto-save writes after it.
    void written(const std::string& file, const std::string& text, const std::optional<std::string>& by) {
        FileModel& f = files[file];
        f.exists = true;
        f.written = text;
        f.typed.clear();
        f.pending.clear();
        f.last.reset();
        for (const auto& path : tabs_of(file)) {
            TabModel& tab = tabs[path];
            if (by && path == *by) {
                tab.dirty = TabModel::Clean;
                tab.held = false;
            } else if (tab.text != text) {
                tab.dirty = TabModel::Dirty;
            }
        }
    }

    void typed(const std::string& path, const std::string& text) {
        TabModel& tab = tabs[path];
        tab.text = text;
        tab.dirty = TabModel::Dirty;
        if (tab.held) return;
        FileModel& f = files[file_of(path)];
        f.typed.insert(text);
        f.pending[path] = text;
        f.last = {path, text};
        for (const auto& other : tabs_of(file_of(path)))
            if (other != path && tabs[other].dirty == TabModel::Clean) tabs[other].dirty = TabModel::Maybe;
    }

    bool may_hold(const std::string& file, const std::string& text) const {
        const FileModel& f = files.at(file);
        return f.exists && (text == f.written || f.typed.contains(text));
    }
};

class Session {
public:
    // The chat turns draw from a stream of their own, so a seed gives the
    // page's batches it gave before they came.
    Session(std::uint64_t seed, IdeHarness& h, const fs::path& root, HttpTestServer& assistant)
        : random_(seed), chat_random_(seed ^ 0x9e3779b97f4a7c15ULL), h_(h), root_(root), assistant_(assistant) {
        fs::create_directories(root / "s");
        write_file(root / kChatFile, "first " + kChatFile);
        model_.files[kChatFile] = FileModel{true, "first " + kChatFile};
        for (const auto& file : {"s/a.md", "s/b.tdsl", "s/c.md"}) {
            write_file(root / file, std::string("first ") + file);
            model_.files[file] = FileModel{true, std::string("first ") + file};
        }
        for (const auto& file : {"s/b2.tdsl", "s/c2.md"}) model_.files[file] = FileModel{};
        fs::create_symlink("a.md", root / "s/l.md");
    }

    // One batch; an empty text when everything was as the model says.
    std::string step() {
        if (chat_pick(32) == 0)
            if (auto fault = chat_turn(); !fault.empty()) return fault;
        const std::size_t kind = pick(20);
        if (kind == 0) return note("settle"), settle();
        if (kind == 1) return outside_change();
        if (kind == 2) return workspace_write();
        return batch();
    }

    // The batches before a fault, newest last.
    std::string history() {
        std::string out;
        for (const auto& line : history_) out += line + "\n";
        const auto lines = h_.lines();
        out += "the editor's last lines:\n";
        for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }

    std::string check_tabs() {
        auto open = h_.call("ide_get_open_files");
        if (!open.ok) return "ide_get_open_files failed: " + open.value.dump();
        std::map<std::string, std::string> seen;
        for (const auto& file : open.value) seen[file["path"]] = file["content"];
        std::map<std::string, std::string> expected;
        for (const auto& [path, tab] : model_.tabs) expected[path] = tab.text;
        if (seen != expected) return "tabs are " + Json(seen).dump() + ", the model's " + Json(expected).dump();
        return {};
    }

    std::string check_disk() {
        for (const auto& file : checked_files()) {
            const FileModel& f = model_.files[file];
            const bool exists = fs::exists(root_ / file);
            if (exists != f.exists) return file + (exists ? " exists, the model has none" : " is missing");
            if (!exists) continue;
            const std::string text = quintavo::testing::read_file(root_ / file);
            if (!model_.may_hold(file, text)) return file + " holds \"" + text + "\", written or typed there never";
        }
        if (!fs::is_symlink(root_ / "s/l.md")) return "the link s/l.md is gone";
        for (const auto& [path, code] : chat_copies_)
            if (!fs::exists(path) || quintavo::testing::read_file(path) != code) return path + " lost the code written there";
        return {};
    }

    // Waits for every auto-save; then the disk and the dirty flags are exact.
    std::string settle() {
        if (!h_.editor().wait_for_auto_saves(10s)) return "the auto-saves did not settle";
        for (const auto& file : checked_files()) {
            FileModel& f = model_.files[file];
            if (!f.exists || f.typed.empty()) continue;
            const std::string text = quintavo::testing::read_file(root_ / file);
            if (!model_.may_hold(file, text)) return file + " holds \"" + text + "\" after settling";
            // The newest typing, its tab still open and its auto-save due, is what is on disk.
            if (f.last && f.pending.contains(f.last->first) && f.pending.at(f.last->first) == f.last->second &&
                text != f.last->second)
                return file + " holds \"" + text + "\", not the newest typing \"" + f.last->second + "\"";
            f.written = text;
            f.typed.clear();
            f.pending.clear();
            f.last.reset();
            for (const auto& path : model_.tabs_of(file)) {
                TabModel& tab = model_.tabs[path];
                // Texts are never typed twice: the disk holds a Maybe tab's text
                // only when nothing has been written since it was clean.
                if (tab.dirty == TabModel::Maybe) tab.dirty = text == tab.text ? TabModel::Clean : TabModel::Dirty;
                if (tab.dirty == TabModel::Clean && tab.text != text) return path + " is clean in the model but differs";
            }
        }
        auto dirty = h_.call("ide_get_dirty_files");
        std::set<std::string> seen, expected;
        for (const auto& path : dirty.value) seen.insert(path.get<std::string>());
        for (const auto& [path, tab] : model_.tabs)
            if (tab.dirty == TabModel::Dirty) expected.insert(path);
        if (seen != expected) return "dirty tabs are " + Json(seen).dump() + ", the model's " + Json(expected).dump() + describe();
        return {};
    }

    // The model, for a fault's report.
    std::string describe() const {
        std::string out = "\nmodel tabs:";
        for (const auto& [path, tab] : model_.tabs)
            out += " " + path + "=" + tab.text + (tab.dirty == TabModel::Dirty ? " dirty" : tab.dirty == TabModel::Maybe ? " maybe" : "") +
                   (tab.held ? " held" : "") + ";";
        out += "\nmodel files:";
        for (const auto& [path, f] : model_.files)
            if (f.exists) out += " " + path + " written " + f.written + ";";
        return out;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    std::size_t chat_pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(chat_random_);
    }
    static std::vector<std::string> checked_files() {
        std::vector<std::string> files = kFiles;
        files.push_back(kChatFile);
        return files;
    }
    void note(std::string line) {
        history_.push_back(std::move(line));
        if (history_.size() > 12) history_.erase(history_.begin());
    }
    std::string text() { return "t" + std::to_string(++counter_); }

    struct Sent {
        std::string what;
        std::function<std::string(const Outcome&)> check;  // applies the command to the model
        std::shared_ptr<PendingAnswer> answer;
    };

    // A few commands sent back to back, checked in arrival order.
    std::string batch() {
        std::vector<Sent> sent;
        const std::size_t n = 1 + pick(6);
        for (std::size_t i = 0; i < n; ++i) sent.push_back(one());
        std::string line = "batch:";
        for (const auto& s : sent) line += " [" + s.what + "]";
        note(std::move(line));
        return answered(sent);
    }

    // The answers of a batch, applied to the model in arrival order.
    std::string answered(std::vector<Sent>& sent) {
        for (auto& s : sent) {
            const Outcome r = s.answer->wait();
            if (auto fault = s.check(r); !fault.empty()) return s.what + ": " + fault;
        }
        return {};
    }

    Sent one() {
        const std::string tab = kTabPaths[pick(kTabPaths.size())];
        switch (pick(9)) {
            case 0: return open(tab);
            case 1:
            case 2:
            case 3: return edit(tab);
            case 4: return save(tab);
            case 5: return close(tab);
            case 6: return save_all();
            case 7: return rename();
            default: return remove();
        }
    }

    Sent open(const std::string& tab) {
        auto answer = h_.send("ide_open_file", {{"relativePath", tab}});
        return {"open " + tab, [this, tab](const Outcome& r) -> std::string {
                    const std::string file = file_of(tab);
                    if (model_.tabs.contains(tab)) {
                        if (!r.ok || r.value["content"] != model_.tabs[tab].text) return "answered " + r.value.dump();
                        return {};
                    }
                    if (!model_.files[file].exists) return r.ok ? "opened a missing file" : "";
                    if (!r.ok) return "failed: " + r.value.dump();
                    const std::string content = r.value["content"];
                    if (!model_.may_hold(file, content)) return "read \"" + content + "\"";
                    TabModel opened{content, TabModel::Clean, false};
                    for (const auto& [other, typed] : model_.files[file].pending)
                        if (typed != content) opened.dirty = TabModel::Maybe;
                    model_.tabs[tab] = opened;
                    return {};
                },
                answer};
    }

    Sent edit(const std::string& tab) {
        const std::string t = text();
        auto answer = h_.send("ide_update_content", {{"path", tab}, {"content", t}});
        return {"edit " + tab + " to " + t, [this, tab, t](const Outcome& r) -> std::string {
                    if (!model_.tabs.contains(tab)) return r.ok ? "changed a tab that is not open" : "";
                    if (r.value != true) return "answered " + r.value.dump();
                    model_.typed(tab, t);
                    return {};
                },
                answer};
    }

    Sent save(const std::string& tab) {
        auto answer = h_.send("ide_save_file", {{"path", tab}});
        return {"save " + tab, [this, tab](const Outcome& r) -> std::string {
                    if (!model_.tabs.contains(tab)) return r.ok ? "saved a tab that is not open" : "";
                    if (!r.ok) return "failed: " + r.value.dump();
                    const auto dirty = model_.tabs[tab].dirty;
                    if ((dirty == TabModel::Clean && r.value != false) || (dirty == TabModel::Dirty && r.value != true))
                        return "answered " + r.value.dump();
                    if (r.value == true) model_.written(file_of(tab), model_.tabs[tab].text, tab);
                    return {};
                },
                answer};
    }

    Sent close(const std::string& tab) {
        auto answer = h_.send("ide_close_file", {{"path", tab}});
        return {"close " + tab, [this, tab](const Outcome& r) -> std::string {
                    if (r.value != model_.tabs.contains(tab)) return "answered " + r.value.dump();
                    model_.tabs.erase(tab);
                    model_.files[file_of(tab)].pending.erase(tab);
                    return {};
                },
                answer};
    }

    Sent save_all() {
        auto answer = h_.send("ide_save_all");
        return {"save all", [this](const Outcome& r) -> std::string {
                    if (!r.ok) return "failed: " + r.value.dump();
                    std::set<std::string> saved;
                    for (const auto& path : r.value) saved.insert(path.get<std::string>());
                    for (const auto& [path, tab] : model_.tabs) {
                        if (tab.dirty == TabModel::Dirty && !saved.contains(path)) return "left out " + path;
                        if (tab.dirty == TabModel::Clean && saved.contains(path)) return "wrote the clean " + path;
                    }
                    // Applied in the order they were written.
                    for (const auto& path : r.value) {
                        const std::string p = path.get<std::string>();
                        if (!model_.tabs.contains(p)) return "saved " + p + ", which is not open";
                        model_.written(file_of(p), model_.tabs[p].text, p);
                    }
                    return {};
                },
                answer};
    }

    Sent rename() {
        auto [from, to] = kMovable[pick(kMovable.size())];
        if (pick(2)) std::swap(from, to);
        auto answer = h_.send("fs_rename_item", {{"relativePath", from}, {"newName", name_of(to)}});
        return {"rename " + from + " to " + name_of(to), [this, from, to](const Outcome& r) -> std::string {
                    const bool ok = model_.files[from].exists && !model_.files[to].exists && !model_.tabs.contains(to);
                    if (r.ok != ok) return "answered " + r.value.dump();
                    if (!ok) return {};
                    model_.files[to] = model_.files[from];
                    model_.files[from] = FileModel{};
                    FileModel& moved = model_.files[to];
                    if (model_.tabs.contains(from)) {
                        model_.tabs[to] = model_.tabs[from];
                        model_.tabs.erase(from);
                    }
                    if (auto it = moved.pending.find(from); it != moved.pending.end()) {
                        moved.pending[to] = it->second;
                        moved.pending.erase(it);
                    }
                    if (moved.last && moved.last->first == from) moved.last->first = to;
                    return {};
                },
                answer};
    }

    Sent remove() {
        const auto& pair = kMovable[pick(kMovable.size())];
        const std::string file = pick(2) ? pair.first : pair.second;
        return remove(file, pick(2) ? "fs_delete_item" : "fs_delete_item_to_recycle_bin");
    }

    Sent remove(const std::string& file, const char* command) {
        auto answer = h_.send(command, {{"relativePath", file}});
        return {"delete " + file, [this, file](const Outcome& r) -> std::string {
                    const bool ok = model_.files[file].exists;
                    if (r.ok != ok) return "answered " + r.value.dump();
                    if (!ok) return {};
                    model_.files[file] = FileModel{};
                    for (const auto& path : model_.tabs_of(file)) {
                        model_.tabs[path].dirty = TabModel::Dirty;
                        model_.tabs[path].held = true;
                    }
                    return {};
                },
                answer};
    }

    // What a write to `file` from outside the editor's tabs does to them.
    void followed(const std::string& file, const std::string& text) {
        std::vector<std::string> held;
        for (const auto& path : model_.tabs_of(file)) {
            TabModel& tab = model_.tabs[path];
            if (tab.text == text) continue;
            if (tab.dirty == TabModel::Clean) {
                tab.text = text;
            } else {
                tab.dirty = TabModel::Dirty;
                tab.held = true;
            }
        }
        model_.written(file, text, std::nullopt);
    }

    // The page's or the assistant's write to a file, after the auto-saves
    // settled (so that no tab's dirty flag is in doubt).
    std::string workspace_write() {
        if (auto fault = settle(); !fault.empty()) return fault;
        const std::string file = kFiles[pick(kFiles.size())];
        const std::string t = text();
        const char* command = pick(2) ? "fs_update_file" : "fs_create_file";
        note(std::string(command) + " " + file + " " + t);
        const Outcome r = h_.call(command, {{"relativePath", file}, {"content", t}});
        if (!r.ok) return std::string(command) + " " + file + " failed: " + r.value.dump();
        followed(file, t);
        return {};
    }

    // A few of the page's commands on the tab of the file the assistant's
    // reply names, then the turn, their auto-saves still due: the code lands
    // in that file when it is missing, its tabs following as after a
    // workspace write, else under the first free name ("p_2.pine", ...),
    // which nothing else writes.
    std::string chat_turn() {
        std::vector<Sent> sent;
        for (std::size_t i = chat_pick(4); i > 0; --i) {
            switch (chat_pick(5)) {
                case 0: sent.push_back(open(kChatFile)); break;
                case 1:
                case 2: sent.push_back(edit(kChatFile)); break;
                case 3: sent.push_back(save(kChatFile)); break;
                default: sent.push_back(remove(kChatFile, "fs_delete_item")); break;
            }
        }
        const std::string code = "strategy(\"" + text() + "\")";
        std::string line = "chat turn, its code " + code + ", after:";
        for (const auto& s : sent) line += " [" + s.what + "]";
        note(std::move(line));
        if (auto fault = answered(sent); !fault.empty()) return fault;

        const std::string reply = "Save the file as \"p.pine\".\n```pine\n" + code + "\n```";
        assistant_.route(quintavo::testing::kGeminiTarget,
                         {200, quintavo::testing::gemini_reply(reply), "application/json"});
        const bool missing = !model_.files[kChatFile].exists;
        const Outcome r = h_.call("ai_chat", {{"message", "Please create a new strategy"}});
        if (!r.ok || !r.value["actions"][0].contains("CreateFile")) return "the chat turn answered " + r.value.dump();
        const std::string path = r.value["actions"][0]["CreateFile"]["path"];
        const std::string expected =
            (root_ / (missing ? kChatFile : "strategies/p_" + std::to_string(chat_copies_.size() + 2) + ".pine")).string();
        if (path != expected) return "the chat turn wrote " + path + ", not " + expected;
        if (missing) followed(kChatFile, code);
        else chat_copies_[path] = code;
        return {};
    }

    // Another program writes or removes a file; the watcher brings it to the
    // tabs. Waits until they show it.
    std::string outside_change() {
        if (auto fault = settle(); !fault.empty()) return fault;
        h_.clear_events();
        const bool removes = pick(3) == 0;
        const std::string file = removes ? kMovable[pick(2)].first : kFiles[pick(kFiles.size())];
        const std::string t = text();
        if (removes) {
            if (!model_.files[file].exists) return {};
            fs::remove(root_ / file);
        } else {
            // Whole, as an editor program saves: its own temporary file, then a rename.
            write_file(root_ / "s/.outside.tmp", t);
            fs::rename(root_ / "s/.outside.tmp", root_ / file);
        }
        note(std::string(removes ? "outside removes " : "outside writes ") + file + " " + t);
        std::set<std::string> told;
        for (const auto& path : model_.tabs_of(file))
            if (model_.tabs[path].dirty != TabModel::Clean || removes) told.insert(path);
        const bool shown = eventually([&] {
            std::set<std::string> seen;
            for (const auto& e : h_.events())
                if (e.name == kFileChangedOnDisk) seen.insert(e.payload["path"].get<std::string>());
            if (!std::includes(seen.begin(), seen.end(), told.begin(), told.end())) return false;
            for (const auto& path : model_.tabs_of(file)) {
                if (told.contains(path)) continue;
                auto content = h_.call("ide_get_file_content", {{"path", path}});
                if (content.value != t) return false;
            }
            return true;
        });
        if (!shown) return "the change of " + file + " by another program did not reach its tabs";
        if (removes) {
            model_.files[file] = FileModel{};
            for (const auto& path : told) {
                model_.tabs[path].dirty = TabModel::Dirty;
                model_.tabs[path].held = true;
            }
        } else {
            followed(file, t);
        }
        return {};
    }

    std::mt19937_64 random_;
    std::mt19937_64 chat_random_;
    IdeHarness& h_;
    fs::path root_;
    HttpTestServer& assistant_;
    std::map<std::string, std::string> chat_copies_;  // a file made under a free name -> its code
    EditorModel model_;
    int counter_ = 0;
    std::vector<std::string> history_;
};

TEST(EditorSession, EveryTabHoldsTheUsersTextAndTheDiskTheLastSave) {
    // The assistant's Gemini peer, on loopback.
    TempHome certificates;
    quintavo::testing::TrustedTestCa ca(certificates.root() / "certs");
    HttpTestServer gemini(ca.tls());
    quintavo::testing::EnvSetting base("QUINTAVO_GEMINI_BASE_URL");
    quintavo::testing::EnvSetting key("GEMINI_API_KEY");
    base.set(gemini.url(""));
    key.set("AIzaTestKey-0123456789");
    const auto with_assistant = [](command::AppServices& services, command::Dispatcher& d) {
        services.http = std::make_shared<connect::HttpClient>();
        services.ai_orchestrator = std::make_shared<ai::AIOrchestrator>(*services.http);
        ai::register_ai_commands(d);
    };
    for (const auto& run : quintavo::testing::session_runs(3, 40)) {
        SCOPED_TRACE(run.replay);
        TempHome home;
        IdeHarness h(3ms, with_assistant);
        const fs::path root = home.documents() / "Quintavo" / "trading";
        Session session(run.seed, h, root, gemini);
        ASSERT_EQ(h.call("ai_initialize").value, true);
        ASSERT_EQ(h.call("fs_start_watching").value, true);
        for (std::size_t i = 0; i < run.steps; ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            ASSERT_EQ(session.step(), "") << session.history();
            ASSERT_EQ(session.check_tabs(), "") << session.history();
            ASSERT_EQ(session.check_disk(), "") << session.history();
        }
        ASSERT_EQ(session.settle(), "");
        ASSERT_EQ(session.check_disk(), "");
    }
}

}  // namespace
}  // namespace quintavo::ide::editor_session_test
