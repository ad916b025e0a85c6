#pragma once
// Several editor steps in one request: each IDEOperation runs through the
// same file operation as its single command, strictly one after another, and
// answers one result in its place; a failed step does not stop the others.

#include <string>
#include <variant>
#include <vector>

#include "core/async/task.h"
#include "core/json_codec.h"
#include "ide/records.h"

namespace quintavo::ide {

class FileManager;

struct IDEOperationResult {
    struct FileOpened {
        IDEFile file;
    };
    struct ContentUpdated {
        std::string path;
        bool changed = false;
    };
    struct FileClosed {
        std::string path;
        bool was_open = false;
    };
    struct FileSaved {
        std::string path;
        bool was_saved = false;
    };
    struct Error {
        std::string operation;  // "SaveFile(<path>)"
        std::string message;
    };
    std::variant<FileOpened, ContentUpdated, FileClosed, FileSaved, Error> value;
};

// One result per operation, in order. No lock is held between two steps.
[[nodiscard]] async::Task<std::vector<IDEOperationResult>> run_bulk_operations(FileManager& files,
                                                                               std::vector<IDEOperation> operations);

}  // namespace quintavo::ide

namespace quintavo::json {
// An object whose first member "type" names the variant, then its fields.
template <>
struct Codec<ide::IDEOperationResult> {
    static Json write(const ide::IDEOperationResult& result);
};
}  // namespace quintavo::json
