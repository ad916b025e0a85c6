#include "support/session_seeds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quintavo::testing {
namespace {

std::size_t number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("QUINTAVO_SOURCE_DIR"); dir && *dir) return dir;
    return QUINTAVO_TEST_SOURCE_DIR;
}

std::string escaped(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '.' || c == '/' || c == '*' || c == '+' || c == '?') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::vector<SessionRun> session_runs(std::size_t seeds, std::size_t steps) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = info ? fmt::format("{}.{}", info->test_suite_name(), info->name()) : "unknown";
    const std::size_t length = number("QUINTAVO_SESSION_STEPS", steps);
    auto run = [&](std::uint64_t seed, std::size_t n) {
        return SessionRun{seed, n,
                          fmt::format("replay: QUINTAVO_SESSION_SEED={} QUINTAVO_SESSION_STEPS={} "
                                      "ctest --test-dir build -R '^{}$' --output-on-failure",
                                      seed, n, escaped(name))};
    };

    std::vector<SessionRun> runs;
    if (const std::size_t only = number("QUINTAVO_SESSION_SEED", 0)) {
        runs.push_back(run(only, length));
        return runs;
    }
    const std::size_t first = number("QUINTAVO_SESSION_FIRST_SEED", 1);
    const std::size_t count = number("QUINTAVO_SESSION_SEEDS", seeds);
    for (std::size_t i = 0; i < count; ++i) runs.push_back(run(first + i, length));

    // Exploration runs fresh seeds only; every other run replays the ones that once failed.
    if (std::getenv("QUINTAVO_SESSION_FIRST_SEED")) return runs;
    const auto file = source_dir() / "tests" / "session_seeds" / (name + ".seeds");
    std::ifstream in(file);
    if (!in) {
        ADD_FAILURE() << "a session test needs its list of failed seeds: " << file
                      << " (it may hold only comments)";
        return runs;
    }
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::uint64_t seed = 0;
        if (!(fields >> seed)) continue;
        std::size_t n = length;
        fields >> n;
        runs.push_back(run(seed, n));
    }
    return runs;
}

}  // namespace quintavo::testing
