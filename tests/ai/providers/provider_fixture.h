#pragma once
// A provider's real peer: a loopback HTTPS server whose certificate
// authority only the test trusts, both providers' base addresses pointed at
// it, and neither API key set until a test sets one.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/webrequest/http_test_server.h"
#include "ai/providers/ai_provider.h"
#include "core/async/runtime.h"
#include "core/async/timer.h"
#include "support/https_peer.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::testing {

struct StreamedReply {
    std::vector<std::string> chunks;
    std::chrono::steady_clock::duration until_end{};  // from the call until the end was seen
};

class ProviderPeer : public ::testing::Test {
protected:
    ProviderPeer() : server_(tls()) {
        gemini_base_.set(server_.url(""));
        openai_base_.set(server_.url(""));
        ::unsetenv("GEMINI_API_KEY");
        ::unsetenv("OPENAI_API_KEY");
    }
    ~ProviderPeer() override { runtime_.stop(); }

    TlsFiles tls() const { return ca_.tls(); }

    Result<std::string> ask(const ai::AIProvider& provider, std::string message,
                            std::optional<ai::AIContext> context = std::nullopt) {
        return async::block_on(runtime_, provider.generate_response(std::move(message), std::move(context)));
    }

    // Every chunk of a streamed reply, or the stream's error; reading starts
    // after `reader_delay`.
    Result<StreamedReply> stream(const ai::AIProvider& provider, std::string message,
                                 std::chrono::milliseconds reader_delay = std::chrono::milliseconds(0)) {
        auto read_all = [](const ai::AIProvider& p, std::string m,
                           std::chrono::milliseconds delay) -> async::Task<Result<StreamedReply>> {
            const auto start = std::chrono::steady_clock::now();
            auto stream = co_await p.stream_response(std::move(m), std::nullopt);
            if (!stream) co_return tl::make_unexpected(stream.error());
            co_await async::sleep_for(delay);
            StreamedReply reply;
            while (auto chunk = co_await stream->next()) reply.chunks.push_back(std::move(*chunk));
            reply.until_end = std::chrono::steady_clock::now() - start;
            co_return reply;
        };
        return async::block_on(runtime_, read_all(provider, std::move(message), reader_delay));
    }

    TempHome home_;
    TrustedTestCa ca_{home_.root() / "certs"};
    EnvSetting gemini_base_{"QUINTAVO_GEMINI_BASE_URL"};
    EnvSetting openai_base_{"QUINTAVO_OPENAI_BASE_URL"};
    EnvSetting gemini_key_{"GEMINI_API_KEY"};
    EnvSetting openai_key_{"OPENAI_API_KEY"};
    HttpTestServer server_;
    async::Runtime runtime_{2};
    connect::HttpClient client_;
};

}  // namespace quintavo::testing
