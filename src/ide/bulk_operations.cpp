/*
 * Runs a list of editor operations through FileManager and turns their results into JSON. The loop
 * hands each operation to a coroutine that picks the FileManager call by type and wraps what comes
 * back in the matching result alternative, or in an Error built from the operation's name and
 * path. The codec at the end then visits that variant and writes one object per result.
 */
#include "ide/bulk_operations.h"

#include "ide/file_manager.h"

namespace quintavo::ide {
namespace {

std::string_view name_of(IDEOperation::Type type) {
    switch (type) {
        case IDEOperation::Type::OpenFile: return "OpenFile";
        case IDEOperation::Type::UpdateContent: return "UpdateContent";
        case IDEOperation::Type::CloseFile: return "CloseFile";
        case IDEOperation::Type::SaveFile: return "SaveFile";
    }
    // Reached only by a value outside the enumerators; the name is then empty.
    return {};
}

// Reads `op.path`, so a caller must not have moved the path out yet. A failed save of a.txt gives
// operation "SaveFile(a.txt)" with the error's own text as message.
IDEOperationResult failed(const IDEOperation& op, const IDEError& error) {
    return {IDEOperationResult::Error{fmt::format("{}({})", name_of(op.type), op.path), error.text()}};
}

// Takes the operation by value, so its strings live in this coroutine's frame across the awaits.
async::Task<IDEOperationResult> run_one(FileManager& files, IDEOperation op) {
    switch (op.type) {
        case IDEOperation::Type::OpenFile: {
            auto opened = co_await files.open_file(op.path);
            if (!opened) co_return failed(op, opened.error());
            co_return IDEOperationResult{IDEOperationResult::FileOpened{std::move(*opened)}};
        }
        case IDEOperation::Type::UpdateContent: {
            // Only the content is moved here; the path is still needed for either result below.
            auto changed = co_await files.update_content(op.path, std::move(op.content));
            if (!changed) co_return failed(op, changed.error());
            co_return IDEOperationResult{IDEOperationResult::ContentUpdated{std::move(op.path), *changed}};
        }
        case IDEOperation::Type::CloseFile: {
            // Closing has no error branch: a path that was not open answers FileClosed with
            // `was_open` false.
            const bool was_open = co_await files.close_file(op.path);
            co_return IDEOperationResult{IDEOperationResult::FileClosed{std::move(op.path), was_open}};
        }
        case IDEOperation::Type::SaveFile: {
            auto saved = co_await files.save_file(op.path);
            if (!saved) co_return failed(op, saved.error());
            co_return IDEOperationResult{IDEOperationResult::FileSaved{std::move(op.path), *saved}};
        }
    }
    co_return failed(op, IDEError::file_not_found(op.path));  // unreachable: every type is handled
}

}  // namespace

async::Task<std::vector<IDEOperationResult>> run_bulk_operations(FileManager& files,
                                                                 std::vector<IDEOperation> operations) {
    std::vector<IDEOperationResult> results;
    results.reserve(operations.size());
    for (auto& op : operations) {
        // Awaited inside the loop, so an update listed before a save of the same path has finished
        // when the save starts.
        auto result = co_await run_one(files, std::move(op));
        results.push_back(std::move(result));
    }
    co_return results;
}

}  // namespace quintavo::ide

namespace quintavo::json {

Json Codec<ide::IDEOperationResult>::write(const ide::IDEOperationResult& result) {
    using R = ide::IDEOperationResult;
    // One overload per alternative: a new result type without one here does not compile.
    struct Writer {
        Json operator()(const R::FileOpened& r) const { return {{"type", "FileOpened"}, {"file", json::write(r.file)}}; }
        Json operator()(const R::ContentUpdated& r) const {
            return {{"type", "ContentUpdated"}, {"path", r.path}, {"changed", r.changed}};
        }
        Json operator()(const R::FileClosed& r) const {
            return {{"type", "FileClosed"}, {"path", r.path}, {"was_open", r.was_open}};
        }
        Json operator()(const R::FileSaved& r) const {
            return {{"type", "FileSaved"}, {"path", r.path}, {"was_saved", r.was_saved}};
        }
        Json operator()(const R::Error& r) const {
            return {{"type", "Error"}, {"operation", r.operation}, {"message", r.message}};
        }
    };
    return std::visit(Writer{}, result.value);
}

}  // namespace quintavo::json
