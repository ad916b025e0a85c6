#pragma once
// Semantic versions: the program's own and the update manifest's. Ordered
// by major, minor and patch, then pre-release (none ranks above any), then
// build metadata (none ranks below any).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quintavo {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "1.2.3", "1.2.3-rc.1", "1.2.3+build.5"; no missing part, no leading zeros
// in numbers (build metadata aside).
[[nodiscard]] std::optional<SemanticVersion> parse_semver(std::string_view text);

[[nodiscard]] std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);
[[nodiscard]] inline bool operator<(const SemanticVersion& a, const SemanticVersion& b) { return compare(a, b) < 0; }
[[nodiscard]] inline bool operator>(const SemanticVersion& a, const SemanticVersion& b) { return compare(a, b) > 0; }

[[nodiscard]] std::string to_string(const SemanticVersion& version);

}  // namespace quintavo
