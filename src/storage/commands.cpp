#include "storage/commands.h"

#include "command/dispatcher.h"
#include "command/state.h"
#include "storage/symbol_cache.h"

namespace quintavo::storage {

using command::CommandCall;
using command::CommandResult;
using command::current_provider;

void register_storage_commands(command::Dispatcher& d) {
    // Always answers: a missing or broken file is an empty cache.
    d.task("load_symbol_cache", [](CommandCall& call) -> async::Task<CommandResult> {
        auto provider = current_provider(call);
        if (!provider) co_return tl::make_unexpected(std::move(provider.error()));
        co_return json::write(co_await load_symbol_cache(std::move(*provider)));
    });
    // `cache` is decoded by the symbol cache's reading rules before the body runs.
    d.task_typed<SymbolCache>("save_symbol_cache", [](CommandCall& call, SymbolCache cache) -> async::Task<CommandResult> {
        auto provider = current_provider(call);
        if (!provider) co_return tl::make_unexpected(std::move(provider.error()));
        auto saved = co_await save_symbol_cache(call.services->file_locks, std::move(*provider), std::move(cache));
        if (!saved) co_return tl::make_unexpected(std::move(saved.error()));
        co_return Json(nullptr);
    });
}

}  // namespace quintavo::storage
