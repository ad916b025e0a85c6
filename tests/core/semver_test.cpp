#include "core/semver.h"

#include <gtest/gtest.h>

#include <iterator>

namespace quintavo {
namespace {

TEST(SemanticVersions, OrderAsReleasesDo) {
    const char* ascending[] = {"0.1.9",          "0.1.33-alpha",   "0.1.33-alpha.1", "0.1.33-alpha.beta",
                               "0.1.33-beta.2",  "0.1.33-beta.11", "0.1.33-rc.1",    "0.1.33",
                               "0.1.33+build.1", "0.1.33+build.2", "0.1.34",         "0.2.0",
                               "1.0.0",          "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_FALSE(*b < *a) << ascending[i + 1] << " < " << ascending[i];
    }
    for (const char* bad : {"0.1", "0.1.33.1", "01.1.1", "0.1.x", "0.1.33-", "0.1.33-01", "0.1.33+", "v0.1.33", ""})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    EXPECT_EQ(to_string(*parse_semver("1.2.3-rc.1+b.7")), "1.2.3-rc.1+b.7");
}

}  // namespace
}  // namespace quintavo
