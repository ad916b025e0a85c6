#pragma once
// The file agent: picks create, read, edit or delete by fixed phrases in a
// plain-language request, takes the file name and content out of the request
// by regular expressions and answers with a reply and one action describing
// the operation. Only the read is carried out here; create, edit and delete
// are reported and left to whoever carries out the action.

#include <optional>
#include <string>
#include <string_view>

#include "ai/agents/agent.h"

namespace quintavo::ai {

class FileAgent final : public AIAgent {
public:
    explicit FileAgent(std::string name) : name_(std::move(name)) {}

    [[nodiscard]] async::Task<Result<AIResponse>> process(AIMessage message) override;
    [[nodiscard]] const std::string& name() const override { return name_; }
    [[nodiscard]] std::vector<std::string> capabilities() const override;
    [[nodiscard]] async::Task<bool> can_handle(const AIMessage& message) const override;

private:
    std::string name_;
};

// The first file-name pattern's capture in `request`: a dotted name with an
// extension, else a text between double quotes, else one between back-quotes.
[[nodiscard]] std::optional<std::string> extract_file_name_pattern(std::string_view request);

// The first content pattern's capture, trimmed of Unicode white space: a
// one-line fenced block, else the text after the first double quote, else the
// rest of the line after "content:". May be empty.
[[nodiscard]] std::optional<std::string> extract_code_content(std::string_view request);

// The TDSL indicator skeleton when the request mentions an indicator, RSI,
// SMA, EMA or MACD, else the strategy skeleton; both named after the request.
[[nodiscard]] std::string generate_tdsl_template(std::string_view request);

}  // namespace quintavo::ai
