// What the update server and the state file hand the updater, over arbitrary
// bytes: the release manifest, the state file's record, and the signature
// and key texts. No crash and no hang; a record that reads writes a text
// that reads back to the same record; an offered release is newer than the
// running version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quintavo/version.h"
#include "updater/semver.h"
#include "updater/update_client.h"
#include "updater/update_state.h"
#include "updater/verify.h"

using namespace quintavo::updater;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const SemanticVersion current = *parse_semver(quintavo::kVersion);

    auto release = read_manifest(text, current);
    if (release && *release) require((*release)->version > current);

    auto state = parse_update_state(text);
    if (state) {
        auto written = update_state_text(*state);
        if (written) {
            auto again = parse_update_state(*written);
            require(again && update_state_text(*again) == written);
        }
    }

    if (auto version = parse_semver(text)) require(parse_semver(to_string(*version)) == version);

    const auto half = text.size() / 2;
    (void)verify_minisign("content", text.substr(0, half), text.substr(half));
    return 0;
}
