#include "account/connect/tcp/commands.h"
#include "app/dispatcher.h"
#include "app/startup.h"
#include "ide/commands.h"

namespace quintavo::app {

// Each area adds its registration here as its command bodies land.
void register_commands(Dispatcher& d) {
    ide::register_ide_commands(d);
    connect::register_tcp_commands(d);
}

}  // namespace quintavo::app
