#pragma once
// The updater's page commands, and the host they hand the updater: the
// application's events and exit, the executable from the services, and the
// updater made from the plug-in's settings and the program's HTTP client.

#include <memory>

#include "framework/invocation.h"
#include "updater/updater.h"

namespace quintavo::connect {
class HttpClient;
}
namespace quintavo::command {
class Dispatcher;
struct CommandCall;
}  // namespace quintavo::command

namespace quintavo::updater {

// The updater's transport: the program's HTTP client.
[[nodiscard]] Fetch http_fetch(std::shared_ptr<connect::HttpClient> http);

// The updater plug-in's settings of the application, with the HTTP client.
[[nodiscard]] UpdaterSource updater_source(const framework::AppHandle& app, std::shared_ptr<connect::HttpClient> http);

[[nodiscard]] UpdaterHost updater_host(const command::CommandCall& call);
// The same outside a command (the start-up check), from the application's
// managed state.
[[nodiscard]] UpdaterHost updater_host(const framework::AppHandle& app);

void register_updater_commands(command::Dispatcher& d);

}  // namespace quintavo::updater
