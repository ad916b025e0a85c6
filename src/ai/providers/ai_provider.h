#pragma once
// The assistant's language-model back ends behind one interface. A provider
// always answers: without a usable key it sends nothing and replies with its
// demo text. With a key each call is one stateless HTTPS request carrying a
// prompt built from the message and a few context fields, never the history.
// Providers hold no mutable state after construction; calls may overlap.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/core/records.h"
#include "core/async/task.h"
#include "core/result.h"

namespace quintavo::ai {

// Key of the orchestrator's provider map.
enum class ProviderKind : std::uint8_t { Gemini = 0, OpenAI = 1 };

struct ProviderCapabilities {
    std::int32_t max_tokens = 0;
    bool streaming = false;
    bool code_generation = false;
    bool vision = false;
    bool file_operations = false;
};

// The receiving end of a streamed reply: chunks in order, then the end.
// Dropping it tells the sending task to stop at its next send.
class ChunkStream {
public:
    struct State;
    explicit ChunkStream(std::shared_ptr<State> state);
    ChunkStream(ChunkStream&&) noexcept;
    ChunkStream& operator=(ChunkStream&&) noexcept;
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;
    ~ChunkStream();

    // The next chunk, waiting for it; empty once the stream is complete.
    [[nodiscard]] async::Task<std::optional<std::string>> next();

private:
    std::shared_ptr<State> state_;
};

// The line that opens a reply the model stopped early (its token limit or
// another early stop) ahead of the text it gave: what follows is incomplete.
inline constexpr std::string_view kCutShortLine = "⚠️ This answer was cut short: ";

[[nodiscard]] inline bool is_cut_short(std::string_view reply) { return reply.starts_with(kCutShortLine); }

class AIProvider {
public:
    virtual ~AIProvider() = default;

    // The reply text, or the error text (never holding the key or a URL
    // that holds it). Demo replies count as success.
    [[nodiscard]] virtual async::Task<Result<std::string>> generate_response(
        std::string message, std::optional<AIContext> context) const = 0;

    // The same reply cut into chunks of whole characters, paced by a
    // detached task over a channel of 100 chunks; fails exactly when
    // `generate_response` fails, with its error. Must be awaited on a
    // runtime that outlives the stream.
    [[nodiscard]] virtual async::Task<Result<ChunkStream>> stream_response(
        std::string message, std::optional<AIContext> context) const = 0;

    // True whether or not a key is set.
    [[nodiscard]] virtual async::Task<bool> is_available() const = 0;

    [[nodiscard]] virtual std::string name() const = 0;
    [[nodiscard]] virtual ProviderCapabilities capabilities() const = 0;
};

}  // namespace quintavo::ai
