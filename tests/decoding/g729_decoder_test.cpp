#include "engine/decoding/g729_decoder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <bcg729/encoder.h>
}

#include "decoding/decoding_test_util.h"
#include "engine/decoding/g711.h"

using namespace decoding_test;

namespace {

constexpr int16_t kUntouched = 0x7777;

// How many of the 160 output samples a payload of each length overwrote.
int SamplesWritten(const std::vector<int16_t>& out)
{
    int n = 0;
    for (int16_t v : out)
        n += v != kUntouched;
    return n;
}

// 2 s of a 440 Hz tone, then 2 s of silence, in 80-sample frames.
std::vector<int16_t> ToneThenSilence()
{
    std::vector<uint8_t> codes(16000);
    G711_ToneLinear(codes.data(), 440, 16000, 8000, G711_ULAW, 0);
    std::vector<int16_t> pcm(32000, 0);
    G711_Expand(codes.data(), pcm.data(), 16000, G711_ULAW);
    return pcm;
}

} // namespace

TEST(G729ChannelPool, StatesAreTakenLowestFirstAndSixteenAtMost)
{
    G729ChannelPool pool;
    for (int i = 1; i <= 16; ++i)
        EXPECT_EQ(pool.AllocDecoder(), i);
    EXPECT_EQ(pool.AllocDecoder(), 0);
    pool.FreeDecoder(0);
    pool.FreeDecoder(17);
    pool.FreeDecoder(-1);
    EXPECT_EQ(pool.AllocDecoder(), 0);
    pool.FreeDecoder(9);
    pool.FreeDecoder(4);
    EXPECT_EQ(pool.AllocDecoder(), 4);
    EXPECT_EQ(pool.AllocDecoder(), 9);

    for (int i = 1; i <= 16; ++i)
        EXPECT_EQ(pool.AllocEncoder(), i);
    EXPECT_EQ(pool.AllocEncoder(), 0);
    pool.FreeEncoder(16);
    EXPECT_EQ(pool.AllocEncoder(), 16);
}

TEST(G729ChannelPool, PayloadLengthsDecideTheFrames)
{
    G729ChannelPool pool;
    int n = pool.AllocDecoder();
    std::vector<uint8_t> payload(20, 0x5A);
    struct Case {
        int length;
        int written;
    } cases[] = {{0, 80}, {2, 80}, {10, 80}, {12, 160}, {20, 160}, {1, 0}, {11, 0}, {30, 0}};
    for (const Case& c : cases) {
        std::vector<int16_t> out(160, kUntouched);
        EXPECT_EQ(pool.DecodePayload(payload.data(), out.data(), c.length, n), 1);
        // A decoded frame can contain the marker value by chance, but not 80 times.
        EXPECT_GE(SamplesWritten(out), c.written - 4) << "length " << c.length;
        EXPECT_LE(SamplesWritten(out), c.written) << "length " << c.length;
        if (c.written == 80) {
            EXPECT_EQ(std::count(out.begin() + 80, out.end(), kUntouched), 80);
        }
    }
    for (int bad : {0, 17, -3}) {
        std::vector<int16_t> out(160, kUntouched);
        pool.DecodePayload(payload.data(), out.data(), 20, bad);
        EXPECT_EQ(SamplesWritten(out), 0);
        uint16_t frame[6] = {G729_FRAME_SPEECH};
        EXPECT_EQ(pool.DecodeFrame(frame, out.data(), bad, false), 0);
        EXPECT_EQ(pool.EncodeFrame(out.data(), frame, bad), 0);
    }
}

// States are made when they first decode: one that was never taken (as a
// channel may still use it) decodes like a fresh taken one, and a taken
// state keeps the codec state its earlier frames left.
TEST(G729ChannelPool, AStateDecodesAlikeWhetherTakenOrNot)
{
    G729ChannelPool taken_pool, untaken_pool;
    const int taken = taken_pool.AllocDecoder();
    const int untaken = 7;
    std::vector<uint8_t> payload(20);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(0x3C + 17 * i);
    std::vector<int16_t> first(160), again(160), other(160);
    for (int frame = 0; frame < 5; ++frame) {
        taken_pool.DecodePayload(payload.data(), first.data(), 20, taken);
        untaken_pool.DecodePayload(payload.data(), other.data(), 20, untaken);
        ASSERT_EQ(first, other) << "frame " << frame;
    }
    G729ChannelPool fresh_pool;
    fresh_pool.DecodePayload(payload.data(), again.data(), 20, fresh_pool.AllocDecoder());
    // The fifth pair of frames came from a state with history: not what a
    // fresh state makes of the same payload.
    EXPECT_NE(first, again);
}

// The capture's real G.729 stream, decoded through the pool, against
// ffmpeg's independent decoder on the same payloads.
TEST(G729ChannelPool, CaptureDecodesLikeFfmpeg)
{
    if (const std::string missing = MissingForTest({"sip-rtp-g729a.pcap"}, {"tshark", "ffmpeg"}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string capture = SharedCapture("sip-rtp-g729a.pcap");
    std::vector<std::vector<uint8_t>> payloads = RtpPayloads(capture);
    ASSERT_EQ(payloads.size(), 425u);

    G729ChannelPool pool;
    int n = pool.AllocDecoder();
    std::vector<uint8_t> stream;
    std::vector<int16_t> ours;
    for (const auto& p : payloads) {
        ASSERT_EQ(p.size(), 20u);
        stream.insert(stream.end(), p.begin(), p.end());
        int16_t out[160];
        pool.DecodePayload(p.data(), out, static_cast<int>(p.size()), n);
        ours.insert(ours.end(), out, out + 160);
    }

    TempDir dir;
    WriteBytes(dir.File("in.g729"), stream.data(), stream.size());
    CommandResult r = RunCommand("ffmpeg -nostdin -v error -f g729 -i '" + dir.File("in.g729") + "' -f s16le -ac 1 -ar 8000 '" +
                                 dir.File("out.raw") + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<int16_t> theirs = ReadSamples(dir.File("out.raw"));
    ASSERT_EQ(theirs.size(), ours.size());
    double c = Correlation(ours, theirs);
    RecordProperty("correlation_permille", static_cast<int>(c * 1000));
    EXPECT_GE(c, 0.99);
}

// Voice-activity detection turns silence into SID and untransmitted frames;
// decoding them gives comfort noise far below the tone, and the word form
// carries the codec's bytes in network order.
TEST(G729ChannelPool, EncodedToneAndSilenceDecodeThroughAllFrameTypes)
{
    std::vector<int16_t> input = ToneThenSilence();
    G729ChannelPool pool;
    int enc = pool.AllocEncoder();
    int dec = pool.AllocDecoder();
    bcg729EncoderChannelContextStruct* reference = initBcg729EncoderChannel(1);

    int counts[3] = {};
    std::vector<int16_t> decoded;
    for (size_t i = 0; i < input.size(); i += 80) {
        uint16_t frame[6];
        int type = pool.EncodeFrame(&input[i], frame, enc);
        ASSERT_GE(type, 0);
        ASSERT_LE(type, 2);
        ++counts[type];

        uint8_t bytes[10];
        uint8_t length = 0;
        bcg729Encoder(reference, &input[i], bytes, &length);
        ASSERT_EQ(length, type == 1 ? 10 : type == 2 ? 2
                                                     : 0);
        for (int w = 0; w < length / 2; ++w)
            EXPECT_EQ(ntohs(frame[1 + w]), (bytes[2 * w] << 8) | bytes[2 * w + 1]);

        int16_t out[80];
        ASSERT_EQ(pool.DecodeFrame(frame, out, dec, false), 80);
        decoded.insert(decoded.end(), out, out + 80);
    }
    closeBcg729EncoderChannel(reference);
    EXPECT_GT(counts[G729_FRAME_SPEECH], 150);
    EXPECT_GT(counts[G729_FRAME_SID], 0);
    EXPECT_GT(counts[G729_FRAME_NONE], 100);

    auto energy = [&](size_t from, size_t to) {
        double e = 0;
        for (size_t i = from; i < to; ++i)
            e += double(decoded[i]) * decoded[i];
        return e / double(to - from);
    };
    std::vector<int16_t> tone(decoded.begin() + 4000, decoded.begin() + 12000);
    EXPECT_GT(ToneShare(tone, 440), 0.5);
    EXPECT_LT(energy(24000, 32000), energy(4000, 12000) / 1000);
}

// A 12-byte payload is speech followed by SID: its second half continues
// as comfort noise, like a separate SID payload after the same speech.
TEST(G729ChannelPool, SpeechPlusSidPayloadEqualsTheTwoFramesInTurn)
{
    std::vector<int16_t> input = ToneThenSilence();
    G729ChannelPool encoder_pool;
    int enc = encoder_pool.AllocEncoder();
    std::vector<uint8_t> speech, sid;
    for (size_t i = 0; i < input.size() && (speech.empty() || sid.empty()); i += 80) {
        uint16_t frame[6];
        int type = encoder_pool.EncodeFrame(&input[i], frame, enc);
        const auto* b = reinterpret_cast<const uint8_t*>(frame + 1);
        if (type == G729_FRAME_SPEECH)
            speech.assign(b, b + 10);
        if (type == G729_FRAME_SID)
            sid.assign(b, b + 2);
    }
    ASSERT_FALSE(sid.empty());
    std::vector<uint8_t> combined = speech;
    combined.insert(combined.end(), sid.begin(), sid.end());

    G729ChannelPool a, b;
    int na = a.AllocDecoder(), nb = b.AllocDecoder();
    int16_t together[160], apart[160];
    a.DecodePayload(combined.data(), together, 12, na);
    b.DecodePayload(speech.data(), apart, 10, nb);
    b.DecodePayload(sid.data(), apart + 80, 2, nb);
    EXPECT_TRUE(std::equal(together, together + 160, apart));
}
