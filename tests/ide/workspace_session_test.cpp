// Workspace files over time: seeded random creates, writes, folders,
// renames, deletes and swaps of a folder for a link leading out of the
// workspace, through the real commands, against a small model of the tree.
// After every step the tree on disk is the model's and the folder outside is
// untouched. Seeds and lengths: support/session_seeds.h.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "ide_harness.h"
#include "support/session_seeds.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;
using testing::Outcome;

// Only a File carries content; folders and links keep the empty string. Because both sides of a
// comparison are built that way, the defaulted equality is enough to compare whole trees with one
// ==.
struct Node {
    enum Kind { File, Folder, OutLink } kind = File;
    std::string content;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;  // relative path -> node

// A top-level name has no parent and gives the empty string, which is what ends the upward walk in
// make_folders_to.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Strictly below: a folder is not under itself. The slash check stops a sibling with the same
// beginning from matching, so "a/x.md" is under "a" but "ab" is not.
bool is_under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// What lies on the way to `path` (its folders, not `path` itself).
enum class Way { Clear, Missing, ThroughFile, ThroughLink };
// Looks up each leading part of the path in turn: for "a/n/x.md" it tries "a", then "a/n". The
// last name is left to the callers, since each command has its own rule for what may stand there.
Way way_to(const Tree& tree, const std::string& path) {
    Way way = Way::Clear;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto node = tree.find(path.substr(0, slash));
        if (node == tree.end()) {
            way = Way::Missing;  // a link further down cannot be there
            break;
        }
        // The first obstacle from the top decides. The link counts as one although it points at a
        // real folder, because the commands must not go through it.
        if (node->second.kind == Node::OutLink) return Way::ThroughLink;
        if (node->second.kind == Node::File) return Way::ThroughFile;
    }
    return way;
}

// Moves `from` and everything under it to `to` (swapping with what is
// there when `swap`).
void move_subtree(Tree& tree, const std::string& from, const std::string& to, bool swap) {
    // Entries leave the tree while it is being walked and are collected here under their new
    // names. Inserting them at once could overwrite entries not yet visited or make the loop meet
    // them again.
    Tree moved, other;
    for (auto it = tree.begin(); it != tree.end();) {
        if (it->first == from || is_under(it->first, from)) {
            // Only the leading part changes: moving "a" to "b/out" turns "a/x.md" into
            // "b/out/x.md", and "a" itself, with an empty rest, into "b/out".
            moved[to + it->first.substr(from.size())] = it->second;
            it = tree.erase(it);
        } else if (swap && (it->first == to || is_under(it->first, to))) {
            other[from + it->first.substr(to.size())] = it->second;
            it = tree.erase(it);
        } else {
            ++it;
        }
    }
    // merge does not replace a key that is already there, so the target has to be free by now.
    // rename checks that beforehand; for a swap the loop has taken both sides out.
    tree.merge(moved);
    tree.merge(other);
}

void remove_subtree(Tree& tree, const std::string& path) {
    std::erase_if(tree, [&](const auto& e) { return e.first == path || is_under(e.first, path); });
}

Tree tree_on_disk(const fs::path& root, const fs::path& outside) {
    Tree tree;
    // The iterator does not descend into linked folders by default, so a link shows up as one
    // entry and the contents of the outside folder never mix into this tree.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        // This has to be asked before is_directory, which follows links and would report the link
        // to the outside folder as a plain folder.
        if (it->is_symlink()) {
            // A link with another target is recorded as a file with content "?link". The model's
            // contents start with "c" or "u", so such a link always makes the comparison fail.
            tree[relative] = fs::read_symlink(it->path()) == outside ? Node{Node::OutLink, ""} : Node{Node::File, "?link"};
        } else if (it->is_directory()) {
            tree[relative] = Node{Node::Folder, ""};
        } else {
            tree[relative] = Node{Node::File, read_file(it->path())};
        }
    }
    return tree;
}

std::string describe(const Tree& tree) {
    std::string out;
    for (const auto& [path, node] : tree)
        out += path + (node.kind == Node::Folder ? "/" : node.kind == Node::OutLink ? " -> out" : " = " + node.content) + "\n";
    return out;
}

// Each command step works in the same order: predict the outcome from the model, call the command,
// change the model only if success was predicted, then compare. An empty string means the step
// agreed with the model; other text describes the fault.
class Session {
public:
    Session(unsigned seed, IdeHarness& h, const fs::path& root, const fs::path& outside)
        : random_(seed), h_(h), root_(root), outside_(outside) {
        // The start state is made directly on disk and entered in the model by hand, so the two
        // must be kept alike. Creating "a" also creates the workspace root.
        fs::create_directories(root / "a");
        fs::create_directories(root / "b");
        fs::create_directory_symlink(outside, root / "b/out");
        model_ = {{"a", {Node::Folder, ""}}, {"b", {Node::Folder, ""}}, {"b/out", {Node::OutLink, ""}}};
    }

    // One random step; the description of the step and whether its answer
    // was the model's.
    std::string step() {
        // Drawn for all steps, although swap makes no use of it. Changing the number or order of
        // draws changes what a given seed replays.
        const std::string path = random_path();
        // 5 and 6 both land in the default, so two steps in seven on average are swaps.
        switch (pick(7)) {
            case 0: return create_file(path);
            case 1: return update_file(path);
            case 2: return create_folder(path);
            case 3: return rename(path);
            case 4: return remove(path);
            default: return swap();
        }
    }

    const Tree& model() const { return model_; }

private:
    // Both ends of the distribution are inclusive, hence n - 1. With n of 0 that would wrap to a
    // huge range, so callers must not pass an empty list's size.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // Few names and at most two folders give 5 + 20 + 80 = 105 possible paths, so steps keep
    // meeting earlier results. "a", "out" and "n" are in both lists: the same path can be a file
    // at one time and a folder on the way at another, and "b/out/x.md" leads through the link.
    std::string random_path() {
        static const std::vector<std::string> folders = {"a", "b", "out", "n"};
        static const std::vector<std::string> lasts = {"x.md", "y.md", "a", "out", "n"};
        std::string path;
        const std::size_t depth = pick(3);
        for (std::size_t i = 0; i < depth; ++i) path += folders[pick(folders.size())] + "/";
        return path + lasts[pick(lasts.size())];
    }

    // Checks the command's answer against the model's expectation.
    std::string expect(const std::string& what, const Outcome& r, bool ok) {
        // An answer need not be a string, and get would throw on one that is not. The text serves
        // only the message; the comparison below looks at success alone.
        const std::string text = r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
        if (r.ok != ok) return what + ": answered " + (r.ok ? "true" : text) + ", the model expected " + (ok ? "success" : "a refusal");
        return {};
    }

    // Says whether a file may be written at the path. Missing folders are acceptable only to a
    // command that makes them, and a folder or link at the path itself is refused; an existing
    // file is simply replaced.
    bool writable(const std::string& path, bool make_folders) const {
        const Way way = way_to(model_, path);
        if (way == Way::ThroughLink || way == Way::ThroughFile) return false;
        if (way == Way::Missing && !make_folders) return false;
        const auto node = model_.find(path);
        return node == model_.end() || node->second.kind == Node::File;
    }

    void make_folders_to(const std::string& path) {
        // Goes from the nearest folder upwards: "a/n/x.md" adds "a/n", then "a". try_emplace
        // leaves entries that exist alone.
        for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) model_.try_emplace(p, Node{Node::Folder, ""});
    }

    std::string create_file(const std::string& path) {
        const std::string content = "c" + std::to_string(pick(1000));
        const bool ok = writable(path, true);
        auto r = h_.call("fs_create_file", {{"relativePath", path}, {"content", content}});
        if (ok) {
            make_folders_to(path);
            model_[path] = Node{Node::File, content};
        }
        return expect("create " + path, r, ok);
    }

    std::string update_file(const std::string& path) {
        const std::string content = "u" + std::to_string(pick(1000));
        // Unlike creating, updating does not make folders, so a missing one on the way is a
        // refusal; a missing file in an existing folder is still written.
        const bool ok = writable(path, false);
        auto r = h_.call("fs_update_file", {{"relativePath", path}, {"content", content}});
        if (ok) model_[path] = Node{Node::File, content};
        return expect("update " + path, r, ok);
    }

    std::string create_folder(const std::string& path) {
        const Way way = way_to(model_, path);
        const auto node = model_.find(path);
        // Asking for a folder that exists succeeds and changes nothing. Missing folders on the way
        // are made too, so only a file or link on the way, or at the path itself, refuses.
        const bool ok = way != Way::ThroughLink && way != Way::ThroughFile &&
                        (node == model_.end() || node->second.kind == Node::Folder);
        auto r = h_.call("fs_create_folder", {{"relativePath", path}});
        if (ok) {
            make_folders_to(path);
            model_[path] = Node{Node::Folder, ""};
        }
        return expect("folder " + path, r, ok);
    }

    std::string rename(const std::string& path) {
        static const std::vector<std::string> names = {"x.md", "y.md", "a", "n", "out"};
        const std::string name = names[pick(names.size())];
        const std::string parent = parent_of(path);
        const std::string target = parent.empty() ? name : parent + "/" + name;
        // The target must be free, so renaming an item to the name it already has also counts as a
        // refusal. The item may be the link itself, which moves without its target being touched.
        const bool ok = way_to(model_, path) == Way::Clear && model_.contains(path) && !model_.contains(target);
        auto r = h_.call("fs_rename_item", {{"relativePath", path}, {"newName", name}});
        if (ok) move_subtree(model_, path, target, false);
        return expect("rename " + path + " to " + name, r, ok);
    }

    std::string remove(const std::string& path) {
        const bool ok = way_to(model_, path) == Way::Clear && model_.contains(path);
        // Both ways of deleting take the item out of the workspace, so one expectation serves for
        // either. Deleting the link must leave the outside folder alone, which the test checks
        // after the step.
        auto r = h_.call(pick(2) ? "fs_delete_item" : "fs_delete_item_to_recycle_bin", {{"relativePath", path}});
        if (ok) remove_subtree(model_, path);
        return expect("delete " + path, r, ok);
    }

    // A folder and the link change places, as another program could do
    // between two commands.
    std::string swap() {
        std::vector<std::string> folders, links;
        for (const auto& [path, node] : model_) {
            if (node.kind == Node::Folder) folders.push_back(path);
            if (node.kind == Node::OutLink) links.push_back(path);
        }
        // Renames and deletes can use up the folders or the link. The step then does nothing, and
        // pick is never given a size of 0.
        if (folders.empty() || links.empty()) return {};
        const std::string folder = folders[pick(folders.size())], link = links[pick(links.size())];
        // The system cannot exchange a folder with something inside it, so "b" and "b/out" are not
        // swapped.
        if (is_under(link, folder)) return {};
        // Exchanges the two names in one action; both must exist. This bypasses the commands on
        // purpose, so a failure here is reported as a fault of the step.
        if (::renameat2(AT_FDCWD, (root_ / folder).c_str(), AT_FDCWD, (root_ / link).c_str(), RENAME_EXCHANGE) != 0)
            return "swap " + folder + " with " + link + " failed: " + std::strerror(errno);
        move_subtree(model_, folder, link, true);
        return {};
    }

    std::mt19937 random_;
    IdeHarness& h_;
    fs::path root_, outside_;
    Tree model_;
};

TEST(WorkspaceSession, TheTreeFollowsTheModelAndNothingOutsideIsTouched) {
    for (const auto& run : quintavo::testing::session_runs(3, 60)) {
        SCOPED_TRACE(run.replay);
        const auto seed = static_cast<unsigned>(run.seed);
        const auto steps = run.steps;
        // A new home for each run keeps one seed's files from reaching the next.
        TempHome home;
        IdeHarness h;
        const fs::path root = home.documents() / "Quintavo" / "trading";
        const fs::path outside = home.root() / "outside";
        write_file(outside / "keep.md", "outside");
        Session session(seed, h, root, outside);
        for (std::size_t i = 0; i < steps; ++i) {
            const std::string fault = session.step();
            // The assertions end the test at the first fault, since after a disagreement later
            // steps would be judged against a model that no longer matches the disk.
            ASSERT_EQ(fault, "") << "seed " << seed << " step " << i;
            const Tree disk = tree_on_disk(root, outside);
            ASSERT_EQ(disk, session.model()) << "seed " << seed << " step " << i << "\non disk:\n"
                                             << describe(disk) << "model:\n" << describe(session.model());
            // The whole outside folder is compared, so an added file, a lost one and changed
            // content all fail.
            ASSERT_EQ(tree_on_disk(outside, outside), (Tree{{"keep.md", {Node::File, "outside"}}}))
                << "seed " << seed << " step " << i;
        }
    }
}

}  // namespace
}  // namespace quintavo::ide
