#include "updater/commands.h"

#include "account/connect/webrequest/http_client.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "platform/single_instance.h"
#include "updater/startup_check.h"
#include "updater/update_apply.h"
#include "updater/update_download.h"
#include "updater/update_files.h"
#include "updater/update_state.h"
#include "updater/update_status.h"

namespace quintavo::updater {

using command::CommandCall;
using command::CommandResult;

namespace {

async::Task<Result<FetchResponse>> fetch_with(std::shared_ptr<connect::HttpClient> client, FetchRequest request) {
    connect::HttpRequest http;
    http.url = std::move(request.url);
    http.headers = std::move(request.headers);
    http.timeout = request.timeout;
    http.max_body_bytes = request.max_body_bytes;
    http.on_body_chunk = std::move(request.on_chunk);
    http.https_redirects_only = request.https_only;
    auto response = co_await client->request(std::move(http));
    if (!response) co_return tl::make_unexpected(std::move(response.error().message));
    co_return FetchResponse{response->status, std::move(response->body)};
}

ExecutablePath executable_of(const CommandCall& call) {
    if (!call.services || call.services->executable.empty())
        return tl::make_unexpected(std::string("the running executable is not known"));
    return call.services->executable;
}

async::Task<CommandResult> check_pending(CommandCall& call) {
    co_return Json(has_pending_update(executable_of(call)));
}

async::Task<CommandResult> pending_version(CommandCall& call) {
    co_return Json(pending_update_version_text(executable_of(call)));
}

async::Task<CommandResult> download_update(CommandCall& call) {
    auto outcome = co_await run_update_download(updater_host(call));
    if (!outcome) co_return tl::make_unexpected(std::move(outcome.error()));
    co_return Json(std::move(*outcome));
}

async::Task<CommandResult> cleanup_files(CommandCall& call) {
    co_return Json(cleanup_update_files(executable_of(call)));
}

async::Task<CommandResult> apply_pending(CommandCall& call) {
    auto applied = co_await apply_update_files(updater_host(call));
    if (!applied) co_return tl::make_unexpected(std::move(applied.error()));
    co_return Json(std::move(*applied));
}

async::Task<CommandResult> restart(CommandCall& call) {
    auto restarted = co_await restart_with_update(updater_host(call));
    if (!restarted) co_return tl::make_unexpected(std::move(restarted.error()));
    co_return Json(nullptr);
}

async::Task<CommandResult> startup_check(CommandCall& call) {
    auto checked = co_await run_startup_update_check(updater_host(call));
    if (!checked) co_return tl::make_unexpected(std::move(checked.error()));
    co_return Json(std::move(*checked));
}

async::Task<CommandResult> update_status(CommandCall& call) {
    auto status = co_await check_update_available_custom(updater_host(call));
    if (!status) co_return tl::make_unexpected(std::move(status.error()));
    co_return to_json(*status);
}

}  // namespace

Fetch http_fetch(std::shared_ptr<connect::HttpClient> http) {
    return [http = std::move(http)](FetchRequest request) { return fetch_with(http, std::move(request)); };
}

UpdaterSource updater_source(const framework::AppHandle& app, std::shared_ptr<connect::HttpClient> http) {
    UpdaterSource source;
    if (app) {
        auto read = framework::updater_settings(app->context());
        if (read)
            source.settings = UpdaterSettings{std::move(read->endpoints), std::move(read->pubkey),
                                              read->dangerous_insecure_transport_protocol};
        else
            source.settings = tl::make_unexpected(std::move(read.error()));
    }
    if (http) source.fetch = http_fetch(std::move(http));
    return source;
}

UpdaterHost updater_host(const CommandCall& call) {
    UpdaterHost host;
    const framework::AppHandle& app = call.app();
    host.events = app;
    host.release_single_instance = [] { platform::release_single_instance_mutex(); };
    if (app) host.exit = [weak = std::weak_ptr<framework::AppCore>(app)](int code) {
        if (auto held = weak.lock()) held->exit(code);
    };
    host.executable = executable_of(call);
    host.source = updater_source(app, call.services ? call.services->http : nullptr);
    if (call.services) host.downloads = call.services->update_downloads;
    return host;
}

UpdaterHost updater_host(const framework::AppHandle& app) {
    CommandCall call;
    call.invocation.app = app;
    if (auto state = app ? app->state<command::AppState>() : nullptr) call.services = state->services;
    return updater_host(call);
}

void register_updater_commands(command::Dispatcher& d) {
    d.task("check_pending_update", check_pending);
    d.task("get_pending_update_version", pending_version);
    d.task("download_update_exe", download_update);
    d.task("cleanup_update_files", cleanup_files);
    d.task("apply_pending_update", apply_pending);
    d.task("restart_with_update", restart);
    d.task("startup_update_check", startup_check);
    d.task("check_update_available_custom", update_status);
}

}  // namespace quintavo::updater
