/*
 * Gathers the commands of every area into one dispatcher. The caller owns the dispatcher and
 * passes it by reference, and each area's registration function receives that same object in the
 * order listed. Nothing is kept here between calls, so the set of registered commands depends only
 * on which of these calls are made.
 */
#include "account/connect/tcp/commands.h"
#include "account/connect/webrequest/commands.h"
#include "account/connect/websocket/commands.h"
#include "account/trademanager/commands.h"
#include "ai/integration/commands.h"
#include "app/shell_commands.h"
#include "app/startup.h"
#include "command/dispatcher.h"
#include "data/commands.h"
#include "dsl/runtime/commands.h"
#include "dsl/rustengine/commands.h"
#include "ide/commands.h"
#include "storage/commands.h"
#include "tester/commands.h"
#include "updater/commands.h"

namespace quintavo::app {

// Each area adds its registration here as its command bodies land.
void register_commands(command::Dispatcher& d) {
    register_shell_commands(d);
    ide::register_ide_commands(d);
    storage::register_storage_commands(d);
    connect::register_tcp_commands(d);
    connect::register_webrequest_commands(d);
    rustengine::register_rustengine_commands(d);
    connect::register_websocket_commands(d);
    trademanager::register_trade_commands(d);
    runtime::register_runtime_commands(d);
    data::register_data_commands(d);
    ai::register_ai_commands(d);
    tester::register_tester_commands(d);
    updater::register_updater_commands(d);
}

}  // namespace quintavo::app
