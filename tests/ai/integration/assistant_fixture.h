#pragma once
// The assistant's commands as the page calls them, with the real application
// state: the orchestrator over the program's HTTP client, and the Gemini and
// OpenAI base addresses pointed at a loopback HTTPS server whose certificate
// authority only this test trusts. Neither API key is set until a test sets
// one. The chart-loader commands are registered too, to make loaders.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/webrequest/http_test_server.h"
#include "ai/integration/commands.h"
#include "ai/integration/orchestrator.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "data/commands.h"
#include "support/command_app.h"
#include "support/https_peer.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::testing {

inline constexpr const char* kGeminiTarget = "/v1beta/models/gemini-2.0-flash-exp:generateContent";

// A generateContent answer whose one part is `text`.
inline std::string gemini_reply(std::string_view text) {
    Json part = Json::object();
    part["text"] = text;
    return R"({"candidates":[{"content":{"parts":[)" + part.dump() + R"(]}}]})";
}

class AssistantApp : public ::testing::Test {
protected:
    AssistantApp() : server_(tls()) {
        gemini_base_.set(server_.url(""));
        openai_base_.set(server_.url(""));
        ::unsetenv("GEMINI_API_KEY");
        ::unsetenv("OPENAI_API_KEY");
        command::AppServices services;
        services.http = std::make_shared<connect::HttpClient>();
        services.ai_orchestrator = std::make_shared<ai::AIOrchestrator>(*services.http);
        command::AppStateMembers members;
        members.connection_status = std::make_shared<Locked<bool>>(false);
        members.current_provider = std::make_shared<Locked<std::string>>("binance");
        commands_.build(std::make_shared<command::AppState>(std::move(members), std::move(services)));
    }

    TlsFiles tls() const { return ca_.tls(); }
    std::filesystem::path root() const { return home_.documents() / "Quintavo" / "trading"; }
    CommandApp::Outcome call(const std::string& name, Json args = Json::object()) {
        return commands_.call(name, std::move(args));
    }

    TempHome home_;
    TrustedTestCa ca_{home_.root() / "certs"};
    EnvSetting gemini_base_{"QUINTAVO_GEMINI_BASE_URL"};
    EnvSetting openai_base_{"QUINTAVO_OPENAI_BASE_URL"};
    EnvSetting gemini_key_{"GEMINI_API_KEY"};
    EnvSetting openai_key_{"OPENAI_API_KEY"};
    HttpTestServer server_;
    CommandApp commands_{[](command::Dispatcher& d) {
        ai::register_ai_commands(d);
        data::register_data_commands(d);
    }};
};

}  // namespace quintavo::testing
