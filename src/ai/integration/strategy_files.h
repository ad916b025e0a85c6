#pragma once
// Code in a model's strategy reply becomes files in the workspace: each
// fenced block under the name the prose before it gives (the first block,
// when none, under a name made from the reply's indicator words or the
// time), or the lines that start with "strategy" or "indicator" when there
// is no block; the folder comes from the name's category (strategies,
// indicators or bots). After the last block only a line that asks to save
// or create a file names it, and only when nothing before it did: a file
// merely mentioned there names nothing. The path is the name as given: the
// chat turn writes it with create_new_file, which never replaces a file.

#include <string>
#include <string_view>
#include <vector>

#include "ai/core/records.h"
#include "core/async/task.h"

namespace quintavo::ai {

// One action per block saved, in the reply's order: a CreateFile whose path
// is absolute inside the workspace root (relative when no root can be
// found), or, for a name outside its category folder, a ShowMessage saying
// that block was not saved. Never fails; a reply without code logs three
// lines and gives nothing.
[[nodiscard]] async::Task<std::vector<AIAction>> extract_filename_and_content(std::string reply);

// category + "_" + the indicator words of `text` joined by "_" (or the UTC
// time as %Y%m%d_%H%M%S when there are none) + "." + extension.
[[nodiscard]] std::string suggest_file_name(std::string_view category, std::string_view extension,
                                            std::string_view text);

}  // namespace quintavo::ai
