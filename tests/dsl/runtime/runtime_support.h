#pragma once
// Fixtures of the runtime tests: the committed WebAssembly modules, compiled
// files written into the test's workspace, and candle series.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsl/runtime/calculate.h"
#include "dsl/runtime/candles.h"
#include "dsl/tbc/tbc_file.h"
#include "support/temp_home.h"

namespace quintavo::runtime::test {

inline std::filesystem::path fixtures_dir() { return QUINTAVO_RUNTIME_FIXTURES; }

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

// A committed module by its base name ("traps" -> fixtures/traps.wasm).
inline std::vector<std::uint8_t> wasm_fixture(const std::string& name) {
    return read_bytes(fixtures_dir() / (name + ".wasm"));
}

inline std::filesystem::path workspace(const quintavo::testing::TempHome& home) {
    return home.documents() / "Quintavo" / "trading";
}

inline tbc::TbcKeys test_keys() {
    tbc::TbcKeys keys;
    for (int i = 0; i < 32; ++i) {
        keys.master_key[i] = static_cast<std::uint8_t>(i + 1);
        keys.signing_key[i] = static_cast<std::uint8_t>(0x40 + i);
        keys.verification_key[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return keys;
}

inline tbc::ParameterDefinition parameter(std::string name, tbc::ParameterType type, tbc::ParamValue default_value) {
    tbc::ParameterDefinition p;
    p.name = std::move(name);
    p.param_type = type;
    p.default_value = std::move(default_value);
    return p;
}

// Writes a compiled file of `module` and `metadata` at `relative` under
// the workspace root; answers its absolute path.
inline std::filesystem::path write_tbc(const std::filesystem::path& root, const std::string& relative,
                                       const std::vector<std::uint8_t>& module, const tbc::IndicatorMetadata& metadata,
                                       const tbc::TbcKeys& keys = test_keys()) {
    const auto payload = tbc::encode_indicator_bytecode(tbc::IndicatorBytecode{module, metadata});
    auto secured = tbc::protect_native_module(keys, payload);
    EXPECT_TRUE(secured);
    const auto bytes = tbc::encode_secure_tbc_file(*secured);
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// `n` candles with distinct values per column: open 1000+i, high 2000+i,
// low 3000+i, close 4000+i, volume 5000+i, timestamps 60 s apart.
inline std::vector<OHLCV> ramp(std::size_t n, double shift = 0) {
    std::vector<OHLCV> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) + shift;
        out.push_back({1'700'000'000'000ull + 60'000ull * i, 1000 + x, 2000 + x, 3000 + x, 4000 + x, 5000 + x});
    }
    return out;
}

inline OutputShape single() { return tbc::return_type_info(false, 1); }
inline OutputShape multi(std::size_t count) { return tbc::return_type_info(true, count); }

}  // namespace quintavo::runtime::test
