#pragma once
// Day files as the feed serves them: 24-byte big-endian minute records,
// compressed by the xz tool in its LZMA-alone format.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_test_server.h"
#include "support/https_peer.h"
#include "support/temp_home.h"

namespace quintavo::testing {

struct RawRecord {
    std::int32_t seconds;
    std::int32_t open, close, low, high;
    float volume;
};

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline std::string encode_records(const std::vector<RawRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        for (std::int32_t v : {r.seconds, r.open, r.close, r.low, r.high}) put_be32(out, static_cast<std::uint32_t>(v));
        put_be32(out, std::bit_cast<std::uint32_t>(r.volume));
    }
    return out;
}

// Compresses `raw` with `xz --format=lzma` in `folder`.
inline std::string xz_lzma(const std::string& raw, const std::filesystem::path& folder) {
    static int serial = 0;
    const auto in = folder / ("day" + std::to_string(++serial) + ".raw");
    const auto out = folder / (in.filename().string() + ".lzma");
    std::ofstream(in, std::ios::binary) << raw;
    const std::string command = "xz --format=lzma -c '" + in.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace quintavo::testing

namespace quintavo::testing {

inline constexpr std::int64_t kJan15 = 1'705'276'800'000;  // 2024-01-15 00:00 UTC
inline constexpr std::int64_t kDay = 86'400'000;

// The feed's path of a January 2024 day: months count from 0.
inline std::string jan_path(int day, const std::string& symbol = "EURUSD") {
    return "/datafeed/" + symbol + "/2024/00/" + (day < 10 ? "0" : "") + std::to_string(day) + "/BID_candles_min_1.bi5";
}

// A loopback HTTPS feed whose certificate authority only this test trusts.
class LoopbackFeed : public ::testing::Test {
protected:
    LoopbackFeed()
        : server_(tls()) {}
    TlsFiles tls() const { return ca_.tls(); }
    std::string day_file(const std::vector<RawRecord>& records) { return xz_lzma(encode_records(records), home_.tmp()); }

    TempHome home_;
    TrustedTestCa ca_{home_.root() / "certs"};
    HttpTestServer server_;
};

}  // namespace quintavo::testing
