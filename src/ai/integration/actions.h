#pragma once
// Carries out the actions of a chat turn's answer on the host. Only the four
// file actions touch anything: they create, overwrite, read or delete a file
// in the workspace (the code of a model's reply never overwrites one). The
// chart, back-test, order, interface and stream actions print one line each;
// ShowMessage does nothing. No order is ever placed; the only event is the
// editor's, for a tab whose file a file action changed under unsaved text.

#include <string>
#include <vector>

#include "ai/core/records.h"
#include "core/async/task.h"
#include "core/events.h"
#include "core/result.h"

namespace quintavo::ide {
class IDEManager;
}

namespace quintavo::ai {

// The editor whose open tabs show the files a turn writes, and where the page
// is told of a tab whose file changed under its unsaved text. Each write and
// removal is made under the file's write lock in the editor, so no save or
// auto-save crosses it, and its tabs follow it as they follow a workspace
// write: a clean tab takes the new text, a dirty one keeps the user's, which
// is written only when the user saves it. No editor: the files alone.
struct TurnTabs {
    ide::IDEManager* editor = nullptr;
    EventSinkPtr sink;
};

// File paths are taken relative to the workspace root; an absolute path is
// accepted only inside the root. A path that would end outside it is refused
// before any disk access. The disk work runs on the blocking pool.
[[nodiscard]] async::Task<Result<void>> execute_action(AIAction action, TurnTabs tabs = {});

// A new file that could not be made: the path tried last and why.
struct NewFileFailure {
    std::string path;
    std::string reason;
};

// New code from a model's reply: written to `file.path` (the same path rule)
// only when nothing is there, else to the first of "<stem>_2<ext>",
// "<stem>_3<ext>", ... that is free, each name created exclusively so that
// no file is ever replaced, not even one made a moment before by another
// turn or by the user. Answers the absolute path written; any error other
// than "exists" fails with the name it was met on and its text (logged).
[[nodiscard]] async::Task<tl::expected<std::string, NewFileFailure>> create_new_file(AIAction::CreateFile file,
                                                                                   TurnTabs tabs = {});

// The actions of one answer, strictly in order. A failed action prints
// "❌ Action failed" and the next one runs: no failure fails the turn, but
// a failed file action leaves the answer: in its place a ShowMessage names
// the file and the reason ("❌ Could not create file <path>: <reason>"), so
// the answer never shows as done what was not. With `new_files` (code taken
// from a model's reply) a CreateFile goes through create_new_file and its
// path becomes the one written.
[[nodiscard]] async::Task<void> carry_out_actions(std::vector<AIAction>& actions, bool new_files, TurnTabs tabs = {});

}  // namespace quintavo::ai
