// Version texts as numbers: groups compare as numbers, more groups rank
// higher, anything but digits and points is skipped.
#include <gtest/gtest.h>

#include "service/engine_update.h"

namespace {

TEST(VersionNumber, GroupsOfDigitsScaledByOneHundredThousand)
{
    EXPECT_EQ(VersionNumber("11.0.2"), 110000000002.0);
    EXPECT_EQ(VersionNumber("11.0.02"), VersionNumber("11.0.2"));
    EXPECT_EQ(VersionNumber("v11.0.2 beta"), VersionNumber("11.0.2"));
    EXPECT_EQ(VersionNumber(""), 0.0);
    EXPECT_EQ(VersionNumber(nullptr), 0.0);
    EXPECT_EQ(VersionNumber("Unknown"), 0.0);
    EXPECT_GT(VersionNumber("11.0.10"), VersionNumber("11.0.2"));
    EXPECT_GT(VersionNumber("11.0.3"), VersionNumber("11.0.2"));
    EXPECT_LT(VersionNumber("11.0.1"), VersionNumber("11.0.2"));
    EXPECT_LT(VersionNumber("12"), VersionNumber("11.0.2"));
    EXPECT_GT(VersionNumber("11.0.2.1"), VersionNumber("11.0.2"));
    EXPECT_EQ(VersionNumber("1..2"), 10000000002.0);
}

TEST(VersionNumber, OwnVersionIsTheReleaseWhenUnstamped)
{
    EXPECT_STREQ(OwnEngineHostVersion(), "11.0.2");
}

} // namespace
