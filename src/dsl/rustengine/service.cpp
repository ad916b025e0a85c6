#include "dsl/rustengine/service.h"

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "core/paths.h"
#include "platform/known_folders.h"

namespace quintavo::rustengine {
namespace fs = std::filesystem;
namespace {

// The same in every build, so every build reads the same compiled files.
constexpr std::string_view kDefaultMasterKey = "QuintavoTbcMasterKey:0123456789a";
constexpr std::string_view kDefaultSigningKey = "QuintavoTbcSigningKey:0123456789";
constexpr std::string_view kDefaultVerificationKey = "QuintavoTbcVerifyKey:0123456789a";
static_assert(kDefaultMasterKey.size() == 32 && kDefaultSigningKey.size() == 32 &&
              kDefaultVerificationKey.size() == 32);

TbcKey key_setting(const char* name, std::string_view fallback) {
    std::string_view text = fallback;
    if (const char* value = std::getenv(name)) {
        if (std::string_view(value).size() == 32) text = value;
        else logf("⚠️ Security: {} is not 32 bytes long, using the built-in key", name);
    }
    TbcKey key{};
    std::copy(text.begin(), text.end(), key.begin());
    return key;
}

// Only the last dot-separated part of the last component is the extension;
// a leading dot does not start one.
std::string with_tbc_extension(std::string_view relative) {
    const auto slash = relative.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = relative.rfind('.');
    if (dot == std::string_view::npos || dot <= name_start) return std::string(relative) + ".tbc";
    return std::string(relative.substr(0, dot)) + ".tbc";
}

}  // namespace

TbcKeys tbc_keys_from_settings() {
    return TbcKeys{key_setting("QUINTAVO_TBC_MASTER_KEY", kDefaultMasterKey),
                   key_setting("QUINTAVO_TBC_SIGNING_KEY", kDefaultSigningKey),
                   key_setting("QUINTAVO_TBC_VERIFICATION_KEY", kDefaultVerificationKey)};
}

tl::expected<fs::path, std::string> workspace_dir() {
    if (auto folder = platform::workspace_folder()) return *folder;
    return tl::make_unexpected(std::string("Could not determine workspace directory"));
}

tl::expected<std::string, std::string> workspace_relative(std::string_view page_path, const fs::path& root) {
    std::string relative(page_path);
    if (const fs::path given(relative); given.is_absolute()) {
        auto inside = paths::relative_within(given.lexically_normal(), root.lexically_normal());
        if (!inside) return tl::make_unexpected("Invalid path: " + relative + " lies outside the workspace");
        relative = inside->string();
    }
    return relative;
}

std::string join_workspace_path(const fs::path& root, std::string_view relative) {
    return paths::path_to_string(root / fs::path(relative));
}

tl::expected<fs::path, std::string> RustCompiler::tbc_output_path(std::string_view source_path) const {
    auto root = workspace_dir();
    if (!root) return tl::make_unexpected("Failed to initialize filesystem: " + root.error());
    auto given = workspace_relative(source_path, *root);
    if (!given) return tl::make_unexpected(given.error());
    const std::string& relative = *given;
    auto normal = paths::normalise_relative(relative);
    if (!normal) return tl::make_unexpected(normal.error());
    if (normal->empty()) return tl::make_unexpected("Invalid path: " + relative + " names no file");
    return fs::path(join_workspace_path(*root, with_tbc_extension(*normal)));
}

RustCompiler create_compiler_service() { return create_compiler_service(ToolchainSearch::from_process()); }

RustCompiler create_compiler_service(const ToolchainSearch& search) {
    auto detected = detect_toolchain(search);
    ToolchainKind toolchain;
    if (detected) {
        toolchain = std::move(*detected);
    } else {
        logf("⚠️ Toolchain detection failed: {}, falling back to embedded", detected.error());
        toolchain = EmbeddedToolchain{toolchain_folder_under(search.local_app_data.value_or(fs::path(".")))};
    }
    return RustCompiler{std::move(toolchain), dsl::build_keyword_table(), tbc_keys_from_settings()};
}

RustEngineService::RustEngineService(RustCompiler compiler, TbcKeys keys)
    : compiler_(std::move(compiler)), executor_{std::move(keys)} {}

}  // namespace quintavo::rustengine
