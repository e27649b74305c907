// Version texts as numbers: groups compare as numbers, more groups rank
// higher, anything but digits and points is skipped.
#include <string>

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

// The comparison the update check uses: group by group, each as a number
// of any length, so more groups never make an older release newer.
TEST(CompareVersions, GroupByGroupAsNumbers)
{
    struct Row {
        const char* a;
        const char* b;
        int sign;
    };
    const Row rows[] = {
        {"1.0.0.0", "11.0.2", -1},
        {"11.0.10", "11.0.2", 1},
        {"11.0.2", "11.0.02", 0},
        {"11.0.2.0", "11.0.2", 0},
        {"11.0.2.1", "11.0.2", 1},
        {"12", "11.0.2", 1},
        {"v11.0.3 beta", "11.0.2", 1},
        {"Unknown", "11.0.2", -1},
        {"", "0", 0},
        {"99999999999999999999999.1", "99999999999999999999999.0", 1},
        {"11.0.2", "100000000000000000000.0", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        const int c = CompareVersions(r.a, r.b);
        EXPECT_EQ((c > 0) - (c < 0), r.sign);
        const int back = CompareVersions(r.b, r.a);
        EXPECT_EQ((back > 0) - (back < 0), -r.sign);
    }
}

TEST(VersionNumber, OwnVersionIsTheReleaseWhenUnstamped)
{
    EXPECT_STREQ(OwnEngineHostVersion(), "11.0.2");
}

} // namespace
