#pragma once
// The editor's records: an open file as the page receives it, the editor's
// error kinds with their texts, and one step of a bulk request.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_codec.h"

namespace quintavo::ide {

// An open editor file; readers always get a copy.
struct IDEFile {
    std::string path;  // as the page gave it when opening; the editor's key
    std::string name;  // final component, "untitled" when there is none
    std::string content;
    bool is_dirty = false;
    std::string language;
    std::int64_t last_modified = 0;  // open or last change, seconds since 1970 (UTC)
    std::uint64_t size = 0;          // bytes of content
};

class IDEError {
public:
    enum class Kind { FileNotFound, FileAlreadyOpen, NoActiveFile, IoError, FileSystemError };

    static IDEError file_not_found(std::string path) { return {Kind::FileNotFound, std::move(path)}; }
    static IDEError file_already_open(std::string path) { return {Kind::FileAlreadyOpen, std::move(path)}; }
    static IDEError no_active_file() { return {Kind::NoActiveFile, {}}; }
    static IDEError io_error(std::string system_text) { return {Kind::IoError, std::move(system_text)}; }
    static IDEError file_system_error(std::string message) { return {Kind::FileSystemError, std::move(message)}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    // "File not found: <path>", "No active file", ...
    [[nodiscard]] std::string text() const;

private:
    IDEError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

struct IDEOperation {
    enum class Type { OpenFile, UpdateContent, CloseFile, SaveFile };
    Type type = Type::OpenFile;
    std::string path;
    std::string content;  // UpdateContent only
};

}  // namespace quintavo::ide

namespace quintavo::json {
template <>
struct RecordTraits<ide::IDEFile> {
    static constexpr std::string_view name = "IDEFile";
    static constexpr auto fields = std::make_tuple(
        field("path", &ide::IDEFile::path), field("name", &ide::IDEFile::name),
        field("content", &ide::IDEFile::content), field("is_dirty", &ide::IDEFile::is_dirty),
        field("language", &ide::IDEFile::language), field("last_modified", &ide::IDEFile::last_modified),
        field("size", &ide::IDEFile::size));
};

// An object tagged by "type" (other keys ignored, any order), or an array of
// the variant name followed by its fields in order.
template <>
struct Codec<ide::IDEOperation> {
    static Result<ide::IDEOperation> read(const Json& value);
};
}  // namespace quintavo::json
