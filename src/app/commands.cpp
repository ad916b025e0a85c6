#include "app/dispatcher.h"
#include "app/startup.h"

namespace quintavo::app {

// Each area adds its registration here as its command bodies land.
void register_commands(Dispatcher&) {}

}  // namespace quintavo::app
