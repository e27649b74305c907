#include "engine/decoding/jitter_buffer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// Owns integer packet handles, each with a sample count, and checks that
// every handle is released at most once and only while it is live.
class Owner : public cJB_CallBack {
public:
    uint32_t now = 0;
    std::map<intptr_t, int> samples; // live handles
    std::vector<intptr_t> freed;
    std::vector<cJB_Event> events;
    int errors = 0;
    intptr_t next_handle = 1000;
    bool refuse_split = false;

    intptr_t New(int sample_count)
    {
        intptr_t h = next_handle++;
        samples[h] = sample_count;
        return h;
    }

    uint32_t CurrentTime() override { return now; }
    void FreePacket(intptr_t handle, int size) override
    {
        auto it = samples.find(handle);
        if (it == samples.end() || size != it->second) {
            ++errors;
            return;
        }
        samples.erase(it);
        freed.push_back(handle);
    }
    int PacketSamples(intptr_t handle, int size) override
    {
        auto it = samples.find(handle);
        if (it == samples.end() || size != it->second) {
            ++errors;
            return 0;
        }
        return it->second;
    }
    // One byte per sample, so sizes and sample counts agree.
    bool SplitPacket(intptr_t handle, int size, intptr_t* first, int* first_size, intptr_t* second, int* second_size,
                     int n) override
    {
        if (refuse_split || samples.count(handle) == 0 || n >= size)
            return false;
        *first = New(n);
        *first_size = n;
        *second = New(size - n);
        *second_size = size - n;
        return true;
    }
    void OnEvent(const cJB_Event* e) override { events.push_back(*e); }

    // The caller's side: a handed-out piece is freed by its owner.
    void Consume(intptr_t handle)
    {
        if (handle == 0)
            return;
        if (samples.erase(handle) == 0)
            ++errors;
    }
    bool Live(intptr_t h) const { return samples.count(h) != 0; }
    int Count(uint8_t code) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.code == code;
        return n;
    }
};

class JitterBufferTest : public ::testing::Test {
protected:
    void SetUp() override { jb = cJB_Create(&owner, 20); }
    void TearDown() override
    {
        if (jb != nullptr)
            cJB_Destroy(jb);
        EXPECT_EQ(owner.errors, 0);
        EXPECT_TRUE(owner.samples.empty()) << owner.samples.size() << " pieces never released";
    }

    // Puts a packet of n samples; returns its handle.
    intptr_t Put(uint32_t ts, uint16_t seq, int n = 160, int* result = nullptr)
    {
        intptr_t h = owner.New(n);
        int r = cJB_PutPacket(jb, h, ts, seq, -n);
        if (result != nullptr)
            *result = r;
        return h;
    }

    struct Halves {
        int result;
        intptr_t first, second;
        int first_size, second_size;
    };
    // A 20 ms get whose pieces the test then owns and frees.
    Halves Get()
    {
        Halves g{0, -7, -7, -7, -7};
        g.result = cJB_Get20ms(jb, &g.first, &g.second, &g.first_size, &g.second_size);
        owner.Consume(g.first);
        if (g.second != g.first)
            owner.Consume(g.second);
        return g;
    }

    Owner owner;
    cJB* jb = nullptr;
};

TEST_F(JitterBufferTest, FirstPacketIsPlayedAfterTheStartDelay)
{
    intptr_t h = Put(1000, 1);
    EXPECT_EQ(cJB_PlayState(jb), 1);
    EXPECT_EQ(cJB_PlayoutPoint(jb), 1000u - 320u);
    Halves a = Get(), b = Get();
    EXPECT_EQ(a.first, 0);
    EXPECT_EQ(b.first, 0);
    Halves c = Get();
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.first, h);
    EXPECT_EQ(c.second, h);
    EXPECT_EQ(c.first_size, 160);
    EXPECT_EQ(c.second_size, -7) << "the second size is left as it was";
    EXPECT_EQ(cJB_PlayState(jb), 0) << "an emptied queue makes the buffer idle";
}

TEST_F(JitterBufferTest, ReorderedPacketIsInsertedOrDroppedWhenLate)
{
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "late" : "in time");
        cJB_Destroy(jb);
        jb = cJB_Create(&owner, 20);
        intptr_t h0 = Put(0, 1);
        if (late) {
            for (int i = 0; i < 4; ++i)
                Get(); // plays 0; the playout point passes 160
        }
        intptr_t h320 = Put(320, 3);
        intptr_t h160 = Put(160, 2);
        int32_t st[CJB_STATS];
        cJB_GetStatistics(jb, st);
        EXPECT_EQ(st[CJB_STAT_REORDERED], 1);
        EXPECT_EQ(st[CJB_STAT_LATE_DROPS], late ? 1 : 0);
        EXPECT_EQ(owner.Live(h160), !late);
        if (!late) {
            std::vector<intptr_t> played;
            for (int i = 0; i < 5; ++i) {
                Halves g = Get();
                if (g.first != 0)
                    played.push_back(g.first);
            }
            EXPECT_EQ(played, (std::vector<intptr_t>{h0, h160, h320}));
        }
    }
}

TEST_F(JitterBufferTest, DuplicateIsReleasedAndAccepted)
{
    Put(0, 1);
    int r = -1;
    intptr_t dup = Put(0, 1, 160, &r);
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(owner.Live(dup));
    EXPECT_EQ(cJB_PieceCount(jb), 1);
}

TEST_F(JitterBufferTest, TimestampJumpIsDroppedUntilTheQueueDrains)
{
    Put(0, 1);
    Put(160, 2);
    intptr_t jump = Put(160 + 3201, 3);
    EXPECT_FALSE(owner.Live(jump)) << "dropped while others are queued";
    int32_t st[CJB_STATS];
    cJB_GetStatistics(jb, st);
    EXPECT_EQ(st[CJB_STAT_DISCONTINUITY_DROPS], 1);
    for (int i = 0; i < 5; ++i)
        Get();
    EXPECT_EQ(cJB_PieceCount(jb), 0);
    intptr_t next = Put(100000, 4);
    EXPECT_TRUE(owner.Live(next));
    EXPECT_EQ(cJB_PlayState(jb), 1);
    EXPECT_EQ(cJB_PlayoutPoint(jb), 100000u - 320u) << "resynchronised";
}

TEST_F(JitterBufferTest, LongPacketIsSplitAndItsRestHeld)
{
    intptr_t h30 = Put(0, 1, 240);
    Put(240, 2, 160);
    Get();
    Get();
    Halves a = Get();
    EXPECT_EQ(a.result, 0);
    EXPECT_NE(a.first, h30);
    EXPECT_EQ(a.first, a.second) << "the first 160 samples cover both halves";
    EXPECT_FALSE(owner.Live(h30)) << "the split packet is released by the buffer";
    EXPECT_EQ(cJB_PieceCount(jb), 2) << "held rest plus the queued packet";
    Halves b = Get();
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.first_size, 80);
    EXPECT_EQ(b.second_size, 80);
    EXPECT_NE(b.first, b.second);
    EXPECT_EQ(cJB_PieceCount(jb), 1) << "the next packet's second half is held";
}

TEST_F(JitterBufferTest, FullPoolDropsTheOldest)
{
    std::vector<intptr_t> h;
    for (int i = 0; i < 21; ++i)
        h.push_back(Put(160 * i, static_cast<uint16_t>(i + 1)));
    EXPECT_FALSE(owner.Live(h[0]));
    EXPECT_TRUE(owner.Live(h[20]));
    EXPECT_EQ(cJB_PieceCount(jb), 20);
    int32_t st[CJB_STATS];
    cJB_GetStatistics(jb, st);
    EXPECT_EQ(st[CJB_STAT_OVERFLOW_DROPS], 1);
    EXPECT_EQ(cJB_PlayoutPoint(jb), 160u) << "the playout point moves to the new head";
}

TEST_F(JitterBufferTest, HeadEightySamplesAheadGivesEightySamplesOfSilence)
{
    Put(0, 1, 160);
    intptr_t next = Put(240, 2, 160); // 80 samples missing in between
    Get();
    Get();
    Get();
    Halves g = Get();
    EXPECT_EQ(g.result, 0);
    EXPECT_EQ(g.first, 0) << "80 samples of silence first";
    EXPECT_NE(g.second, 0);
    EXPECT_EQ(g.second_size, 80) << "then the first half of the next packet";
    EXPECT_FALSE(owner.Live(next)) << "split";
    EXPECT_EQ(cJB_PlayoutPoint(jb), 400u);
    int32_t st[CJB_STATS];
    cJB_GetStatistics(jb, st);
    EXPECT_EQ(st[CJB_STAT_GAPS], 1);
    EXPECT_EQ(st[CJB_STAT_MISALIGNED_GAPS], 0);
    Halves rest = Get();
    EXPECT_NE(rest.first, 0) << "the held half";
    EXPECT_EQ(rest.first_size, 80);
    EXPECT_EQ(rest.second, 0);
}

TEST_F(JitterBufferTest, Parameters)
{
    EXPECT_EQ(cJB_SetParam(jb, 4, 7), CJB_BAD_VALUE);
    EXPECT_EQ(cJB_GetParam(jb, 4), 240);
    EXPECT_EQ(cJB_SetParam(jb, 11, 524288), CJB_BAD_VALUE);
    EXPECT_EQ(cJB_SetParam(jb, 4, 8), 0);
    EXPECT_EQ(cJB_SetParam(jb, 3, -1), CJB_BAD_VALUE);
    EXPECT_EQ(cJB_SetParam(jb, 16, 1), CJB_BAD_INDEX);
    EXPECT_EQ(cJB_GetParam(jb, 16), CJB_BAD_INDEX);
    int32_t values[CJB_PARAMS];
    ASSERT_EQ(cJB_GetParams(jb, values), 0);
    EXPECT_EQ(values[1], 320);
    EXPECT_EQ(values[12], 3200);
    values[2] = 5;
    values[11] = 3; // refused: the earlier ones stay set
    EXPECT_EQ(cJB_SetParams(jb, values), CJB_BAD_VALUE);
    EXPECT_EQ(cJB_GetParam(jb, 2), 5);
    EXPECT_EQ(cJB_GetParam(jb, 11), 240);
}

// A 20 ms get can fail after handing out its first half; that half is the
// caller's, whatever the result.
TEST_F(JitterBufferTest, ErrorResultStillHandsOutTheFirstHalf)
{
    intptr_t a = Put(0, 1, 80);
    intptr_t empty = owner.New(0);
    cJB_PutPacket(jb, empty, 80, 2, 0); // a packet that holds no samples
    Get();
    Get();
    intptr_t first = 0, second = 0;
    int s1 = 0, s2 = 0;
    int r = cJB_Get20ms(jb, &first, &second, &s1, &s2);
    EXPECT_EQ(r, CJB_BAD_PIECE);
    EXPECT_EQ(first, a);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(owner.Live(a)) << "not released by the buffer";
    owner.Consume(first);
    // The empty piece was a data piece (length 0): the buffer frees it by
    // FreeData, which this owner does not track.
    owner.samples.erase(empty);
}

TEST_F(JitterBufferTest, UnsplittablePieceIsReleasedWithAnError)
{
    owner.refuse_split = true;
    Put(0, 1, 240);
    Get();
    Get();
    Halves g = Get();
    EXPECT_EQ(g.result, CJB_BAD_PIECE);
    EXPECT_EQ(g.first, 0);
    EXPECT_EQ(cJB_PieceCount(jb), 0);
}

// The arrival clock is taken in its own unit and compared with timestamps
// as they are: with a millisecond clock a packet 20 ms after the previous
// one arrives 140 "units" early, so every in-order put resets the transit
// baseline, and a packet 200 ms late is only 60 units of excess.
TEST_F(JitterBufferTest, ArrivalClockIsComparedWithTimestampsUnconverted)
{
    cJB_EnableEvents(jb, true);
    owner.now = 1000;
    Put(0, 1);
    for (int i = 1; i <= 4; ++i) {
        owner.now = 1000 + 20 * i;
        Put(160 * i, static_cast<uint16_t>(i + 1));
    }
    EXPECT_EQ(owner.Count(CJB_EVENT_BASELINE_RESET), 4);
    owner.events.clear();
    owner.now = 1000 + 20 * 5 + 200;
    Put(160 * 5, 6);
    EXPECT_EQ(owner.Count(CJB_EVENT_BASELINE_RESET), 0);
    owner.now = 1000 + 20 * 6;
    Put(160 * 6, 7);
    ASSERT_EQ(owner.Count(CJB_EVENT_PEAK), 1);
    for (const auto& e : owner.events) {
        if (e.code == CJB_EVENT_PEAK) {
            EXPECT_EQ(e.value32b, 60u);
        }
    }
    // The target stays near the start delay: it decays slowly and the small
    // step lifts it by 8 whenever it is within 320 of the peak (319 -> 327
    // with peak 0, then 327 -> 335 with peak 60).
    EXPECT_EQ(cJB_TargetDelay(jb), 335);
}

TEST_F(JitterBufferTest, EventsFollowTheMask)
{
    cJB_EnableEvents(jb, true);
    cJB_SetEventMask(jb, 1u << CJB_EVENT_IDLE_SILENCE);
    Put(0, 1);
    Get();
    ASSERT_EQ(owner.events.size(), 1u);
    EXPECT_EQ(owner.events[0].code, CJB_EVENT_IDLE_SILENCE);
    EXPECT_EQ(owner.events[0].value16, 160);
    Put(0, 1); // duplicate: masked out
    EXPECT_EQ(owner.events.size(), 1u);
}

// Catch-up: with the playout point far behind the newest packet, the
// oldest packets are dropped so that the delay comes back to the target.
TEST_F(JitterBufferTest, CatchUpDropsTheOldestWhenTheDelayGrows)
{
    owner.now = 0;
    Put(0, 1);
    Get();
    Get();
    Get(); // plays 0; idle again
    // A burst of 8 packets at once, arriving as if all were on time.
    for (int i = 1; i <= 8; ++i)
        Put(160 * i, static_cast<uint16_t>(i + 1));
    Get(); // playing from 160
    owner.now = 0;
    std::vector<intptr_t> burst;
    for (int i = 9; i <= 14; ++i)
        burst.push_back(Put(160 * i, static_cast<uint16_t>(i + 1)));
    int32_t st[CJB_STATS];
    cJB_GetStatistics(jb, st);
    // At 1440 the delay is 1120 > target 323 + 320: aim 1117, so 320..960
    // go and playing resumes at 1120; at 1920 (delay 800 > 321 + 320, aim
    // 1599) 1120..1440 go and playing resumes at 1600.
    EXPECT_EQ(st[CJB_STAT_CATCH_UP_DROPS], 8);
    EXPECT_EQ(cJB_PlayoutPoint(jb), 1600u);
    EXPECT_EQ(cJB_PieceCount(jb), 5);
    EXPECT_TRUE(owner.Live(burst.back()));
}

// Seeded random puts and gets: every piece is handed out once or released
// once, never both, and nothing is left after the buffer is destroyed.
TEST_F(JitterBufferTest, RandomTrafficKeepsOwnershipExact)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        uint32_t ts = rng();
        uint16_t seq = static_cast<uint16_t>(rng());
        for (int step = 0; step < 300; ++step) {
            owner.now += rng() % 60;
            switch (rng() % 6) {
            case 0:
            case 1:
            case 2: {
                static const int sizes[] = {80, 160, 160, 240, 320, 480, 0};
                int n = sizes[rng() % 7];
                uint32_t jitter = (rng() % 8 == 0) ? static_cast<uint32_t>(rng() % 9000) - 4500 : 0;
                uint16_t sjitter = (rng() % 10 == 0) ? static_cast<uint16_t>(rng() % 50 - 25) : 0;
                intptr_t h = owner.New(n);
                int r = cJB_PutPacket(jb, h, ts + jitter, static_cast<uint16_t>(seq + sjitter), -n);
                if (r == CJB_NO_NODE)
                    owner.Consume(h);
                ts += static_cast<uint32_t>(n == 0 ? 160 : n);
                ++seq;
                break;
            }
            case 3:
            case 4:
                Get();
                break;
            default: {
                intptr_t h = 0;
                int s = 0;
                cJB_Get10ms(jb, &h, &s);
                owner.Consume(h);
            }
            }
            ASSERT_EQ(owner.errors, 0) << "round " << round << " step " << step;
        }
        // Zero-sample pieces are data pieces to the buffer (length 0); they
        // leave through FreeData, which this owner does not see.
        cJB_Destroy(jb);
        for (auto it = owner.samples.begin(); it != owner.samples.end();) {
            it = it->second == 0 ? owner.samples.erase(it) : std::next(it);
        }
        ASSERT_TRUE(owner.samples.empty()) << "round " << round;
        jb = cJB_Create(&owner, 20);
    }
}

} // namespace
