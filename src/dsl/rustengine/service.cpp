#include "dsl/rustengine/service.h"

#include <cstdlib>
#include <string_view>

namespace quintavo::rustengine {
namespace {

// The same in every build, so every build reads the same compiled files.
constexpr std::string_view kDefaultMasterKey = "QuintavoTbcMasterKey:0123456789a";
constexpr std::string_view kDefaultSigningKey = "QuintavoTbcSigningKey:0123456789";
constexpr std::string_view kDefaultVerificationKey = "QuintavoTbcVerifyKey:0123456789a";
static_assert(kDefaultMasterKey.size() == 32 && kDefaultSigningKey.size() == 32 &&
              kDefaultVerificationKey.size() == 32);

std::string key_setting(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    if (value && std::string_view(value).size() == 32) return value;
    return std::string(fallback);
}

}  // namespace

TbcKeys tbc_keys_from_settings() {
    return TbcKeys{key_setting("QUINTAVO_TBC_MASTER_KEY", kDefaultMasterKey),
                   key_setting("QUINTAVO_TBC_SIGNING_KEY", kDefaultSigningKey),
                   key_setting("QUINTAVO_TBC_VERIFICATION_KEY", kDefaultVerificationKey)};
}

RustCompiler create_compiler_service() { return RustCompiler{}; }

RustEngineService::RustEngineService(RustCompiler compiler, TbcKeys keys)
    : compiler_(std::move(compiler)), keys_(std::move(keys)) {}

}  // namespace quintavo::rustengine
