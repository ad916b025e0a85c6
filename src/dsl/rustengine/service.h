#pragma once
// The strategy service held in the application state. Start-up builds it
// once from the compiler object and the three keys of compiled strategy
// files; the strategy commands lock and use it.

#include <array>
#include <string>

namespace quintavo::rustengine {

// The three 32-byte keys of compiled strategy files (settings of the program:
// QUINTAVO_TBC_MASTER_KEY, QUINTAVO_TBC_SIGNING_KEY,
// QUINTAVO_TBC_VERIFICATION_KEY). Never logged.
struct TbcKeys {
    std::string master;
    std::string signing;
    std::string verification;
};

// The keys from the settings, each falling back to the built-in default when
// unset or not exactly 32 bytes long.
[[nodiscard]] TbcKeys tbc_keys_from_settings();

// The strategy compiler: toolchain kind and paths.
struct RustCompiler {};

// Never fails: start-up relies on that.
[[nodiscard]] RustCompiler create_compiler_service();

class RustEngineService {
public:
    RustEngineService(RustCompiler compiler, TbcKeys keys);

    [[nodiscard]] const RustCompiler& compiler() const { return compiler_; }
    [[nodiscard]] const TbcKeys& keys() const { return keys_; }

private:
    RustCompiler compiler_;
    TbcKeys keys_;
};

}  // namespace quintavo::rustengine
