/*
 * Turns a provider's asynchronous calls into blocking ones, so a test body reads as plain steps.
 * ask() runs one reply to its end, and stream() drains a streamed reply into a StreamedReply or
 * returns the error that came in its place. Both run on the shared runtime_, and tests build their
 * providers on client_.
 */
#pragma once
// A provider against its real peer (loopback_providers.h), called on the
// test's own runtime.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "ai/providers/ai_provider.h"
#include "core/async/runtime.h"
#include "core/async/timer.h"
#include "loopback_providers.h"
#include "support/log_capture.h"

namespace quintavo::testing {

struct StreamedReply {
    std::vector<std::string> chunks;
    std::chrono::steady_clock::duration until_end{};  // from the call until the end was seen
};

class ProviderPeer : public LoopbackProviders {
protected:
    // Runs before any member is destroyed, so the runtime stops while the client and the base's
    // server still exist.
    ~ProviderPeer() override { runtime_.stop(); }

    Result<std::string> ask(const ai::AIProvider& provider, std::string message,
                            std::optional<ai::AIContext> context = std::nullopt) {
        return async::block_on(runtime_, provider.generate_response(std::move(message), std::move(context)));
    }

    // Every chunk of a streamed reply, or the stream's error; reading starts
    // after `reader_delay`.
    Result<StreamedReply> stream(const ai::AIProvider& provider, std::string message,
                                 std::chrono::milliseconds reader_delay = std::chrono::milliseconds(0)) {
        // Captures nothing: what the coroutine needs comes in as parameters, which its own frame
        // keeps across suspensions.
        auto read_all = [](const ai::AIProvider& p, std::string m,
                           std::chrono::milliseconds delay) -> async::Task<Result<StreamedReply>> {
            const auto start = std::chrono::steady_clock::now();
            auto stream = co_await p.stream_response(std::move(m), std::nullopt);
            // A failure here means no stream was opened, so no chunks are lost.
            if (!stream) co_return tl::make_unexpected(stream.error());
            co_await async::sleep_for(delay);
            StreamedReply reply;
            while (auto chunk = co_await stream->next()) reply.chunks.push_back(std::move(*chunk));
            reply.until_end = std::chrono::steady_clock::now() - start;
            co_return reply;
        };
        return async::block_on(runtime_, read_all(provider, std::move(message), reader_delay));
    }

    async::Runtime runtime_{2};
    connect::HttpClient client_;
};

}  // namespace quintavo::testing
