#pragma once
// The workspace as a tree for the page: every entry below the root except
// hidden (".") and system ("$") names, folders first, then by name (bytewise,
// case-sensitive), ten folder levels deep. Links are never followed: a link
// to a folder is listed as a file. Names the page cannot address (see
// unaddressable) are left out with one log line each.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/json_codec.h"
#include "ide/workspace_file_system.h"

namespace quintavo::ide {

enum class FileItemType { File, Folder, TradingDSL, TradingDebug, TradingBytecode, Config };

struct FileTreeItem {
    std::string name;
    std::string path;  // relative to the root, "/" separators
    FileItemType item_type = FileItemType::File;
    std::optional<std::uint64_t> size;              // files only
    std::optional<std::int64_t> modified;           // seconds since 1970; empty before 1970
    std::optional<std::vector<FileTreeItem>> children;  // folders only
};

inline constexpr int kMaxScanDepth = 10;

inline constexpr std::string_view kBackslashName = "its name holds a backslash, which the page reads as a separator";
inline constexpr std::string_view kNotUtf8Name = "its name is not UTF-8, which the page would read as another name";

// Why the page could not name `name` (a file name, or a relative path with
// "/" separators) back exactly, which would address another file: a
// backslash reads as a separator there, and bytes that are not UTF-8 arrive
// as replacement characters, the spelling of a second file. None when it can.
[[nodiscard]] std::optional<std::string_view> unaddressable(std::string_view name);

// The sorted entries of `folder`, paths relative to `base`. Never fails: an
// unreadable folder is one log line and an empty list. One blocking job per
// folder on the pool; subfolders are awaited one after another.
[[nodiscard]] async::Task<std::vector<FileTreeItem>> scan_directory(std::filesystem::path folder,
                                                                    std::filesystem::path base, int depth,
                                                                    bool top_level);

// Makes sure the workspace exists (initialising it when the root is missing)
// and lists the root.
[[nodiscard]] async::Task<Result<std::vector<FileTreeItem>>> scan_workspace(WorkspaceFileSystem workspace);

// The classification of a file by the extension of its name.
[[nodiscard]] FileItemType classify_file(std::string_view name);

}  // namespace quintavo::ide

namespace quintavo::json {
template <>
struct EnumTraits<ide::FileItemType> {
    static constexpr std::string_view name = "FileItemType";
    static constexpr std::array<Variant<ide::FileItemType>, 6> variants = {{
        {"File", ide::FileItemType::File},
        {"Folder", ide::FileItemType::Folder},
        {"TradingDSL", ide::FileItemType::TradingDSL},
        {"TradingDebug", ide::FileItemType::TradingDebug},
        {"TradingBytecode", ide::FileItemType::TradingBytecode},
        {"Config", ide::FileItemType::Config},
    }};
};
template <>
struct RecordTraits<ide::FileTreeItem> {
    static constexpr std::string_view name = "FileTreeItem";
    static constexpr auto fields = std::make_tuple(
        field("name", &ide::FileTreeItem::name), field("path", &ide::FileTreeItem::path),
        field("item_type", &ide::FileTreeItem::item_type), field("size", &ide::FileTreeItem::size),
        field("modified", &ide::FileTreeItem::modified), field("children", &ide::FileTreeItem::children));
};
}  // namespace quintavo::json
