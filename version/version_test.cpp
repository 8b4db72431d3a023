/*
 * Checks the version text, the character filter for build metadata and the rule that one bad
 * character drops the whole suffix.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace version {
namespace {

TEST(Version, PlainString) { EXPECT_EQ(String(), "0.20.0"); }

TEST(Version, BuildMetadata) {
    struct Case {
        const char* build;
        const char* want;
    } cases[] = {
        {"", "0.20.0"},
        {"abc-123", "0.20.0+abc-123"},
        {"abc.123", "0.20.0"},
        {"abc_1", "0.20.0"},
        {"caf\xc3\xa9", "0.20.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(internal::versionWithBuild(c.build), c.want) << c.build;
    }
}

TEST(Version, Normalize) {
    // The filter alone removes just the bad characters; versionWithBuild uses any such difference
    // as its reason to reject.
    EXPECT_EQ(internal::normalizeVerString("a.b-c"), "ab-c");
    EXPECT_EQ(internal::normalizeVerString(""), "");
    EXPECT_EQ(internal::normalizeVerString("x\xc3\xa9y"), "xy");
}

}  // namespace
}  // namespace version
