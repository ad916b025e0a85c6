#pragma once
// The suite's indicators built the way the compile command builds them:
// checked, their metadata taken, Rust generated and compiled to WebAssembly
// by Debian's rustc. Built once per test process; each build takes a second
// or two.

#include <map>
#include <string>
#include <vector>

#include "dsl/rustengine/metadata.h"

namespace quintavo::runtime::test {

struct BuiltIndicator {
    std::vector<std::uint8_t> module;
    tbc::IndicatorMetadata metadata;
};

// "SMA", "EMA", "RSI", "MACD", "Bollinger"; fails the calling test when the
// toolchain cannot build them.
const BuiltIndicator& suite_indicator(const std::string& name);

}  // namespace quintavo::runtime::test
