#include "engine/decoding/rtp_packet_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "decoding/capture_builder.h"
#include "engine/decoding/g711.h"

using namespace decoding_test;

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

struct Result {
    int verdict;
    std::string reason;
};

// Runs the check on an exactly sized heap copy, so that a read past the
// end is caught by the address sanitizer.
Result Check(const std::vector<uint8_t>& packet, size_t length)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length == 0 ? 1 : length]);
    if (!packet.empty())
        std::memcpy(copy.get(), packet.data(), std::min(length, packet.size()));
    char reason[64] = "";
    int v = PacketDecoder::CheckPacket(length == 0 ? nullptr : copy.get(), static_cast<int>(length), reason,
                                       sizeof(reason));
    return {v, reason};
}

TEST(CheckPacket, VerdictsAndReasons)
{
    Flow f;
    auto pcmu = [&](size_t n) { return RtpPacket(f, 0, 1, 0, Bytes(n, 0xFF)); };
    auto with = [](std::vector<uint8_t> p, size_t at, uint8_t v) {
        p[at] = v;
        return p;
    };
    const std::vector<uint8_t> good = pcmu(160);
    std::vector<uint8_t> csrc = RtpPacket(f, 0, 1, 0, Bytes(160, 0xFF), 15);
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        size_t length;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"PCMU 160", good, good.size(), {1, ""}},
        {"PCMU 240 (30 ms)", pcmu(240), pcmu(240).size(), {1, ""}},
        {"PCMU 80", pcmu(80), pcmu(80).size(), {1, ""}},
        {"empty", {}, 0, {0, "very short packet 0"}},
        {"bare IPv4 header", good, 20, {0, "very short packet 20"}},
        {"UDP header only", good, 28, {0, "very short packet 28"}},
        {"RTP header without payload", good, 40, {0, "very short packet 40"}},
        {"CSRC list eats the payload", csrc, 40 + 60, {0, "very short packet 100"}},
        {"CSRC list and payload", csrc, csrc.size(), {1, ""}},
        {"IPv6 UDP", Ipv6UdpPacket(5353, 5353, Bytes(172, 0)), 220, {0, "ipv6 next header 17"}},
        {"IPv6 header only", Ipv6UdpPacket(5353, 5353, {}), 40, {0, "very short packet 40"}},
        {"Ethernet frame start", with(with(good, 0, 0x00), 1, 0x1B), good.size(), {0, "ip version 6912"}},
        {"IPv4 header length below 20", with(good, 0, 0x44), good.size(), {0, "ip version 68"}},
        {"IPv4 header longer than the packet", with(good, 0, 0x4F), 50, {0, "ip version 79"}},
        {"IPv4 with a router alert", WithIpOptions(good), good.size() + 4, {1, ""}},
        {"IPv4 with 40 bytes of options", WithIpOptions(good, 40), good.size() + 40, {1, ""}},
        {"IPv4 options eat the payload", WithIpOptions(good, 40), 40 + 40, {0, "very short packet 80"}},
        {"IPv4 options, truncated PCMU", WithIpOptions(good), 104, {0, "rtp payload 0, lth 60"}},
        {"TCP", with(good, 9, 6), good.size(), {0, "ip protocoln 6"}},
        {"ICMP", with(good, 9, 1), good.size(), {0, "ip protocoln 1"}},
        {"RTP version 1", with(good, 28, 0x40), good.size(), {0, "rtp version 1"}},
        {"comfort noise", RtpPacket(f, 13, 1, 0, Bytes(1, 0x40)), 41, {-1, ""}},
        {"telephone event", RtpPacket(f, 101, 1, 0, Bytes(4, 0)), 44, {0, "rtp payload 101"}},
        {"marker bit is ignored", RtpPacket(f, 0x80, 1, 0, Bytes(160, 0)), 200, {1, ""}},
        {"PCMA 100", RtpPacket(f, 8, 1, 0, Bytes(100, 0xD5)), 140, {0, "rtp payload 8, lth 100"}},
        {"G.729 20", RtpPacket(f, 18, 1, 0, Bytes(20, 0)), 60, {1, ""}},
        {"G.729 22 (two frames and SID)", RtpPacket(f, 18, 1, 0, Bytes(22, 0)), 62, {1, ""}},
        {"G.729 23", RtpPacket(f, 18, 1, 0, Bytes(23, 0)), 63, {0, "rtp payload 18, lth 23"}},
        {"truncated PCMU", good, 100, {0, "rtp payload 0, lth 60"}},
        {"longer than a jitter buffer holds", pcmu(32800), pcmu(32800).size(), {0, "very long packet 32840"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Check(c.packet, c.length);
        EXPECT_EQ(r.verdict, c.expected.verdict);
        EXPECT_EQ(r.reason, c.expected.reason);
    }
}

// Only bytes that are no IP packet count as garbage towards the give-up;
// IP packets of other protocols or too short for RTP are read on, and an
// IPv4 header's options move the RTP packet on.
TEST(CheckPacket, GarbageIsWhatIsNoIpPacket)
{
    Flow f;
    const std::vector<uint8_t> good = RtpPacket(f, 0, 1, 0, Bytes(160, 0xFF));
    std::vector<uint8_t> tcp_ack = good;
    tcp_ack[9] = 6;
    std::vector<uint8_t> ihl_short = good;
    ihl_short[0] = 0x44;
    std::vector<uint8_t> ihl_long = good;
    ihl_long[0] = 0x4F;
    const std::vector<uint8_t> ipv6 = Ipv6UdpPacket(5353, 5353, Bytes(40, 0));
    const struct {
        const char* what;
        std::vector<uint8_t> packet;
        size_t length;
        bool ip_packet;
        int rtp_offset;
    } cases[] = {
        {"empty record", {}, 0, false, 28},
        {"19 bytes of an IPv4 header", good, 19, false, 28},
        {"bare IPv4 header", good, 20, true, 28},
        {"TCP acknowledgement", tcp_ack, 40, true, 28},
        {"IPv4/UDP/RTP", good, good.size(), true, 28},
        {"router alert", WithIpOptions(good), good.size() + 4, true, 32},
        {"40 bytes of options", WithIpOptions(good, 40), good.size() + 40, true, 68},
        {"options cut by the capture", WithIpOptions(good, 40), 59, false, 28},
        {"header length below 20", ihl_short, ihl_short.size(), false, 28},
        {"header length beyond the packet", ihl_long, 50, false, 28},
        {"IPv6", ipv6, ipv6.size(), true, 28},
        {"IPv6 header cut by the capture", ipv6, 39, false, 28},
        {"Ethernet frame start", std::vector<uint8_t>(200, 0x00), 200, false, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.length == 0 ? 1 : c.length]);
        if (!c.packet.empty())
            std::memcpy(copy.get(), c.packet.data(), std::min(c.length, c.packet.size()));
        char reason[64] = "";
        PacketDecoder::PacketCheck found;
        PacketDecoder::CheckPacket(c.length == 0 ? nullptr : copy.get(), static_cast<int>(c.length), reason,
                                   sizeof(reason), &found);
        EXPECT_EQ(found.ip_packet, c.ip_packet) << reason;
        EXPECT_EQ(found.rtp_offset, c.rtp_offset);
    }
}

// A packet is read by its own fields: the IPv4 total length ends the
// datagram (bytes captured after it are not read, a capture cut short is
// read as far as it goes), the UDP length ends the RTP packet, fragments
// and IPv6 have reasons of their own, and RTP refused for its payload type
// or for riding on IPv6 is told apart from what is no RTP.
TEST(CheckPacket, ReadByItsOwnFields)
{
    Flow f;
    const std::vector<uint8_t> good = RtpPacket(f, 0, 1, 0, Bytes(160, 0xFF));
    auto set16 = [](std::vector<uint8_t> p, size_t at, uint16_t v) {
        Put16(p, at, v);
        return p;
    };
    auto plus = [](std::vector<uint8_t> p, size_t n) {
        p.resize(p.size() + n, 0x55);
        return p;
    };
    std::vector<uint8_t> ihl_past_total = set16(good, 2, 40);
    ihl_past_total[0] = 0x4F;
    // An IPv6 fragment header (next header UDP, offset 0, more fragments)
    // before the UDP datagram.
    std::vector<uint8_t> ipv6_fragment = AsIpv6(good, 8);
    ipv6_fragment[6] = 44;
    ipv6_fragment[41] = 0;
    ipv6_fragment[42] = 0;
    ipv6_fragment[43] = 1;
    const struct {
        const char* what;
        std::vector<uint8_t> packet;
        int verdict;
        const char* reason;
        bool ip_packet, refused_rtp;
        int end; // accepted: where its RTP packet ends
    } cases[] = {
        {"4 bytes after the datagram", plus(good, 4), 1, "", true, false, 200},
        {"80 bytes after the datagram", plus(good, 80), 1, "", true, false, 200},
        {"total length 0 (segmentation offload)", set16(good, 2, 0), 1, "", true, false, 200},
        {"total length below the header", set16(good, 2, 19), 0, "ip length 19, header 20", false, false, 0},
        {"header length beyond the total length", ihl_past_total, 0, "ip length 40, header 60", false, false, 0},
        {"total length beyond the captured bytes", set16(good, 2, 400), 1, "", true, false, 200},
        {"UDP length beyond the datagram", set16(good, 24, 4000), 0, "udp length 4000 in a datagram of 200", true,
         false, 0},
        {"UDP length below its header", set16(good, 24, 7), 0, "udp length 7 in a datagram of 200", true, false, 0},
        {"UDP length 0", set16(good, 24, 0), 0, "udp length 0 in a datagram of 200", true, false, 0},
        {"UDP length ends the RTP packet", set16(good, 24, 8 + 12 + 80), 1, "", true, false, 120},
        {"UDP length cuts the payload", set16(good, 24, 8 + 12 + 100), 0, "rtp payload 0, lth 100", true, true, 0},
        {"first fragment", set16(good, 6, 0x2000), 0, "ip fragment offset 0, more", true, false, 0},
        {"last fragment", set16(good, 6, 10), 0, "ip fragment offset 80", true, false, 0},
        {"fragment of TCP", set16(set16(good, 6, 0x2000), 8, 0x4006), 0, "ip protocoln 6", true, false, 0},
        {"don't-fragment flag", set16(good, 6, 0x4000), 1, "", true, false, 200},
        {"G.722", RtpPacket(f, 9, 1, 0, Bytes(160, 0)), 0, "rtp payload 9", true, true, 0},
        {"audio in a dynamic payload type", RtpPacket(f, 96, 1, 0, Bytes(160, 0)), 0, "rtp payload 96", true, true, 0},
        {"telephone event", RtpPacket(f, 101, 1, 0, Bytes(4, 0)), 0, "rtp payload 101", true, false, 0},
        {"RTCP receiver report", RtpPacket(f, 201, 7, 0, Bytes(20, 0)), 0, "rtp payload 73", true, false, 0},
        {"RTCP over IPv6", AsIpv6(RtpPacket(f, 200, 6, 0, Bytes(16, 0))), 0, "ipv6 next header 17", true, false, 0},
        {"telephone event over IPv6", AsIpv6(RtpPacket(f, 101, 1, 0, Bytes(4, 0))), 0, "ipv6 next header 17", true,
         false, 0},
        {"RTP over IPv6", AsIpv6(good), 0, "ipv6 next header 17", true, true, 0},
        {"RTP over IPv6 behind hop-by-hop options", AsIpv6(good, 16), 0, "ipv6 next header 17", true, true, 0},
        {"IPv6 first fragment", ipv6_fragment, 0, "ipv6 fragment", true, true, 0},
        {"IPv6 later fragment", set16(ipv6_fragment, 42, 96 | 1), 0, "ipv6 fragment", true, false, 0},
        {"IPv6 mDNS", Ipv6UdpPacket(5353, 5353, Bytes(172, 0)), 0, "ipv6 next header 17", true, false, 0},
        {"RTP over IPv6 cut by its payload length", set16(AsIpv6(good), 4, 8 + 12), 0, "ipv6 next header 17", true,
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.packet.size()]);
        std::memcpy(copy.get(), c.packet.data(), c.packet.size());
        char reason[64] = "";
        PacketDecoder::PacketCheck found;
        const int verdict = PacketDecoder::CheckPacket(copy.get(), static_cast<int>(c.packet.size()), reason,
                                                       sizeof(reason), &found);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(found.ip_packet, c.ip_packet);
        EXPECT_EQ(found.refused_rtp, c.refused_rtp);
        if (verdict == 1) {
            EXPECT_EQ(found.end, c.end);
        }
    }
}

// Each test runs the runtime, so that the "rtpdec" lines can be read.
class PacketDecoderTest : public RuntimeTest {
protected:
    // The decoder logs on its way out, so it lives inside the runtime.
    void SetUp() override
    {
        RuntimeTest::SetUp();
        decoder.reset(new PacketDecoder);
    }
    void TearDown() override
    {
        decoder.reset();
        RuntimeTest::TearDown();
    }

    // Feeds one packet as the capture loop does; returns the blocks.
    std::vector<std::vector<uint8_t>> Feed(const std::vector<uint8_t>& packet, uint32_t time)
    {
        std::vector<std::vector<uint8_t>> blocks;
        for (const uint8_t* b = decoder->ProcessPacket(packet.data(), static_cast<int>(packet.size()), time); b != nullptr;
             b = decoder->ProcessPacket(nullptr, static_cast<int>(packet.size()), time)) {
            blocks.emplace_back(b, b + 160);
        }
        return blocks;
    }
    // Every slot in use is a piece some jitter buffer holds.
    int HeldPieces() const
    {
        int n = 0;
        for (size_t i = 0; i < decoder->channel_count(); ++i)
            n += cJB_PieceCount(decoder->channel(i)->jitter_buffer());
        return n;
    }

    std::unique_ptr<PacketDecoder> decoder;
};

TEST_F(PacketDecoderTest, FirstPacketIsHeardThreeTicksLater)
{
    Flow f;
    const uint32_t T = 5000;
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 6; ++i) {
        auto p = RtpPacket(f, 0, static_cast<uint16_t>(i), 160u * i, Tone(G711_ULAW, 1000, 160, 160 * i));
        for (auto& b : Feed(p, T + 20 * i))
            out.push_back(b);
        EXPECT_EQ(decoder->current_time(), T + 20u * i) << "the channels' clock is the decoder's, in milliseconds";
        EXPECT_EQ(decoder->channel(0)->CurrentTime(), T + 20u * i);
    }
    // Each packet first gives the tick of its own time (before it is
    // stored): ticks T .. T+100; the packet of time T is in the tick of T+60.
    ASSERT_EQ(out.size(), 6u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(out[i], Bytes(160, 0xFF)) << "tick " << i;
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(out[i], Tone(G711_ULAW, 1000, 160, 160 * (i - 3))) << "tick " << i;
    EXPECT_EQ(decoder->next_tick(), T + 120);
}

TEST_F(PacketDecoderTest, NullFirstCallIsRefused)
{
    EXPECT_EQ(decoder->ProcessPacket(nullptr, 0, 100), nullptr);
    EXPECT_TRUE(capture.contains("First call to ProcessPacket should point to data\n"));
    Flow f;
    EXPECT_EQ(Feed(RtpPacket(f, 0, 1, 0, Bytes(160, 0)), 300).size(), 1u) << "the tick of the packet's own time";
    EXPECT_EQ(decoder->next_tick(), 320u) << "the clock starts at the first packet given";
}

TEST_F(PacketDecoderTest, RejectedPacketStartsTheClockButDoesNotAdvanceIt)
{
    Flow f;
    auto bad = RtpPacket(f, 101, 1, 0, Bytes(4, 0));
    EXPECT_TRUE(Feed(bad, 1000).empty());
    EXPECT_TRUE(Feed(bad, 9000).empty());
    EXPECT_EQ(capture.count("incorrect packet: rtp payload 101\n"), 2u);
    EXPECT_EQ(decoder->channel_count(), 0u);
    // The first good packet, 5 s after the start: 250 ticks of silence.
    auto blocks = Feed(RtpPacket(f, 0, 1, 0, Bytes(160, 0x55)), 6000);
    EXPECT_EQ(blocks.size(), 251u);
}

TEST_F(PacketDecoderTest, StreamsAreFoundPairedAndRestarted)
{
    Flow a;
    a.src = 0xC0A8010A; // 192.168.1.10
    Flow b = a.Reverse(0xAABBCCDD);
    Flow a2 = a;
    a2.ssrc = 0x0000BEEF;
    uint32_t t = 0;
    auto feed = [&](const Flow& f, uint16_t seq) { Feed(RtpPacket(f, 0, seq, 160u * seq, Bytes(160, 0xF0)), t += 10); };
    feed(a, 1);
    feed(b, 1);
    feed(a, 2);
    feed(b, 2);
    ASSERT_EQ(decoder->channel_count(), 2u);
    EXPECT_TRUE(decoder->channel(0)->paired);
    EXPECT_TRUE(decoder->channel(1)->paired);
    EXPECT_TRUE(capture.contains("detected new stream 0 (ssrc 11223344): 192.168.1.10:4000 10.0.0.2:5000\n"))
        << capture.text();
    EXPECT_TRUE(capture.contains("detected new stream 1 (ssrc AABBCCDD): 10.0.0.2:5000 192.168.1.10:4000\n"));
    EXPECT_TRUE(capture.contains("found paired stream 0\n"));
    capture.clear();

    feed(a2, 3);
    EXPECT_TRUE(capture.contains("restarting stream 0 (ssrc 11223344): 192.168.1.10:4000 10.0.0.2:5000\n"))
        << capture.text();
    EXPECT_TRUE(capture.contains("detected new stream 0 (ssrc 0000BEEF): 192.168.1.10:4000 10.0.0.2:5000\n"));
    EXPECT_TRUE(capture.contains("found paired stream 0\n")) << "the partner was unpaired and pairs again";
    ASSERT_EQ(decoder->channel_count(), 2u);
    EXPECT_EQ(decoder->channel(0)->ssrc, 0xAABBCCDDu);
    EXPECT_EQ(decoder->channel(1)->ssrc, 0x0000BEEFu) << "the new channel is appended";
    EXPECT_EQ(decoder->SlotsInUse(), HeldPieces());
}

TEST_F(PacketDecoderTest, LoudStreamsSaturateInsteadOfWrapping)
{
    Flow a, b = a.Reverse(2), c = a, d = a.Reverse(4);
    c.ssrc = 3;
    c.sport = 4002;
    d.dport = 4002;
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 5; ++i) {
        uint32_t t = 20 * i;
        // 0x80 is the loudest positive mu-law code, 0x00 the loudest negative:
        // first half positive, second half negative.
        std::vector<uint8_t> payload(160, 0x80);
        std::fill(payload.begin() + 80, payload.end(), 0x00);
        for (const Flow* f : {&a, &b, &c, &d}) {
            for (auto& blk : Feed(RtpPacket(*f, 0, static_cast<uint16_t>(i), 160u * i, payload), t))
                out.push_back(blk);
        }
    }
    ASSERT_GE(out.size(), 4u);
    const auto& block = out[3];
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(block[i], 0x80) << i;
    for (int i = 80; i < 160; ++i)
        ASSERT_EQ(block[i], 0x00) << i;
}

TEST_F(PacketDecoderTest, EachPieceIsDecodedByItsOwnPayloadType)
{
    Flow f;
    std::vector<std::vector<uint8_t>> out;
    auto add = [&](int type, int law, int i) {
        for (auto& b : Feed(RtpPacket(f, type, static_cast<uint16_t>(i), 160u * i, Tone(law, 500, 160, 160 * i)), 20 * i))
            out.push_back(b);
    };
    add(0, G711_ULAW, 0);
    add(8, G711_ALAW, 1);
    add(0, G711_ULAW, 2);
    add(8, G711_ALAW, 3);
    add(0, G711_ULAW, 4);
    ASSERT_EQ(out.size(), 5u);
    std::vector<int16_t> expected(160), got(160);
    for (int i = 3; i < 5; ++i) {
        G711_Expand(Tone(G711_ULAW, 500, 160, 160 * (i - 3)).data(), expected.data(), 160, G711_ULAW);
        G711_Expand(out[i].data(), got.data(), 160, G711_ULAW);
        for (int k = 0; k < 160; ++k)
            ASSERT_NEAR(got[k], expected[k], std::abs(expected[k]) / 8 + 8) << i << " " << k;
    }
}

TEST_F(PacketDecoderTest, ThirtyMillisecondPacketsAreSplit)
{
    Flow f;
    std::vector<uint8_t> sent, got;
    for (int i = 0; i < 20; ++i) {
        auto payload = Tone(G711_ULAW, 700, 240, 240 * i);
        sent.insert(sent.end(), payload.begin(), payload.end());
        for (auto& b : Feed(RtpPacket(f, 0, static_cast<uint16_t>(i), 240u * i, payload), 30 * i))
            got.insert(got.end(), b.begin(), b.end());
        ASSERT_EQ(decoder->SlotsInUse(), HeldPieces());
    }
    // 30 ms of the first packet, then one tick per 20 ms.
    ASSERT_GT(got.size(), 480u + 160u);
    for (size_t i = 480; i < got.size(); ++i) {
        // mu-law 0x7F and 0xFF are both zero; the mix writes 0xFF.
        uint8_t want = sent[i - 480] == 0x7F ? 0xFF : sent[i - 480];
        ASSERT_EQ(got[i], want) << i;
    }
}

// A G.729 stream of a tone, 20 ms (two frames) a packet, by the pool's own
// encoder.
std::vector<std::vector<uint8_t>> G729TonePayloads(int packets)
{
    G729ChannelPool pool;
    const int encoder = pool.AllocEncoder();
    std::vector<std::vector<uint8_t>> payloads;
    for (int p = 0; p < packets; ++p) {
        std::vector<uint8_t> payload;
        for (int frame = 0; frame < 2; ++frame) {
            int16_t samples[80];
            for (int i = 0; i < 80; ++i)
                samples[i] = int16_t(6000 * std::sin(2 * M_PI * 440 * (160 * p + 80 * frame + i) / 8000.0));
            uint16_t words[6];
            const int type = pool.EncodeFrame(samples, words, encoder);
            EXPECT_EQ(type, G729_FRAME_SPEECH);
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words + 1);
            payload.insert(payload.end(), bytes, bytes + 10);
        }
        payloads.push_back(payload);
    }
    return payloads;
}

// G.729 states go only to streams that carry G.729: sixteen PCMU streams
// live beside a G.729 stream leave it its state, and the mix is what the
// G.729 stream gives alone (the PCMU streams carry silence).
TEST_F(PacketDecoderTest, SixteenPcmuStreamsLeaveTheG729StreamItsState)
{
    const auto speech = G729TonePayloads(50);
    auto decode = [&](bool with_pcmu) {
        decoder.reset(new PacketDecoder);
        std::vector<Flow> pcmu(16);
        for (int s = 0; s < 16; ++s) {
            pcmu[size_t(s)].ssrc = 100 + uint32_t(s);
            pcmu[size_t(s)].sport = static_cast<uint16_t>(6000 + s);
        }
        Flow g729;
        g729.ssrc = 0x729;
        std::vector<uint8_t> out;
        for (int i = 0; i < 50; ++i) {
            const uint32_t time = 1000 + 20u * uint32_t(i);
            std::vector<std::vector<uint8_t>> packets;
            if (with_pcmu)
                for (const Flow& f : pcmu)
                    packets.push_back(RtpPacket(f, 0, uint16_t(i), 160u * uint32_t(i), Bytes(160, 0xFF)));
            packets.push_back(RtpPacket(g729, 18, uint16_t(i), 160u * uint32_t(i), speech[size_t(i)]));
            for (const auto& packet : packets)
                for (auto& b : Feed(packet, time))
                    out.insert(out.end(), b.begin(), b.end());
        }
        EXPECT_EQ(decoder->failure(), nullptr);
        EXPECT_EQ(decoder->channel_count(), with_pcmu ? 17u : 1u);
        return out;
    };
    const std::vector<uint8_t> alone = decode(false);
    const std::vector<uint8_t> beside = decode(true);
    ASSERT_EQ(alone.size(), 50u * 160u);
    EXPECT_EQ(beside, alone);
    // The tone itself, not silence: most bytes are far from mu-law zero.
    EXPECT_GT(std::count_if(alone.begin(), alone.end(), [](uint8_t b) { return (b & 0x7F) < 0x70; }), 4000);
}

// A seventeenth live G.729 stream finds no state: the capture fails with
// the reason instead of decoding it to silence, and no packet is taken
// after that.
TEST_F(PacketDecoderTest, SeventeenthLiveG729StreamFailsTheDecode)
{
    const auto speech = G729TonePayloads(1);
    for (int s = 0; s < 16; ++s) {
        Flow f;
        f.ssrc = 100 + uint32_t(s);
        f.sport = static_cast<uint16_t>(6000 + s);
        Feed(RtpPacket(f, 18, 1, 0, speech[0]), 0);
        ASSERT_EQ(decoder->failure(), nullptr) << s;
        EXPECT_EQ(decoder->channel(size_t(s))->g729_state(), s + 1);
    }
    Flow late;
    late.ssrc = 0x17;
    late.sport = 7000;
    Feed(RtpPacket(late, 18, 1, 0, speech[0]), 20);
    ASSERT_NE(decoder->failure(), nullptr);
    EXPECT_EQ(std::string(decoder->failure()), "more than 16 G.729 streams at once: no decoder state left for stream (ssrc 00000017)");
    Flow other;
    other.sport = 7002;
    EXPECT_TRUE(Feed(RtpPacket(other, 0, 1, 0, Bytes(160, 0x33)), 40).empty());
}

// Streams are found by their addresses and ports however many there are,
// and at most kMaxLiveStreams are live at once: one more fails the capture
// with its reason, while streams that ended make room for new ones.
TEST_F(PacketDecoderTest, LiveStreamsAreBounded)
{
    const size_t bound = PacketDecoder::kMaxLiveStreams;
    auto flow = [](size_t s) {
        Flow f;
        f.src = 0x0A000000u + uint32_t(s / 1000);
        f.sport = uint16_t(10000 + s % 1000);
        f.ssrc = 0x4000u + uint32_t(s);
        return f;
    };
    // Each live stream sends once every 500 ms; the packets of one round
    // share a tick.
    for (int round = 0; round < 4; ++round)
        for (size_t s = 0; s < bound; ++s)
            Feed(RtpPacket(flow(s), 0, uint16_t(round), 160u * uint32_t(round), Bytes(160, 0x60)),
                 uint32_t(500 * round));
    EXPECT_EQ(decoder->failure(), nullptr);
    EXPECT_EQ(decoder->channel_count(), bound);
    Feed(RtpPacket(flow(bound), 0, 1, 0, Bytes(160, 0x60)), 2000);
    ASSERT_NE(decoder->failure(), nullptr);
    EXPECT_EQ(std::string(decoder->failure()), "more than 256 streams at once");
    EXPECT_EQ(decoder->SlotsInUse(), HeldPieces());

    // The same number of streams again after the first ended: no failure.
    decoder.reset(new PacketDecoder);
    for (size_t s = 0; s < bound; ++s)
        Feed(RtpPacket(flow(s), 0, 1, 0, Bytes(160, 0x60)), 0);
    for (size_t s = bound; s < 2 * bound; ++s)
        Feed(RtpPacket(flow(s), 0, 1, 0, Bytes(160, 0x60)), 5000);
    EXPECT_EQ(decoder->failure(), nullptr);
    EXPECT_EQ(decoder->channel_count(), bound);
}

// Steps of the capture clock in either direction restart the 20 ms clock
// at the packet; gaps are filled with silence from a budget per capture.
TEST_F(PacketDecoderTest, ClockStepsRestartTheClockAndGapsSpendTheBudget)
{
    Flow f;
    uint32_t time = 1000;
    uint16_t seq = 0;
    // One packet `advance` ms after the previous one; returns its blocks.
    auto next = [&](int64_t advance) {
        time += static_cast<uint32_t>(advance);
        ++seq;
        return Feed(RtpPacket(f, 0, seq, 160u * seq, Bytes(160, 1)), time).size();
    };
    EXPECT_EQ(next(0), 1u);
    EXPECT_EQ(next(20), 1u);
    const int32_t budget = PacketDecoder::kSilenceBudgetMs;

    struct Step {
        const char* what;
        int64_t advance;
        size_t blocks;
        int32_t budget_spent;
        const char* line; // expected log line, or null for none
    };
    const uint32_t day = 24u * 3600u * 1000u;
    const std::vector<Step> steps = {
        {"short gap: filled, not counted", 500, 25, 0, nullptr},
        {"gap of 5 s: filled from the budget", 5000, 250, 4980, nullptr},
        {"reordered by 100 ms: stored", -100, 0, 0, nullptr},
        {"back to the time line", 120, 1, 0, nullptr},
        {"one day ahead: clock restarted", day, 1, 0, "capture clock steps 86399980 ms: 20 ms clock restarted at "},
        {"one hour back: clock restarted", -3600000, 1, 0, "capture clock steps -3600020 ms: 20 ms clock restarted at "},
        {"2^31 ms past the next tick reads as a step back", 0x80000014u, 1, 0, "capture clock steps -2147483648 ms"},
        {"on the new time line", 20, 1, 0, nullptr},
    };
    int32_t spent = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        capture.clear();
        EXPECT_EQ(next(s.advance), s.blocks);
        spent += s.budget_spent;
        EXPECT_EQ(decoder->silence_budget_left(), budget - spent);
        if (s.line != nullptr)
            EXPECT_TRUE(capture.contains(s.line)) << capture.text();
        else
            EXPECT_FALSE(capture.contains("capture clock steps")) << capture.text();
        EXPECT_EQ(decoder->SlotsInUse(), HeldPieces());
    }
    // Gaps of nine minutes (the packet comes 539980 ms after the next tick)
    // use the budget up; the gap it cannot pay restarts the clock instead.
    const int32_t gap = 9 * 60 * 1000 - 20;
    size_t paid = 0;
    while (decoder->silence_budget_left() >= gap) {
        EXPECT_EQ(next(9 * 60 * 1000), 9u * 60u * 50u);
        ++paid;
    }
    EXPECT_EQ(paid, static_cast<size_t>((budget - spent) / gap));
    capture.clear();
    EXPECT_EQ(next(9 * 60 * 1000), 1u);
    EXPECT_TRUE(capture.contains("gap of 539980 ms exceeds the silence left (")) << capture.text();
    EXPECT_EQ(next(20), 1u);
}

// Streams that have ended are removed once their buffers are empty, so a
// capture of thousands of one-packet streams keeps only the recent ones;
// with one packet per tick the mix is the one stream they make together.
TEST_F(PacketDecoderTest, EndedStreamsAreRemoved)
{
    SetLevel("rtpdec", 1);
    std::vector<uint8_t> sent, got;
    size_t most = 0;
    const int streams = 3000;
    for (int i = 0; i < streams; ++i) {
        Flow f;
        f.sport = static_cast<uint16_t>(10000 + i);
        f.ssrc = 0x5000u + static_cast<uint32_t>(i);
        auto payload = Tone(G711_ULAW, 700, 160, 160 * i);
        sent.insert(sent.end(), payload.begin(), payload.end());
        for (auto& b : Feed(RtpPacket(f, 0, 7, 12345u, payload), 20u * i))
            got.insert(got.end(), b.begin(), b.end());
        most = std::max(most, decoder->channel_count());
        ASSERT_EQ(decoder->SlotsInUse(), HeldPieces()) << i;
    }
    EXPECT_LE(most, static_cast<size_t>(PacketDecoder::kIdleStreamMs / 20 + 4));
    ASSERT_EQ(got.size(), 160u * streams);
    for (size_t i = 480; i < got.size(); ++i)
        ASSERT_EQ(got[i], sent[i - 480] == 0x7F ? 0xFF : sent[i - 480]) << i;

    // An ended stream that sends again is detected anew and heard.
    SetLevel("rtpdec", 2);
    Flow first;
    first.sport = 10000;
    first.ssrc = 0x5000u;
    capture.clear();
    got.clear();
    for (int i = 0; i < 5; ++i) {
        for (auto& b : Feed(RtpPacket(first, 0, static_cast<uint16_t>(8 + i), 20000u + 160u * i, Bytes(160, 0x33)),
                            20u * (streams + i)))
            got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(capture.contains("detected new stream ")) << capture.text();
    EXPECT_TRUE(capture.contains("removing idle stream ")) << capture.text();
    ASSERT_EQ(got.size(), 5u * 160u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 3 * 160, got.end()), Bytes(320, 0x33));
}

// A full slot table drops packets and pieces that cannot be split; every
// piece a jitter buffer hands out is still given back, so nothing leaks
// and decoding resumes once there is room. The drops are counted: one line
// for the first, one summary, nothing on the standard output.
TEST_F(PacketDecoderTest, FullSlotTableDropsPacketsWithoutLeaking)
{
    SetLevel("rtpdec", 1);
    testing::internal::CaptureStdout();
    std::vector<int> taken;
    for (int s; (s = decoder->AllocSlot(8)) != 0;)
        taken.push_back(s);
    ASSERT_EQ(taken.size(), static_cast<size_t>(PacketDecoder::kSlots));
    // Leave room for three packets only.
    for (int i = 0; i < 3; ++i) {
        decoder->FreeSlot(taken.back());
        taken.pop_back();
    }
    Flow f;
    size_t blocks = 0;
    for (int i = 0; i < 30; ++i) {
        blocks += Feed(RtpPacket(f, 0, static_cast<uint16_t>(i), 240u * i, Bytes(240, 0x20)), 30 * i).size();
        ASSERT_EQ(decoder->SlotsInUse(), static_cast<int>(taken.size()) + HeldPieces()) << i;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GT(decoder->dropped_packets(), 1u);
    EXPECT_EQ(capture.count(" No room left in Index Allocation Table: audio dropped\n"), 1u) << capture.text();
    decoder->LogRejectSummary();
    EXPECT_EQ(capture.count("dropped audio: " + std::to_string(decoder->dropped_packets()) +
                            " packets or pieces in this capture (30 accepted)"),
              1u)
        << capture.text();
    for (int s : taken)
        decoder->FreeSlot(s);
    EXPECT_GT(blocks, 40u);
}

} // namespace
