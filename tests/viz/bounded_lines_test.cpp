#include "viz/bounded_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_capture.h"
#include "viz/lib_c_global.h"

namespace {

std::atomic<int64_t> fake_now{0};
int64_t fake_clock()
{
    return fake_now.load();
}

class BoundedLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        fake_now = 0;
        group = std::make_unique<VIZ_Debug_Group>("peer", true, 1, VIZ_Debug_Settings::print_gname);
        capture.clear();
    }
    void TearDown() override
    {
        group.reset();
        LibCGlobalDone();
    }

    BoundedLines::Limits limits(uint32_t burst) const { return {burst, 1000, fake_clock}; }

    std::unique_ptr<VIZ_Debug_Group> group;
    Debug_Capture capture;
};

} // namespace

// A flood writes the burst, then one summary per interval that says how
// many lines it left out; a quiet interval writes nothing.
TEST_F(BoundedLinesTest, AFloodWritesTheBurstAndOneSummaryPerInterval)
{
    BoundedLines lines(*group, 1, "unknown channels", limits(3));
    int written = 0;
    for (int i = 0; i < 10; ++i)
        written += lines.Print("frame %d for an unknown channel\n", i);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(capture.count("for an unknown channel"), 3u);
    EXPECT_EQ(capture.count("more lines left out"), 0u) << "no summary before the interval ends";

    fake_now = 999;
    lines.Flush();
    EXPECT_EQ(capture.count("more lines left out"), 0u) << capture.text();

    fake_now = 1000;
    EXPECT_TRUE(lines.Print("frame %d for an unknown channel\n", 10));
    EXPECT_TRUE(capture.contains("[peer] unknown channels: 7 more lines left out in the last 1 s\n")) << capture.text();
    EXPECT_EQ(capture.count("frame 10 for"), 1u);

    // An interval in which nothing was left out ends without a summary.
    fake_now = 5000;
    lines.Flush();
    EXPECT_EQ(capture.count("more lines left out"), 1u) << capture.text();
    EXPECT_EQ(lines.LeftOut(), 7u);
}

// The last interval's summary is written when its owner goes, so a flood
// that ends with the peer is still told.
TEST_F(BoundedLinesTest, TheLastSummaryIsWrittenAtTheEnd)
{
    {
        BoundedLines lines(*group, 0, "failed proofs", limits(1));
        fake_now = 100;
        for (int i = 0; i < 4; ++i)
            lines.Print("proof failed from 127.0.0.%d\n", i + 1);
        fake_now = 600;
    }
    EXPECT_EQ(capture.count("proof failed from"), 1u) << capture.text();
    EXPECT_TRUE(capture.contains("failed proofs: 3 more lines left out in the last 1 s\n")) << capture.text();
}

// A line the group would not write at that level neither uses the burst
// nor counts as left out.
TEST_F(BoundedLinesTest, LinesTheGroupDropsAreNotCounted)
{
    BoundedLines detail(*group, 2, "detail", limits(1));
    BoundedLines warning(*group, 1, "warnings", limits(1));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(detail.Print("detail %d\n", i));
    EXPECT_EQ(detail.LeftOut(), 0u);
    EXPECT_TRUE(warning.Print("a warning\n"));
    EXPECT_EQ(capture.count("detail"), 0u) << capture.text();
}

// Many threads share one kind: exactly the burst is written and every
// other line is counted once.
TEST_F(BoundedLinesTest, ThreadsShareOneBurst)
{
    BoundedLines lines(*group, 1, "cut connections", limits(5));
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                written += lines.Print("connection cut\n");
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(written.load(), 5);
    EXPECT_EQ(lines.LeftOut(), 8u * 2000u - 5u);
    EXPECT_EQ(capture.count("connection cut\n"), 5u);
}
