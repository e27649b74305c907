/*
 * Checks G.711 expansion, compression, law conversion, gain and tone generation against sources
 * that share no code with them: sox, two reference compressors and a measure of tone power. The
 * expansion table is compared with sox, and its values then feed the reference compressors in
 * other tests, so a wrong expansion entry can show up in several places. The two tests that use
 * sox skip when it is not installed; the rest run without outside tools. All of them read the one
 * table object returned by G711Tables::Instance().
 */
#include "engine/decoding/g711.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "decoding/decoding_test_util.h"

using namespace decoding_test;

namespace {

// An independent reading of the compression rules, by segment search over
// the segment end points rather than by bit position.
uint8_t ReferenceUlaw(int s)
{
    static const int kEnds[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
    int mask = 0xFF;
    if (s < 0) {
        s = -s;
        mask = 0x7F;
    }
    // The clip and the bias add up to at most 32767, the last segment end, so the search below
    // stops inside the table. For 1000 the sum is 1132, which lies in segment 3; 1132 >> 6 is 17,
    // leaving mantissa 1, and 0x31 ^ 0xFF gives 0xCE. For -1000 the other mask gives 0x4E.
    s = std::min(s, 32635) + 132;
    int seg = 0;
    while (s > kEnds[seg])
        ++seg;
    return static_cast<uint8_t>(((seg << 4) | ((s >> (seg + 3)) & 0x0F)) ^ mask);
}

uint8_t ReferenceAlaw(int s)
{
    static const int kEnds[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
    int mask = 0xD5;
    if (s < 0) {
        // The offset of 8 sends -1 to -8 to magnitude 0, hence code 0x55, and keeps -32768 at
        // 32760, within the last segment.
        s = std::max(-s - 8, 0);
        mask = 0x55;
    }
    int seg = 0;
    while (s > kEnds[seg])
        ++seg;
    // Segments 0 and 1 share a step of 16, so both shift by 4. For 1000 the segment is 2, 1000 >>
    // 5 is 31, the mantissa is 15, and 0x2F ^ 0xD5 gives 0xFA.
    int mantissa = (s >> (seg == 0 ? 4 : seg + 3)) & 0x0F;
    return static_cast<uint8_t>(((seg << 4) | mantissa) ^ mask);
}

// All 256 codes decoded (or converted) by sox.
std::vector<uint8_t> Sox(const char* in_type, const char* out_args)
{
    // Removed on return, after the output has been read into memory.
    TempDir dir;
    std::array<uint8_t, 256> codes;
    std::iota(codes.begin(), codes.end(), 0);
    WriteBytes(dir.File("in.raw"), codes.data(), codes.size());
    CommandResult r = RunCommand(std::string("sox -t ") + in_type + " -r 8000 -c 1 '" + dir.File("in.raw") + "' " + out_args + " '" +
                                 dir.File("out.raw") + "' 2>&1");
    // ASSERT cannot be used in a function that returns a value. If sox fails and leaves no output
    // file, the result is empty and the size checks of the callers stop the test.
    EXPECT_EQ(r.status, 0) << r.output;
    return ReadBytes(dir.File("out.raw"));
}

} // namespace

TEST(G711Tables, ExpansionEqualsSoxForEveryCode)
{
    if (!HaveTool("sox"))
        GTEST_SKIP() << "sox is not installed";
    const G711Tables& t = G711Tables::Instance();
    struct Case {
        const char* type;
        int law;
    } cases[] = {{"ul", G711_ULAW}, {"al", G711_ALAW}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out = Sox(c.type, "-t s16 -e signed -b 16 -L");
        // Two bytes for each of 256 codes; the loop below would read past a shorter result.
        ASSERT_EQ(out.size(), 512u) << c.type;
        for (int code = 0; code < 256; ++code) {
            // The -L option makes sox write the low byte first. Bytes 84 82 join to 0x8284, and
            // the cast restores the sign: -32124.
            auto expected = static_cast<int16_t>(out[2 * code] | (out[2 * code + 1] << 8));
            EXPECT_EQ(t.decode[c.law][code], expected) << c.type << " code " << code;
        }
        std::vector<int16_t> expanded(256);
        std::array<uint8_t, 256> codes;
        std::iota(codes.begin(), codes.end(), 0);
        G711_Expand(codes.data(), expanded.data(), 256, c.law);
        EXPECT_TRUE(std::equal(expanded.begin(), expanded.end(), t.decode[c.law]));
    }
}

TEST(G711Tables, AlawToUlawEqualsSoxForEveryCode)
{
    if (!HaveTool("sox"))
        GTEST_SKIP() << "sox is not installed";
    std::vector<uint8_t> out = Sox("al", "-t ul");
    ASSERT_EQ(out.size(), 256u);
    std::array<uint8_t, 256> codes;
    std::iota(codes.begin(), codes.end(), 0);
    G711_AlawToUlaw(codes.data(), codes.data(), 256); // in place
    // The conversion has overwritten the source codes, so the loop index stands for the A-law
    // code.
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(codes[code], out[code]) << "A-law code " << code;
}

TEST(G711Tables, EncodeTablesFollowTheCompressionOfEveryEntry)
{
    const G711Tables& t = G711Tables::Instance();
    for (int j = 0; j < 16384; ++j) {
        // The index is the sample's 16-bit pattern divided by four: 8191 gives 32764, 8192 gives
        // -32768 and 16383 gives -4.
        int s = static_cast<int16_t>(static_cast<uint16_t>(j * 4));
        ASSERT_EQ(t.encode[G711_ULAW][j], ReferenceUlaw(s)) << "entry " << j;
        ASSERT_EQ(t.encode[G711_ALAW][j], ReferenceAlaw(s)) << "entry " << j;
    }
    // One entry beyond the 16384 bit patterns serves -1, which would otherwise have no entry of
    // its own.
    EXPECT_EQ(t.encode[G711_ULAW][16384], ReferenceUlaw(-1));
    EXPECT_EQ(t.encode[G711_ALAW][16384], ReferenceAlaw(-1));
}

TEST(G711Tables, CompressionOfEveryExpansionGivesTheCodeBack)
{
    const G711Tables& t = G711Tables::Instance();
    for (int law : {G711_ULAW, G711_ALAW}) {
        for (int code = 0; code < 256; ++code) {
            int expected = (law == G711_ULAW && code == 0x7F) ? 0xFF : code; // mu-law has two zeros
            // A-law needs no exception because it has no zero: its smallest values are 8 and -8,
            // each with its own code.
            EXPECT_EQ(G711_EncodeSample(t.decode[law][code], law), expected) << "law " << law << " code " << code;
        }
    }
}

TEST(G711Tables, ConversionTablesAreCompressionsOfTheOtherLaw)
{
    const G711Tables& t = G711Tables::Instance();
    for (int code = 0; code < 256; ++code) {
        EXPECT_EQ(t.alaw_to_ulaw[code], ReferenceUlaw(t.decode[G711_ALAW][code]));
        EXPECT_EQ(t.ulaw_to_alaw[code], ReferenceAlaw(t.decode[G711_ULAW][code]));
    }
    std::array<uint8_t, 256> codes, back;
    std::iota(codes.begin(), codes.end(), 0);
    // The destination comes first, and here it is separate from the source.
    G711_UlawToAlaw(back.data(), codes.data(), 256);
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(back[code], t.ulaw_to_alaw[code]);
}

TEST(G711Tables, SpecialValues)
{
    const G711Tables& t = G711Tables::Instance();
    EXPECT_EQ(t.decode[G711_ULAW][0xFF], 0);
    EXPECT_EQ(t.decode[G711_ULAW][0x7F], 0);
    EXPECT_EQ(t.decode[G711_ALAW][0xD5], 8);
    EXPECT_EQ(t.decode[G711_ALAW][0x55], -8);
    EXPECT_EQ(G711_EncodeSample(0, G711_ULAW), 0xFF);
    EXPECT_EQ(G711_EncodeSample(0, G711_ALAW), 0xD5);

    struct Case {
        int32_t sample;
        int32_t same_as;
    } cases[] = {{-2, -1}, {-3, -1}, {40000, 32767}, {1 << 30, 32767}, {-40000, -32768}, {-5, -4}, {7, 4}};
    // Samples beyond 16 bits are limited before the lookup. Within the range, 7 uses entry 1, that
    // of 4, and -5 uses entry 16383, that of -4.
    for (int law : {G711_ULAW, G711_ALAW}) {
        EXPECT_EQ(G711_EncodeSample(-1, law), t.encode[law][16384]);
        for (const Case& c : cases) {
            EXPECT_EQ(G711_EncodeSample(c.sample, law), G711_EncodeSample(c.same_as, law)) << "law " << law << " " << c.sample;
        }
    }
    // Every 16-bit sample goes through the entry of its bit pattern divided by
    // four (negative samples offset so that -1..-3 share -1's entry).
    std::vector<int16_t> all(65536);
    // The start value is an int, so counting one past 32767 at the end does not overflow.
    std::iota(all.begin(), all.end(), -32768);
    std::vector<uint8_t> codes(all.size());
    G711_Compress(all.data(), codes.data(), static_cast<int>(all.size()), G711_ALAW);
    for (size_t i = 0; i < all.size(); ++i) {
        int s = all[i];
        int index = s >= 0 ? s >> 2 : (s + 65539) >> 2;
        // Entry 16384 times four wraps to 0 in 16 bits, which would select the positive code, so
        // -1 is put in by hand.
        int rounded = index == 16384 ? -1 : static_cast<int16_t>(static_cast<uint16_t>(index * 4));
        ASSERT_EQ(codes[i], ReferenceAlaw(rounded)) << s;
    }
}

TEST(G711Tables, SineAndGainFactors)
{
    const G711Tables& t = G711Tables::Instance();
    EXPECT_EQ(t.sine[0], 0);
    // The table holds one period in 8000 entries, so a quarter period is entry 2000.
    EXPECT_EQ(t.sine[2000], 16383);
    EXPECT_EQ(t.sine[6000], -16383);
    EXPECT_EQ(t.sine[1000], 11585); // 16383 / sqrt(2) = 11584.5, half away from zero
    // Factors are scaled by 4096 and indexed from the lowest step. They match decibels with the
    // fraction dropped: 4096 * 10^(6/20) is 8172.6, stored as 8172.
    EXPECT_EQ(t.gain_factor[0 - kG711MinGainStep], 4096);
    EXPECT_EQ(t.gain_factor[6 - kG711MinGainStep], 8172);
    EXPECT_EQ(t.gain_factor[-10 - kG711MinGainStep], 1295);
    EXPECT_EQ(t.gain_factor[12 - kG711MinGainStep], 16306);
}

TEST(G711Gain, StepsScaleAndAreLimited)
{
    const G711Tables& t = G711Tables::Instance();
    std::array<uint8_t, 256> codes, out, limited;
    std::iota(codes.begin(), codes.end(), 0);
    for (int law : {G711_ULAW, G711_ALAW}) {
        // Step 0 still decodes and encodes again, so mu-law 0x7F comes out as 0xFF.
        G711_ApplyGain(codes.data(), out.data(), 256, 0, law);
        for (int c = 0; c < 256; ++c)
            EXPECT_EQ(out[c], G711_EncodeSample(t.decode[law][c], law));
        G711_ApplyGain(codes.data(), out.data(), 256, 6, law);
        for (int c = 0; c < 256; ++c) {
            // The product may leave the 16-bit range, and encoding then limits it: 32124 becomes
            // 64091 and is encoded as 32767.
            EXPECT_EQ(out[c], G711_EncodeSample((8172 * t.decode[law][c]) >> 12, law)) << c;
        }
        G711_ApplyGain(codes.data(), out.data(), 256, 12, law);
        // Steps outside the table use its ends: 40 acts as 12, and -99 below acts as -10.
        G711_ApplyGain(codes.data(), limited.data(), 256, 40, law);
        EXPECT_EQ(out, limited);
        G711_ApplyGain(codes.data(), out.data(), 256, -10, law);
        G711_ApplyGain(codes.data(), limited.data(), 256, -99, law);
        EXPECT_EQ(out, limited);
    }
}

TEST(G711Tones, FrequencyPhaseAndContinuation)
{
    std::vector<uint8_t> whole(8000), first(160), second(160);
    std::vector<int16_t> pcm(8000);
    for (int law : {G711_ULAW, G711_ALAW}) {
        EXPECT_EQ(G711_Tone(whole.data(), 1000, 8000, 0, law, 0), 8000);
        G711_Expand(whole.data(), pcm.data(), 8000, law);
        EXPECT_GT(ToneShare(pcm, 1000), 0.95);
        // Near this peak a mu-law step is 1024 wide, so rounding alone can shift the value by 512.
        EXPECT_NEAR(*std::max_element(pcm.begin(), pcm.end()), 16383, 600);

        // A tone continued from sample 160 joins the first block seamlessly.
        G711_Tone(first.data(), 440, 160, 0, law, 0);
        // The last argument is the sample number at which the block starts, so 160 continues the
        // first block.
        G711_Tone(second.data(), 440, 160, 0, law, 160);
        G711_Tone(whole.data(), 440, 320, 0, law, 0);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
        EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + 160));

        // One 8000 is the number of samples, the other the peak amplitude checked below.
        G711_ToneLinear(whole.data(), 697, 8000, 8000, law, 0);
        G711_Expand(whole.data(), pcm.data(), 8000, law);
        EXPECT_GT(ToneShare(pcm, 697), 0.95);
        EXPECT_NEAR(*std::max_element(pcm.begin(), pcm.end()), 8000, 300);

        EXPECT_EQ(G711_DualTone(whole.data(), 697, 1209, 8000, 0, 0, law, 0), (1209 * 8000) % 8000);
        G711_Expand(whole.data(), pcm.data(), 8000, law);
        EXPECT_GT(ToneShare(pcm, 697) + ToneShare(pcm, 1209), 0.95);
        EXPECT_NEAR(ToneShare(pcm, 697), ToneShare(pcm, 1209), 0.05);

        // The result is the first frequency times the sample count, modulo 8000: 35000 gives 3000.
        // The triple tone below uses its third frequency: 62000 gives 6000.
        EXPECT_EQ(G711_DualToneLinear(whole.data(), 350, 440, 100, 4000, 4000, law, 0), (350 * 100) % 8000);
        EXPECT_EQ(G711_TripleTone(whole.data(), 350, 440, 620, 100, 3000, 3000, 3000, law, 0), (620 * 100) % 8000);

        // The sweep spends its first half below the middle frequency.
        EXPECT_EQ(G711_Sweep(whole.data(), 300, 3300, 8000, 0, law), 8000);
        G711_Expand(whole.data(), pcm.data(), 8000, law);
        // An even rise from 300 to 3300 Hz covers about 300 to 675 Hz in the first 1000 samples
        // and 2925 to 3300 Hz in the last, so 500 and 3000 Hz each fall within one end.
        std::vector<int16_t> head(pcm.begin(), pcm.begin() + 1000), tail(pcm.end() - 1000, pcm.end());
        EXPECT_GT(ToneShare(head, 500), ToneShare(head, 3000));
        EXPECT_GT(ToneShare(tail, 3000), ToneShare(tail, 500));
    }
}
