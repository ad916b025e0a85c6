#pragma once
// The assistant's commands as the page calls them, with the real application
// state: the orchestrator over the program's HTTP client, and the Gemini and
// OpenAI base addresses pointed at a loopback HTTPS server whose certificate
// authority only this test trusts. Neither API key is set until a test sets
// one. The chart-loader commands are registered too, to make loaders, and the
// editor's, whose auto-saves come 20 ms after a change.

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "ai/integration/commands.h"
#include "ai/integration/orchestrator.h"
#include "ai/providers/loopback_providers.h"
#include "command/dispatcher.h"
#include "command/make_session.h"
#include "command/state.h"
#include "data/chart_loader_registry.h"
#include "data/commands.h"
#include "ide/commands.h"
#include "ide/ide_manager.h"
#include "support/command_app.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::testing {

class AssistantApp : public LoopbackProviders {
protected:
    AssistantApp() {
        command::AppServices services;
        services.http = std::make_shared<connect::HttpClient>();
        services.ai_orchestrator = std::make_shared<ai::AIOrchestrator>(*services.http);
        services.chart_loaders = std::make_shared<data::ChartLoaderRegistry>();
        services.current_provider = std::make_shared<Locked<std::string>>("binance");
        services.editor = std::make_shared<ide::IDEManager>(commands_.runtime(), std::chrono::milliseconds(20));
        command::make_session(services);
        commands_.build(std::make_shared<command::AppState>(std::move(services)));
    }

    std::filesystem::path root() const { return home_.documents() / "Quintavo" / "trading"; }
    // The editor the ide commands act on.
    ide::IDEManager& editor() { return *commands_.state()->services->editor; }
    CommandApp::Outcome call(const std::string& name, Json args = Json::object()) {
        return commands_.call(name, std::move(args));
    }

    CommandApp commands_{[](command::Dispatcher& d) {
        ai::register_ai_commands(d);
        data::register_data_commands(d);
        ide::register_ide_commands(d);
    }};
};

}  // namespace quintavo::testing
