#pragma once
// Both AI providers' real peer: a loopback HTTPS server whose certificate
// authority only the test trusts, both providers' base addresses pointed at
// it, and neither API key set until a test sets one. Every setting is
// restored as found.

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_test_server.h"
#include "core/json.h"
#include "support/https_peer.h"
#include "support/temp_home.h"

namespace quintavo::testing {

// Where the Gemini provider sends its requests.
inline constexpr const char* kGeminiTarget = "/v1beta/models/gemini-2.0-flash-exp:generateContent";

// A generateContent answer whose one part is `text`.
inline std::string gemini_reply(std::string_view text) {
    Json part = Json::object();
    part["text"] = text;
    return R"({"candidates":[{"content":{"parts":[)" + part.dump() + R"(]}}]})";
}

class LoopbackProviders : public ::testing::Test {
protected:
    LoopbackProviders() : server_(tls()) {
        gemini_base_.set(server_.url(""));
        openai_base_.set(server_.url(""));
        ::unsetenv("GEMINI_API_KEY");
        ::unsetenv("OPENAI_API_KEY");
    }

    TlsFiles tls() const { return ca_.tls(); }

    TempHome home_;
    TrustedTestCa ca_{home_.root() / "certs"};
    EnvSetting gemini_base_{"QUINTAVO_GEMINI_BASE_URL"};
    EnvSetting openai_base_{"QUINTAVO_OPENAI_BASE_URL"};
    EnvSetting gemini_key_{"GEMINI_API_KEY"};
    EnvSetting openai_key_{"OPENAI_API_KEY"};
    HttpTestServer server_;
};

}  // namespace quintavo::testing
