#pragma once
// The seeds a seeded session test runs, read once from the environment, the
// same way for every such test:
//   QUINTAVO_SESSION_SEED=n        that seed alone (a replay);
//   QUINTAVO_SESSION_SEEDS=k       k seeds, from QUINTAVO_SESSION_FIRST_SEED (default 1);
//   QUINTAVO_SESSION_STEPS=n       n steps each, instead of the test's own length.
// Without QUINTAVO_SESSION_SEED the run also takes every seed listed in
// tests/session_seeds/<Suite>.<Test>.seeds, the seeds that once failed, each
// at the length it failed at. A session test without its file fails, so that
// scripts/explore, which finds the session tests by those files, reaches it.
//
// Each run carries the line that replays it; put it in a SCOPED_TRACE so a
// failure prints it.

#include <cstdint>
#include <string>
#include <vector>

namespace quintavo::testing {

struct SessionRun {
    std::uint64_t seed = 0;
    std::size_t steps = 0;
    std::string replay;  // "QUINTAVO_SESSION_SEED=… QUINTAVO_SESSION_STEPS=… ctest -R '^Suite\.Test$'"
};

// `seeds` and `steps` are the test's own brief run for CI: seeds 1 to `seeds`.
[[nodiscard]] std::vector<SessionRun> session_runs(std::size_t seeds, std::size_t steps);

}  // namespace quintavo::testing
