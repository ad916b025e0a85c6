#pragma once
// Code in a model's strategy reply becomes a file in the workspace: the file
// name is taken from the reply (or made from its indicator words or the
// time), the code from its first fenced block (or from the lines that start
// with "strategy" or "indicator"), and the folder from the name's category
// (strategies, indicators or bots). The path is the name as given: the chat
// turn writes it with create_new_file, which never replaces a file.

#include <string>
#include <string_view>
#include <vector>

#include "ai/core/records.h"
#include "core/async/task.h"

namespace quintavo::ai {

// Nothing, or one CreateFile whose path is absolute inside the workspace
// root (relative when no root can be found). Never fails; a reply without a
// name or code logs three lines and gives nothing.
[[nodiscard]] async::Task<std::vector<AIAction>> extract_filename_and_content(std::string reply);

// category + "_" + the indicator words of `text` joined by "_" (or the UTC
// time as %Y%m%d_%H%M%S when there are none) + "." + extension.
[[nodiscard]] std::string suggest_file_name(std::string_view category, std::string_view extension,
                                            std::string_view text);

}  // namespace quintavo::ai
