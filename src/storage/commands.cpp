#include "storage/commands.h"

#include "command/dispatcher.h"
#include "storage/symbol_cache.h"

namespace quintavo::storage {

using command::CommandCall;
using command::CommandResult;

void register_storage_commands(command::Dispatcher& d) {
    // Always answers: a missing or broken file is an empty cache.
    d.task("load_symbol_cache", [](CommandCall&) -> async::Task<CommandResult> {
        co_return json::write(co_await load_symbol_cache());
    });
    // `cache` is decoded by the symbol cache's reading rules before the body runs.
    d.task_typed<SymbolCache>("save_symbol_cache", [](CommandCall&, SymbolCache cache) -> async::Task<CommandResult> {
        auto saved = co_await save_symbol_cache(std::move(cache));
        if (!saved) co_return tl::make_unexpected(std::move(saved.error()));
        co_return Json(nullptr);
    });
}

}  // namespace quintavo::storage
