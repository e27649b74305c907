#include "engine/decoding/call_recording_decoder.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decoding/capture_builder.h"
#include "engine/decoding/g711.h"
#include "engine/decoding/rtp_packet_decoder.h"
#include "viz/viz_exception.h"

using namespace decoding_test;

namespace {

constexpr size_t kDelayBytes = 480; // three ticks of jitter-buffer start delay

std::vector<int16_t> Expand(const std::vector<uint8_t>& ulaw)
{
    std::vector<int16_t> s(ulaw.size());
    G711_Expand(ulaw.data(), s.data(), static_cast<int>(ulaw.size()), G711_ULAW);
    return s;
}

bool IsSilence(const std::vector<uint8_t>& s, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (s[i] != 0xFF)
            return false;
    return true;
}

class CallRecordingTest : public RuntimeTest {
protected:
    // Decodes to WAV; returns the samples, or fails the test with the
    // decoder's error and what it logged (and returns none).
    std::vector<uint8_t> DecodeWav(const std::string& capture_path, const std::string& name = "out.wav")
    {
        const std::string out = dir.File(name);
        try {
            DecodeCallRecording(capture_path.c_str(), out.c_str(), false, 3, 8);
        } catch (const DecodeError& e) {
            ADD_FAILURE() << capture_path << " did not decode: " << e.what() << capture.text();
            return {};
        }
        return WavSamples(out);
    }

    TempDir dir;
};

// The capture's only PCMU stream comes out byte for byte as tshark reads
// its payloads, three ticks late; the last packets (after the last whole
// tick and still in the jitter buffer) are not written.
TEST_F(CallRecordingTest, PcmuCaptureEqualsItsPayloads)
{
    if (const std::string missing = MissingForTest({"rtp_pcmu_recv.pcap"}, {"tshark"}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string capture = SharedCapture("rtp_pcmu_recv.pcap");
    std::vector<uint8_t> payload;
    for (const auto& p : RtpPayloads(capture))
        payload.insert(payload.end(), p.begin(), p.end());
    ASSERT_EQ(payload.size(), 514u * 160u);

    std::vector<uint8_t> out = DecodeWav(capture);
    EXPECT_EQ(out.size(), 82080u);
    ASSERT_TRUE(IsSilence(out, 0, kDelayBytes));
    size_t differences = 0;
    for (size_t i = kDelayBytes; i < out.size(); ++i) {
        const uint8_t want = payload[i - kDelayBytes] == 0x7F ? 0xFF : payload[i - kDelayBytes]; // both are zero
        differences += out[i] != want;
    }
    EXPECT_EQ(differences, 0u);

    if (HaveTool("soxi")) {
        const std::string wav = " '" + dir.File("out.wav") + "'";
        EXPECT_EQ(RunCommand("soxi -r" + wav).output + RunCommand("soxi -c" + wav).output + RunCommand("soxi -e" + wav).output,
                  "8000\n1\nu-law\n");
    }
}

TEST_F(CallRecordingTest, G729CaptureCorrelatesWithFfmpeg)
{
    if (const std::string missing = MissingForTest({"sip-rtp-g729a.pcap"}, {"tshark", "ffmpeg"}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string capture = SharedCapture("sip-rtp-g729a.pcap");
    std::vector<uint8_t> stream;
    for (const auto& p : RtpPayloads(capture))
        stream.insert(stream.end(), p.begin(), p.end());
    WriteBytes(dir.File("in.g729"), stream.data(), stream.size());
    CommandResult r = RunCommand("ffmpeg -nostdin -v error -f g729 -i '" + dir.File("in.g729") + "' -f s16le -ac 1 -ar 8000 '" +
                                 dir.File("ffmpeg.raw") + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<int16_t> theirs = ReadSamples(dir.File("ffmpeg.raw"));
    std::vector<int16_t> ours = Expand(DecodeWav(capture));
    ASSERT_GT(ours.size(), theirs.size() - 10 * 160) << "the capture's SIP packets only start the clock earlier";
    // The SIP packets before the first RTP packet start the clock: find the
    // lag of the best match, then require it to be a strong one.
    int best_lag = 0;
    double best = -1;
    for (int lag = 0; lag <= 16000; lag += 20) {
        double c = Correlation(theirs, ours, lag);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    RecordProperty("lag", best_lag);
    RecordProperty("correlation_permille", static_cast<int>(best * 1000));
    EXPECT_GE(best, 0.99) << "lag " << best_lag;
    EXPECT_EQ(best_lag % 160, 0) << "whole ticks";
}

// A call with one stream per direction (different tones, PCMU one way and
// PCMA the other): the decoded call minus one direction decoded alone is
// the other direction, up to mu-law requantisation.
TEST_F(CallRecordingTest, BothDirectionsOfACallAreMixed)
{
    Flow ab;
    Flow ba = ab.Reverse(0x55667788);
    CaptureFile both, only_ab, only_ba;
    for (int i = 0; i < 150; ++i) {
        const uint64_t t = kBaseUs + 20000ull * i + 137;
        auto pa = RtpPacket(ab, 0, static_cast<uint16_t>(100 + i), 1000u + 160u * i, Tone(G711_ULAW, 440, 160, 160 * i));
        auto pb = RtpPacket(ba, 8, static_cast<uint16_t>(7 + i), 90000u + 160u * i, Tone(G711_ALAW, 1000, 160, 160 * i, 6000));
        both.Add(t, pa);
        both.Add(t + 3000, pb);
        only_ab.Add(t, pa);
        only_ba.Add(t, pb);
    }
    both.Save(dir.File("both.pcap"));
    only_ab.Save(dir.File("ab.pcap"));
    only_ba.Save(dir.File("ba.pcap"));

    std::vector<int16_t> mixed = Expand(DecodeWav(dir.File("both.pcap"), "both.wav"));
    EXPECT_TRUE(capture.contains("found paired stream 0\n"));
    std::vector<int16_t> a = Expand(DecodeWav(dir.File("ab.pcap"), "ab.wav"));
    std::vector<int16_t> b = Expand(DecodeWav(dir.File("ba.pcap"), "ba.wav"));
    ASSERT_EQ(mixed.size(), a.size());
    ASSERT_EQ(mixed.size(), b.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < mixed.size(); ++i) {
        const double residual = double(mixed[i]) - a[i];
        signal += double(b[i]) * b[i];
        noise += (residual - b[i]) * (residual - b[i]);
    }
    ASSERT_GT(signal, 0);
    const double snr = 10 * std::log10(signal / std::max(noise, 1.0));
    RecordProperty("residual_snr_db", static_cast<int>(snr));
    EXPECT_GE(snr, 30.0);
    EXPECT_GT(ToneShare(std::vector<int16_t>(mixed.begin() + 8000, mixed.begin() + 16000), 440), 0.3);
    EXPECT_GT(ToneShare(std::vector<int16_t>(mixed.begin() + 8000, mixed.begin() + 16000), 1000), 0.2);
}

// Real captures with a stream restart, telephone events and an ICMP
// packet, heavy jitter, or the wrong framing: each decodes without error
// and says what it skipped or restarted.
TEST_F(CallRecordingTest, RealCapturesDecodeWithTheirLogLines)
{
    struct Case {
        const char* capture;
        std::vector<std::pair<std::string, size_t>> lines; // text and count (0: at least once)
        size_t min_bytes, max_bytes;
    };
    const std::vector<Case> cases = {
        {"recv_streams_SSRC_0x3201e4_0x1000a323.pcap",
         {{"detected new stream 0 (ssrc 1000A323): 10.50.153.209:17548 10.50.144.208:40308\n", 2},
          {"restarting stream 0 (ssrc 1000A323): 10.50.153.209:17548 10.50.144.208:40308\n", 1},
          {"detected new stream 0 (ssrc 003201E4): 10.50.153.209:17548 10.50.144.208:40308\n", 1},
          {"restarting stream 0 (ssrc 003201E4): 10.50.153.209:17548 10.50.144.208:40308\n", 1}},
         33 * 8000,
         34 * 8000},
        {"Kamilla_babblar_lite.pcap",
         {{"incorrect packet: rtp payload 101\n", 5},
          {"incorrect packets: 9 of reason \"rtp payload\" in this capture, the first 5 logged at level 3\n", 1},
          {"incorrect packet: ip protocoln 1\n", 1}},
         63 * 8000,
         64 * 8000},
        {"mario_choppy_speech.pcap", {{"detected new stream 0 (ssrc 754415FF)", 1}}, 83 * 8000, 84 * 8000},
    };
    std::string missing;
    for (const Case& c : cases) {
        if (SharedCapture(c.capture).empty())
            missing += std::string(" ") + c.capture;
    }
    if (!missing.empty())
        GTEST_SKIP() << "shared captures missing:" << missing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        const std::string path = SharedCapture(c.capture);
        capture.clear();
        std::vector<uint8_t> out;
        ASSERT_NO_THROW(out = DecodeWav(path));
        EXPECT_EQ(std::filesystem::file_size(dir.File("out.wav")), 46 + out.size());
        EXPECT_GE(out.size(), c.min_bytes);
        EXPECT_LE(out.size(), c.max_bytes);
        EXPECT_EQ(out.size() % 160, 0u);
        for (const auto& [text, count] : c.lines) {
            if (count == 0) {
                EXPECT_TRUE(capture.contains(text)) << text;
            } else {
                EXPECT_EQ(capture.count(text), count) << text;
            }
        }
    }
}

// A capture whose packets are all rejected is an error, not an empty
// recording; the rejection lines of one capture stay a handful however many
// packets fail, and a capture that starts with a long run of rejected
// packets is given up.
TEST_F(CallRecordingTest, RejectedPacketsAreLoggedFewAndNoneAcceptedIsAnError)
{
    SetLevel("rtpdec", 3);
    const std::string ethernet = SharedCapture("rtp_pcmu_recv.ethernet.pcap");
    if (ethernet.empty())
        GTEST_SKIP() << "shared capture rtp_pcmu_recv.ethernet.pcap missing";

    // A short call of one PCMU stream, alone and followed by a long run of
    // empty records (16 zero bytes each: a record of 0 bytes captured).
    CaptureFile call;
    const Flow flow;
    for (int i = 0; i < 50; ++i)
        call.Add(kBaseUs + uint64_t(i) * 20000,
                 RtpPacket(flow, 0, uint16_t(i), uint32_t(i) * 160, Tone(G711_ULAW, 440, 160, i * 160)));
    call.Save(dir.File("call.pcap"));
    std::vector<uint8_t> zeros_after = call.Bytes();
    zeros_after.resize(zeros_after.size() + 100000 * 16, 0);
    WriteBytes(dir.File("call_then_zeros.pcap"), zeros_after.data(), zeros_after.size());
    std::vector<uint8_t> zeros = CaptureFile().Bytes();
    zeros.resize(zeros.size() + 100000 * 16, 0);
    WriteBytes(dir.File("zeros.pcap"), zeros.data(), zeros.size());

    struct Case {
        const char* name;
        std::string path;
        const char* error; // "": decoded
        const char* reason;
        unsigned rejected;
    };
    const Case cases[] = {
        {"Ethernet framing", ethernet, "none of the capture's 514 packets was accepted\n", "ip version", 514},
        {"zeros only", dir.File("zeros.pcap"), "no packet accepted among the first 20000 packets\n",
         "very short packet", 20000},
        {"a call, then zeros", dir.File("call_then_zeros.pcap"), "", "very short packet", 100000},
    };
    const std::vector<uint8_t> alone = DecodeWav(dir.File("call.pcap"), "alone.wav");
    ASSERT_FALSE(alone.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        const std::string out = dir.File("out.wav");
        bool threw = false;
        try {
            DecodeCallRecording(c.path.c_str(), out.c_str(), false, 3, 8);
        } catch (const DecodeError& e) {
            threw = true;
            EXPECT_FALSE(e.partial());
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(threw, c.error[0] != 0);
        if (!threw) {
            EXPECT_EQ(WavSamples(out), alone);
        }
        EXPECT_EQ(capture.count("incorrect packet: "), size_t(PacketDecoder::kLoggedRejects));
        EXPECT_EQ(capture.count("incorrect packets: " + std::to_string(c.rejected) + " of reason \"" + c.reason +
                                "\" in this capture, the first 5 logged at level 3\n"),
                  1u)
            << capture.text();
        // Nothing else of the rejections reaches the log.
        EXPECT_EQ(capture.count("incorrect packet"), size_t(PacketDecoder::kLoggedRejects) + 1);
    }
}

// What decides whether a capture is decoded: a capture without a packet and
// one whose audio the decoder dropped for want of room are errors with
// their reason; a call behind a long run of another protocol's packets (a
// port mirror's TCP, IPv6 multicast, IGMP with its router alert) is
// decoded, however many there are, and so is a call whose own packets
// carry IPv4 options. The real call decodes as the sender wrote it when
// the network fragmented its datagrams (however, in whatever order) or the
// capture kept bytes after them; datagrams whose fragments never made one
// are left out and nothing else; and a call of which most of a stream's
// RTP could not be decoded (another codec, an IPv6 leg) is decoded as far
// as it goes and says why, so that its capture is kept.
TEST_F(CallRecordingTest, CaptureVerdictsByWhatItHolds)
{
    SetLevel("rtpdec", 1);
    CaptureFile call;
    const Flow flow;
    for (int i = 0; i < 50; ++i)
        call.Add(kBaseUs + 2000000 + uint64_t(i) * 20000,
                 RtpPacket(flow, 0, uint16_t(i), uint32_t(i) * 160, Tone(G711_ULAW, 440, 160, i * 160)));
    call.Save(dir.File("call.pcap"));
    CaptureFile().Save(dir.File("header_only.pcap"));
    // 20,000 TCP packets in the 2 s before the call.
    CaptureFile behind_tcp;
    Flow tcp_flow;
    tcp_flow.sport = 80;
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> packet = RtpPacket(tcp_flow, 0, uint16_t(i), 0, std::vector<uint8_t>(160, 0x20));
        packet[9] = 6;
        behind_tcp.Add(kBaseUs + uint64_t(i) * 100, packet);
    }
    for (const auto& r : call.records())
        behind_tcp.Add(r.time_us, r.bytes);
    behind_tcp.Save(dir.File("behind_tcp.pcap"));
    // 20,000 IPv6 mDNS queries, then the call.
    CaptureFile behind_ipv6;
    for (int i = 0; i < 20000; ++i)
        behind_ipv6.Add(kBaseUs + uint64_t(i) * 100, Ipv6UdpPacket(5353, 5353, std::vector<uint8_t>(40, 0)));
    for (const auto& r : call.records())
        behind_ipv6.Add(r.time_us, r.bytes);
    behind_ipv6.Save(dir.File("behind_ipv6.pcap"));
    // 20,000 IGMP reports with a router alert, then the call.
    CaptureFile behind_options;
    std::vector<uint8_t> igmp = RtpPacket(Flow(), 0, 0, 0, {});
    igmp.resize(28);
    igmp[9] = 2;
    igmp = WithIpOptions(igmp);
    for (int i = 0; i < 20000; ++i)
        behind_options.Add(kBaseUs + uint64_t(i) * 100, igmp);
    for (const auto& r : call.records())
        behind_options.Add(r.time_us, r.bytes);
    behind_options.Save(dir.File("behind_options.pcap"));
    // The call itself with a router alert in every packet.
    CaptureFile call_with_options;
    for (const auto& r : call.records())
        call_with_options.Add(r.time_us, WithIpOptions(r.bytes, 8));
    call_with_options.Save(dir.File("call_with_options.pcap"));
    // 200 streams that each send 15 packets at once: more than the slot
    // table holds.
    CaptureFile crowd;
    for (int s = 0; s < 200; ++s) {
        Flow f;
        f.sport = uint16_t(10000 + s);
        f.ssrc = 0x9000u + uint32_t(s);
        for (int i = 0; i < 15; ++i)
            crowd.Add(kBaseUs + uint64_t(s) * 10, RtpPacket(f, 0, uint16_t(i), uint32_t(i) * 160, std::vector<uint8_t>(160, 0x40)));
    }
    crowd.Save(dir.File("crowd.pcap"));

    // The real call, changed the ways a network or a capture changes it.
    const std::string real = SharedCapture("mario_choppy_speech.pcap");
    const CaptureFile original = real.empty() ? CaptureFile() : CaptureFile::Read(real);
    auto save = [&](const CaptureFile& file, const std::string& name) {
        file.Save(dir.File(name));
        return dir.File(name);
    };
    // Every record through change (records it returns replace it).
    auto changed = [&](const CaptureFile& from, const std::string& name,
                       const std::function<std::vector<std::vector<uint8_t>>(size_t, const std::vector<uint8_t>&)>& change) {
        CaptureFile out;
        for (size_t i = 0; i < from.size(); ++i)
            for (const auto& bytes : change(i, from.records()[i].bytes))
                out.Add(from.records()[i].time_us, bytes);
        return save(out, name);
    };
    using Packets = std::vector<std::vector<uint8_t>>;
    const uint64_t start = original.size() != 0 ? original.records().front().time_us : 0;
    auto between = [&](size_t i, uint64_t from_s, uint64_t to_s) {
        const uint64_t t = original.records()[i].time_us - start;
        return t >= from_s * 1000000 && t < to_s * 1000000;
    };
    auto with_type = [](std::vector<uint8_t> p, uint8_t type) {
        p[29] = type;
        return p;
    };

    struct Row {
        std::string name;
        std::string path;
        std::string error;             // the error's beginning; "": decoded
        size_t silent_blocks;          // decoded: the silence before the reference
        std::string reference;         // decoded: what it decodes to alone
        std::string refused;           // decoded: the beginning of why its capture is kept; "": it is not
        std::vector<std::string> once; // log lines it gives once
        // tshark, which reassembles and honours the IP and UDP lengths,
        // finds the reference's RTP payloads in it too.
        bool tshark;
    };
    auto decoded = [](std::string name, std::string path, std::string reference, size_t silent_blocks = 0,
                      std::string refused = "") {
        return Row{std::move(name), std::move(path), "", silent_blocks, std::move(reference), std::move(refused), {}, false};
    };
    const std::string call_path = dir.File("call.pcap");
    std::vector<Row> rows = {
        {"header only", dir.File("header_only.pcap"), "capture has no packet\n", 0, "", "", {}, false},
        decoded("call behind 20,000 TCP packets", dir.File("behind_tcp.pcap"), call_path, 100),
        decoded("call behind 20,000 IPv6 packets", dir.File("behind_ipv6.pcap"), call_path, 100),
        decoded("call behind 20,000 IPv4 packets with options", dir.File("behind_options.pcap"), call_path, 100),
        decoded("call in IPv4 packets with options", dir.File("call_with_options.pcap"), call_path),
        // The drops make one line when they begin and one summary, not a line each.
        {"slot table overflows", dir.File("crowd.pcap"), "952 packets or pieces of the capture's 3000 accepted packets dropped", 0, "", "", {" No room left in Index Allocation Table: audio dropped\n", "dropped audio: 952 packets or pieces in this capture (3000 accepted)"}, false},
    };
    if (original.size() != 0) {
        const std::string stream = "the stream over IPv4 with ssrc 754415FF from port 50564 to 41196";
        const CaptureFile long_packets = Regrouped(original, 10);
        const std::string long_path = save(long_packets, "ptime200.pcap");
        rows.push_back(decoded("real call in 200 ms packets fragmented at 1,500 bytes",
                               changed(long_packets, "ptime200_mtu1500.pcap",
                                       [](size_t, const auto& p) { return Ipv4FragmentsAtMtu(p, 1500); }),
                               long_path));
        rows.back().tshark = true;
        for (size_t first = 24; first <= 168; first += 8)
            rows.push_back(decoded("real call in two fragments, the first of " + std::to_string(first) + " bytes",
                                   changed(original, "split" + std::to_string(first) + ".pcap",
                                           [first](size_t, const auto& p) { return Ipv4Fragments(p, {first}); }),
                                   real));
        rows.push_back(decoded("real call in two fragments, the last first",
                               changed(original, "reversed.pcap",
                                       [](size_t, const auto& p) {
                                           Packets f = Ipv4Fragments(p, {80});
                                           return Packets{f[1], f[0]};
                                       }),
                               real));
        rows.back().tshark = true;
        rows.push_back(decoded("real call in fragments, each sent twice",
                               changed(original, "twice.pcap",
                                       [](size_t, const auto& p) {
                                           Packets f = Ipv4Fragments(p, {64, 64});
                                           return Packets{f[0], f[1], f[0], f[2], f[1], f[2]};
                                       }),
                               real));
        // Of the datagrams left out of the reference, only a first fragment
        // (more to come that never do), or fragments that overlap with
        // bytes of their own.
        const std::string one_in_ten = changed(original, "one_in_ten_gone.pcap", [](size_t i, const auto& p) {
            return i % 10 == 5 ? Packets{} : Packets{p};
        });
        rows.push_back(decoded("real call, one datagram in ten only its first fragment",
                               changed(original, "one_in_ten_first.pcap",
                                       [](size_t i, const auto& p) {
                                           return i % 10 == 5 ? Packets{Ipv4Fragments(p, {80})[0]} : Packets{p};
                                       }),
                               one_in_ten));
        rows.push_back(decoded("real call, one datagram in ten in overlapping fragments",
                               changed(original, "one_in_ten_overlap.pcap",
                                       [&](size_t i, const auto& p) {
                                           if (i % 10 != 5)
                                               return Packets{p};
                                           Packets f = Ipv4Fragments(p, {80});
                                           Packets g = Ipv4Fragments(with_type(p, 0), {72});
                                           return Packets{f[0], g[1], f[1]};
                                       }),
                               one_in_ten));
        // Non-first fragments of datagrams never seen whose bytes at their
        // offset 8 are PCMA RTP, between the call's packets.
        rows.push_back(decoded("real call beside non-first fragments that look like RTP",
                               changed(original, "fragment_noise.pcap",
                                       [](size_t i, const auto& p) {
                                           std::vector<uint8_t> stray = p;
                                           Put16(stray, 4, static_cast<uint16_t>(0x8000 + i));
                                           Put16(stray, 6, 0x2000 | 10);
                                           return Packets{p, stray};
                                       }),
                               real));
        rows.push_back(decoded("real call with 80 junk bytes after each datagram",
                               changed(original, "trailer80.pcap",
                                       [](size_t i, std::vector<uint8_t> p) {
                                           for (size_t j = 0; j < 80; ++j)
                                               p.push_back(static_cast<uint8_t>(i * 31 + j * 7));
                                           return Packets{p};
                                       }),
                               real));
        rows.back().tshark = true;
        rows.push_back(decoded("real call with 4 trailing bytes (an Ethernet checksum kept)",
                               changed(original, "trailer4.pcap",
                                       [](size_t, std::vector<uint8_t> p) {
                                           p.insert(p.end(), {0xDE, 0xAD, 0xBE, 0xEF});
                                           return Packets{p};
                                       }),
                               real));
        rows.back().tshark = true;
        // A codec the decoder does not know (G.722) from 3 s on, or only
        // from 3 s to 13 s: what decodes is the call without those packets.
        const struct {
            const char* name;
            uint64_t from_s, to_s;
            std::string refused;
        } switches[] = {
            {"real call that switches to G.722 after 3 s", 3, 1000,
             "4045 of the 4196 RTP packets of " + stream + " refused (\"rtp payload\")"},
            {"real call that switches to G.722 for 10 s and back", 3, 13,
             "500 RTP packets in a row of " + stream + " refused over 9.9 s (\"rtp payload\"), 3696 of its 4196 accepted"},
        };
        for (const auto& w : switches) {
            const std::string tag = std::to_string(w.from_s) + "_" + std::to_string(w.to_s);
            auto switched = [&](size_t i) { return between(i, w.from_s, w.to_s); };
            rows.push_back(decoded(w.name,
                                   changed(original, "g722_" + tag + ".pcap",
                                           [&](size_t i, const auto& p) { return Packets{switched(i) ? with_type(p, 9) : p}; }),
                                   changed(original, "without_" + tag + ".pcap",
                                           [&](size_t i, const auto& p) { return switched(i) ? Packets{} : Packets{p}; }),
                                   0, w.refused));
        }
        // The other leg of the call (its own SSRC and ports) over IPv6, whole
        // or each datagram in two fragments (only the first shows its RTP).
        auto ipv6_fragments = [](const std::vector<uint8_t>& ipv4, uint32_t id) {
            const std::vector<uint8_t> whole = AsIpv6(ipv4, 8); // room for a fragment header
            Packets out;
            for (const size_t from : {size_t(0), size_t(96)}) {
                std::vector<uint8_t> f(whole.begin(), whole.begin() + 48);
                f.insert(f.end(), whole.begin() + 48 + std::ptrdiff_t(from),
                         from == 0 ? whole.begin() + 48 + 96 : whole.end());
                f[6] = 44;
                Put16(f, 4, static_cast<uint16_t>(f.size() - 40));
                Put16(f, 42, static_cast<uint16_t>(from == 0 ? 1 : from));
                Put32(f, 44, id);
                out.push_back(std::move(f));
            }
            return out;
        };
        for (const bool fragmented : {false, true}) {
            rows.push_back(decoded(
                fragmented ? "real call with one IPv6 leg in fragments" : "real call with one IPv6 leg",
                [&] {
                    CaptureFile both;
                    for (size_t i = 0; i < original.size(); ++i) {
                        const auto& r = original.records()[i];
                        both.Add(r.time_us, r.bytes);
                        std::vector<uint8_t> back = r.bytes;
                        Put16(back, 20, 41196);
                        Put16(back, 22, 50564);
                        Put32(back, 36, 0x0BAC0BAC);
                        for (const auto& p : fragmented ? ipv6_fragments(back, uint32_t(i)) : Packets{AsIpv6(back)})
                            both.Add(r.time_us + 1000, p);
                    }
                    return save(both, fragmented ? "ipv6_leg_fragments.pcap" : "ipv6_leg.pcap");
                }(),
                real, 0,
                "4196 of the 4196 RTP packets of the stream over IPv6 with ssrc 0BAC0BAC from port 41196 to "
                "50564 refused (\"ipv6\")"));
        }
        // Telephone events, comfort noise and RTCP hold no audio: a key held
        // for 6 s while the audio pauses, a caller who only presses keys
        // between comfort noise, or reports on the RTP ports plus one every
        // 1.5 s, leave nothing undecoded.
        auto shortened = [](std::vector<uint8_t> p, uint8_t type, std::vector<uint8_t> payload) {
            p.resize(40);
            p[29] = type;
            p.insert(p.end(), payload.begin(), payload.end());
            Put16(p, 2, static_cast<uint16_t>(p.size()));
            Put16(p, 24, static_cast<uint16_t>(p.size() - 20));
            return p;
        };
        auto key = [&](const std::vector<uint8_t>& p) { return shortened(p, 101, {5, 10, 0x03, 0x20}); };
        rows.push_back(decoded("real call with a key held for 6 s while its audio pauses",
                               changed(original, "key_held.pcap",
                                       [&](size_t i, const auto& p) { return Packets{between(i, 20, 26) ? key(p) : p}; }),
                               changed(original, "without_20_26.pcap",
                                       [&](size_t i, const auto& p) { return between(i, 20, 26) ? Packets{} : Packets{p}; })));
        rows.push_back(decoded("real call beside a caller who only presses keys between comfort noise",
                               changed(original, "keys_and_noise.pcap",
                                       [&](size_t i, const auto& p) {
                                           std::vector<uint8_t> back = p;
                                           Put16(back, 20, 41196);
                                           Put16(back, 22, 50564);
                                           Put32(back, 36, 0x0CA11E12);
                                           Packets out{p};
                                           if (i % 10 == 0)
                                               out.push_back(shortened(back, 13, {0x40}));
                                           if (i % 100 < 13)
                                               out.push_back(key(back));
                                           return out;
                                       }),
                               real));
        rows.push_back(decoded("real call with RTCP reports every 1.5 s",
                               changed(original, "rtcp.pcap",
                                       [&](size_t i, const auto& p) {
                                           if (i % 75 != 0)
                                               return Packets{p};
                                           // A receiver report on the ports plus one.
                                           std::vector<uint8_t> report = shortened(p, 201, std::vector<uint8_t>(20, 0));
                                           Put16(report, 20, 41197);
                                           Put16(report, 22, 50565);
                                           Put32(report, 32, 0x0CA11E12);
                                           Put32(report, 36, 0x754415FF);
                                           return Packets{p, report};
                                       }),
                               real));
    }
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        capture.clear();
        const std::string out = dir.File("out.wav");
        std::string error, refused;
        try {
            refused = DecodeCallRecording(c.path.c_str(), out.c_str(), false, 3, 8).refused.c_str();
        } catch (const DecodeError& e) {
            error = e.what();
            EXPECT_FALSE(e.partial());
        }
        for (const std::string& line : c.once)
            EXPECT_EQ(capture.count(line), 1u) << line << capture.text();
        if (!c.error.empty()) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            continue;
        }
        EXPECT_EQ(error, "");
        // A capture kept says why, at level 0, and only then.
        EXPECT_EQ(refused.rfind(c.refused, 0), 0u) << refused;
        EXPECT_EQ(refused.empty(), c.refused.empty()) << refused;
        EXPECT_EQ(capture.count(" decoded in part: "), c.refused.empty() ? 0u : 1u) << capture.text();
        // The seconds of other packets are silence (the clock starts at the
        // first packet), then the call as its reference decodes alone.
        const std::vector<uint8_t> reference = DecodeWav(c.reference, "reference.wav");
        ASSERT_GT(reference.size(), 0u);
        const size_t silence = c.silent_blocks * 160;
        const std::vector<uint8_t> got = WavSamples(out);
        if (got.size() != silence + reference.size()) {
            ADD_FAILURE() << got.size() << " bytes decoded, " << silence + reference.size() << " expected";
            continue;
        }
        EXPECT_TRUE(IsSilence(got, 0, silence));
        EXPECT_TRUE(std::vector<uint8_t>(got.begin() + std::ptrdiff_t(silence), got.end()) == reference);
        if (c.tshark && HaveTool("tshark")) {
            const auto payloads = RtpPayloads(c.path);
            EXPECT_EQ(payloads.size(), original.size() / (c.reference == real ? 1 : 10));
            EXPECT_TRUE(payloads == RtpPayloads(c.reference));
        }
    }
    if (original.size() == 0)
        GTEST_SKIP() << "shared capture mario_choppy_speech.pcap missing: the rows of the real call did not run";
}

// The real G.729 call with sixteen PCMU streams of silence live from its
// first packet on (created before its own stream): the G.729 states go to
// the stream that carries G.729, and the call decodes exactly as alone.
TEST_F(CallRecordingTest, G729CallBesideSixteenPcmuStreamsDecodesAsAlone)
{
    if (const std::string missing = MissingForTest({"sip-rtp-g729a.pcap"}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string g729 = SharedCapture("sip-rtp-g729a.pcap");
    const std::vector<uint8_t> alone = DecodeWav(g729, "alone.wav");
    ASSERT_GT(alone.size(), 8u * 8000u);
    CaptureFile mixed = CaptureFile::Read(g729);
    ASSERT_FALSE(mixed.records().empty());
    const uint64_t first = mixed.records().front().time_us, last = mixed.records().back().time_us;
    std::vector<CaptureFile::Record> pcmu;
    for (int s = 0; s < 16; ++s) {
        Flow f;
        f.src = 0xC0A80001u + uint32_t(s);
        f.ssrc = 0x5000u + uint32_t(s);
        uint16_t seq = 0;
        for (uint64_t t = first; t <= last; t += 20000, ++seq) {
            CaptureFile one;
            one.Add(t, RtpPacket(f, 0, seq, 160u * seq, std::vector<uint8_t>(160, 0xFF)));
            pcmu.push_back(one.records().front());
        }
    }
    // The silence streams go before the call's packets of the same time.
    auto& records = mixed.records();
    records.insert(records.begin(), pcmu.begin(), pcmu.end());
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.time_us < b.time_us; });
    mixed.Save(dir.File("mixed.pcap"));
    EXPECT_EQ(DecodeWav(dir.File("mixed.pcap"), "mixed.wav"), alone);
}

// At the levels that are on by default (1) nothing is logged per packet: a
// capture with many rejected packets leaves only its summary line.
TEST_F(CallRecordingTest, NoLinePerPacketAtTheDefaultLevels)
{
    SetLevel("rtpdec", 1);
    SetLevel("diruzid", 1);
    CaptureFile cap;
    const Flow flow;
    for (int i = 0; i < 50; ++i) {
        cap.Add(kBaseUs + uint64_t(i) * 20000,
                RtpPacket(flow, 0, uint16_t(i), uint32_t(i) * 160, Tone(G711_ULAW, 440, 160, i * 160)));
        cap.Add(kBaseUs + uint64_t(i) * 20000 + 10000, RtpPacket(flow, 101, uint16_t(i), 0, std::vector<uint8_t>(4, 0)));
    }
    cap.Save(dir.File("events.pcap"));
    EXPECT_FALSE(DecodeWav(dir.File("events.pcap")).empty());
    EXPECT_EQ(capture.count("incorrect packet: "), 0u) << capture.text();
    EXPECT_EQ(capture.count("ptime: "), 0u);
    EXPECT_EQ(capture.count("packets_number: "), 0u);
    EXPECT_EQ(capture.count("incorrect packets: 50 of reason \"rtp payload\" in this capture"), 1u) << capture.text();
}

// What a decode of a damaged capture gave.
struct Outcome {
    bool threw = false;
    bool partial = false;
    std::string error;
    std::vector<uint8_t> samples;
    uint64_t file_size = 0;
    uint32_t data_size = 0; // as the WAV header says
};

// The blocks of a decode that are not silence, in order.
std::vector<std::vector<uint8_t>> Sound(const std::vector<uint8_t>& samples)
{
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
        if (!IsSilence(samples, at, at + 160))
            blocks.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                samples.begin() + static_cast<std::ptrdiff_t>(at + 160));
    }
    return blocks;
}

// Damaged copies of a real capture: a capture that breaks off is never
// reported as decoded, clock steps and many streams give bounded output,
// and no audio is lost after a step back.
TEST_F(CallRecordingTest, DamagedCapturesAreBoundedAndNeverTakenForDecoded)
{
    const std::string real = SharedCapture("rtp_pcmu_recv.pcap");
    if (real.empty())
        GTEST_SKIP() << "shared capture rtp_pcmu_recv.pcap missing";
    const CaptureFile original = CaptureFile::Read(real);
    ASSERT_EQ(original.size(), 514u);
    const std::vector<uint8_t> whole = DecodeWav(real, "whole.wav");
    ASSERT_EQ(whole.size(), 82080u);
    const auto whole_sound = Sound(whole);
    // Every payload of the capture as the mix writes it (mu-law 0x7F and
    // 0xFF are both zero).
    std::vector<uint8_t> payloads;
    for (const auto& r : original.records()) {
        for (size_t i = 40; i < r.bytes.size(); ++i)
            payloads.push_back(r.bytes[i] == 0x7F ? 0xFF : r.bytes[i]);
    }
    const auto payload_sound = Sound(payloads);

    // The capture cut cleanly after its 256th record, for the partial one.
    CaptureFile first_half = original;
    first_half.records().resize(256);
    first_half.Save(dir.File("half.pcap"));
    const std::vector<uint8_t> half = DecodeWav(dir.File("half.pcap"), "half.wav");

    auto with_records = [&](const std::function<void(std::vector<CaptureFile::Record>&)>& change) {
        CaptureFile copy = original;
        change(copy.records());
        return copy.Bytes();
    };
    auto flipped = [&](unsigned seed, int flips) {
        std::vector<uint8_t> b = original.Bytes();
        std::mt19937 random(seed);
        for (int i = 0; i < flips; ++i)
            b[24 + random() % (b.size() - 24)] ^= static_cast<uint8_t>(1u << (random() % 8));
        return b;
    };
    const std::string read_error = "[DataEncodingThread::DecodeCallRecording] read error after ";
    const size_t budget_bytes = static_cast<size_t>(PacketDecoder::kSilenceBudgetMs) / 20 * 160;
    // The capture's audio in order, nothing dropped, of which at most
    // may_miss blocks more than in the undamaged decode are still in the
    // jitter buffers at the end.
    auto same_audio = [&](const Outcome& o, size_t may_miss) {
        const auto sound = Sound(o.samples);
        ASSERT_LE(sound.size(), payload_sound.size());
        EXPECT_GE(sound.size() + may_miss, whole_sound.size());
        EXPECT_TRUE(std::equal(sound.begin(), sound.end(), payload_sound.begin())) << "blocks in order";
    };

    struct Row {
        const char* what;
        std::vector<uint8_t> file;
        std::function<void(const Outcome&)> check;
    };
    const std::vector<Row> rows = {
        {"cut inside a packet",
         [&] {
             std::vector<uint8_t> b = original.Bytes();
             b.resize(original.RecordOffset(256) + 16 + 100);
             return b;
         }(),
         [&](const Outcome& o) {
             EXPECT_TRUE(o.partial);
             EXPECT_EQ(o.error.rfind("capture unreadable after 256 packets: truncated dump file", 0), 0u) << o.error;
             EXPECT_TRUE(capture.contains(read_error + "256 packets: truncated dump file")) << capture.text();
             EXPECT_EQ(o.samples, half) << "what was read is decoded and kept";
         }},
        {"first record length beyond the snapshot length",
         [&] {
             std::vector<uint8_t> b = original.Bytes();
             b[24 + 8] = 0xE0; // captured length 0x000493E0 = 300000
             b[24 + 9] = 0x93;
             b[24 + 10] = 0x04;
             return b;
         }(),
         [&](const Outcome& o) {
             EXPECT_TRUE(o.partial);
             EXPECT_EQ(o.error.rfind("capture unreadable after 0 packets: ", 0), 0u) << o.error;
             EXPECT_TRUE(capture.contains(read_error + "0 packets: ")) << capture.text();
             EXPECT_TRUE(o.samples.empty());
         }},
        {"30 random bit flips", flipped(1, 30), {}},
        {"300 random bit flips", flipped(2, 300), {}},
        {"3000 random bit flips", flipped(3, 3000), {}},
        {"clock 15 min ahead at every 10th packet",
         with_records([](auto& r) {
             for (size_t i = 0; i < r.size(); ++i)
                 r[i].time_us += (i / 10) * 900ull * 1000000ull;
         }),
         [&](const Outcome& o) {
             EXPECT_FALSE(o.threw);
             EXPECT_EQ(capture.count("capture clock steps "), 51u) << capture.text();
             same_audio(o, 20);
         }},
        {"clock 9 min ahead at every 50th packet",
         with_records([](auto& r) {
             for (size_t i = 0; i < r.size(); ++i)
                 r[i].time_us += (i / 50) * 540ull * 1000000ull;
         }),
         [&](const Outcome& o) {
             EXPECT_FALSE(o.threw);
             const size_t restarted = capture.count("exceeds the silence left");
             EXPECT_EQ(restarted, 10u - 6u) << capture.text();
             EXPECT_GE(o.samples.size(), whole.size() + 6 * 538 * 8000);
             EXPECT_LE(o.samples.size(), whole.size() + budget_bytes);
             same_audio(o, 20);
         }},
        {"clock 1 h back after packet 200",
         with_records([](auto& r) {
             for (size_t i = 200; i < r.size(); ++i)
                 r[i].time_us -= 3600ull * 1000000ull;
         }),
         [&](const Outcome& o) {
             EXPECT_FALSE(o.threw);
             EXPECT_EQ(capture.count("capture clock steps -36000"), 1u) << capture.text();
             same_audio(o, 0);
         }},
        {"every packet a stream of its own",
         with_records([](auto& r) {
             for (size_t i = 0; i < r.size(); ++i) {
                 Put16(r[i].bytes, 20, static_cast<uint16_t>(2000 + i));
                 Put32(r[i].bytes, 36, 0x70000000u + static_cast<uint32_t>(i));
             }
         }),
         [&](const Outcome& o) {
             EXPECT_FALSE(o.threw);
             EXPECT_EQ(capture.count("detected new stream "), 514u);
             EXPECT_GE(capture.count("removing idle stream "), 400u);
             EXPECT_EQ(o.samples.size(), whole.size());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir.File("damaged.pcap");
        WriteBytes(path, row.file.data(), row.file.size());
        capture.clear();
        Outcome o;
        try {
            DecodeCallRecording(path.c_str(), dir.File("damaged.wav").c_str(), false, 3, 8);
        } catch (const DecodeError& e) {
            o.threw = true;
            o.partial = e.partial();
            o.error = e.what();
        }
        const std::vector<uint8_t> file = ReadBytes(dir.File("damaged.wav"));
        ASSERT_GE(file.size(), 46u);
        o.file_size = file.size();
        o.data_size = static_cast<uint32_t>(file[42] | (file[43] << 8) | (file[44] << 16) | (file[45] << 24));
        o.samples.assign(file.begin() + 46, file.end());
        // Always a closed, consistent file, bounded by the packets and the
        // silence budget rather than by the capture's timestamps.
        EXPECT_EQ(o.data_size, o.samples.size());
        EXPECT_EQ(o.samples.size() % 160, 0u);
        EXPECT_LE(o.samples.size(), whole.size() + budget_bytes + 160 * 50 * original.size());
        // A capture that broke off says so, in the log and to the caller.
        EXPECT_EQ(o.threw, o.partial) << o.error;
        EXPECT_EQ(capture.contains(read_error), o.partial);
        if (row.check)
            row.check(o);
    }
}

// The choppy capture through a decoder run here, to read the jitter
// buffer's statistics: the millisecond arrival clock makes bursts look
// late, so catch-up drops some packets. Pinned so that a change shows.
TEST_F(CallRecordingTest, ChoppyCaptureJitterStatistics)
{
    std::string path = SharedCapture("mario_choppy_speech.pcap");
    if (path.empty())
        GTEST_SKIP() << "shared capture mario_choppy_speech.pcap missing";
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    ASSERT_NE(pcap, nullptr) << error;
    int32_t st[CJB_STATS] = {};
    int held = 0;
    size_t blocks = 0;
    {
        PacketDecoder decoder;
        pcap_pkthdr* h;
        const u_char* data;
        while (pcap_next_ex(pcap, &h, &data) >= 1) {
            const uint32_t t = static_cast<uint32_t>(h->ts.tv_sec) * 1000u + static_cast<uint32_t>(h->ts.tv_usec / 1000);
            for (const uint8_t* b = decoder.ProcessPacket(data, static_cast<int>(h->caplen), t); b != nullptr;
                 b = decoder.ProcessPacket(nullptr, static_cast<int>(h->caplen), t)) {
                ++blocks;
            }
        }
        ASSERT_EQ(decoder.channel_count(), 1u);
        cJB_GetStatistics(decoder.channel(0)->jitter_buffer(), st);
        held = cJB_PieceCount(decoder.channel(0)->jitter_buffer());
        EXPECT_EQ(decoder.SlotsInUse(), held);
    }
    pcap_close(pcap);
    EXPECT_EQ(st[CJB_STAT_PUTS], 4196);
    RecordProperty("catch_up_drops", st[CJB_STAT_CATCH_UP_DROPS]);
    RecordProperty("played", st[CJB_STAT_PLAYED]);
    // Every packet was played, dropped, or is still queued.
    EXPECT_EQ(st[CJB_STAT_PLAYED] + st[CJB_STAT_CATCH_UP_DROPS] + st[CJB_STAT_LATE_DROPS] + st[CJB_STAT_OVERFLOW_DROPS] +
                  st[CJB_STAT_DISCONTINUITY_DROPS] + held,
              st[CJB_STAT_PUTS]);
    EXPECT_EQ(st[CJB_STAT_CATCH_UP_DROPS], 70);
    EXPECT_EQ(st[CJB_STAT_PLAYED], 4122);
    EXPECT_GT(blocks, 4100u);
}

// Edge cases of the capture loop, on synthesised captures.
TEST_F(CallRecordingTest, TenSecondStreamGives501Blocks)
{
    Flow f;
    CaptureFile cap;
    for (int i = 0; i <= 500; ++i) {
        cap.Add(kBaseUs + 20000ull * i, RtpPacket(f, 0, static_cast<uint16_t>(i), 160u * i, Tone(G711_ULAW, 300, 160, 160 * i)));
    }
    cap.Save(dir.File("ten.pcap"));
    std::vector<uint8_t> out = DecodeWav(dir.File("ten.pcap"));
    EXPECT_EQ(out.size(), 501u * 160u);
    EXPECT_EQ(std::filesystem::file_size(dir.File("out.wav")), 80206u);
}

TEST_F(CallRecordingTest, CaptureStartingWithOtherTrafficBeginsWithSilence)
{
    Flow f;
    CaptureFile cap;
    auto icmp = RtpPacket(f, 0, 0, 0, std::vector<uint8_t>(40, 0x33));
    icmp[9] = 1;
    cap.Add(kBaseUs, icmp);
    for (int i = 0; i < 100; ++i) {
        cap.Add(kBaseUs + 5000000ull + 20000ull * i,
                RtpPacket(f, 0, static_cast<uint16_t>(i), 160u * i, Tone(G711_ULAW, 300, 160, 160 * i)));
    }
    cap.Save(dir.File("late.pcap"));
    std::vector<uint8_t> out = DecodeWav(dir.File("late.pcap"));
    EXPECT_TRUE(capture.contains("incorrect packet: ip protocoln 1\n"));
    const size_t lead = 5 * 8000 + kDelayBytes;
    ASSERT_GT(out.size(), lead + 160);
    EXPECT_TRUE(IsSilence(out, 0, lead));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + lead, out.begin() + lead + 160), Tone(G711_ULAW, 300, 160, 0));
}

// One second between two packets of the only stream: the packet after
// the gap yields the 50 ticks it spans, and the output has the 49 blocks of
// audio that never came as silence (the delayed packets before the gap
// fill the first ticks).
TEST_F(CallRecordingTest, OneSecondGapIsFilledWithSilence)
{
    Flow f;
    CaptureFile cap;
    for (int i = 0; i < 100; ++i) {
        const int gap = i >= 50 ? 980 : 0;
        cap.Add(kBaseUs + 1000ull * (20 * i + gap),
                RtpPacket(f, 0, static_cast<uint16_t>(i), 160u * i + 8u * gap, Tone(G711_ULAW, 300, 160, 160 * i, 12000)));
    }
    cap.Save(dir.File("gap.pcap"));
    SetLevel("diruzid", 5);
    Debug_Capture lines;
    std::vector<uint8_t> out = DecodeWav(dir.File("gap.pcap"));
    const uint32_t after_gap = static_cast<uint32_t>((kBaseUs / 1000 + 20 * 50 + 980) & 0xFFFFFFFFu);
    EXPECT_TRUE(lines.contains("ptime: " + std::to_string(after_gap) + " written: 8000\n")) << after_gap;
    ASSERT_EQ(out.size() % 160, 0u);
    std::vector<size_t> silent;
    for (size_t b = kDelayBytes / 160; b < out.size() / 160; ++b) {
        if (IsSilence(out, b * 160, b * 160 + 160))
            silent.push_back(b);
    }
    ASSERT_EQ(silent.size(), 49u);
    EXPECT_EQ(silent.front(), 3u + 50u);
    EXPECT_EQ(silent.back(), 3u + 50u + 48u) << "one run";
}

TEST_F(CallRecordingTest, TruncatedPacketsUseOnlyTheCapturedBytes)
{
    Flow f;
    CaptureFile cap;
    auto packet = [&](int i) { return RtpPacket(f, 0, static_cast<uint16_t>(i), 160u * i, Tone(G711_ULAW, 300, 160, 160 * i)); };
    cap.Add(kBaseUs, packet(0));
    cap.Add(kBaseUs + 20000, packet(1), 30);           // UDP header cut
    cap.Add(kBaseUs + 40000, packet(2), 100);          // payload cut to 60 bytes
    cap.Add(kBaseUs + 60000, packet(3), 28 + 12 + 80); // payload cut to 80 bytes: decoded as 10 ms
    for (int i = 4; i < 10; ++i)
        cap.Add(kBaseUs + 20000ull * i, packet(i));
    cap.Save(dir.File("cut.pcap"));
    std::vector<uint8_t> out = DecodeWav(dir.File("cut.pcap"));
    EXPECT_TRUE(capture.contains("incorrect packet: very short packet 30\n"));
    EXPECT_TRUE(capture.contains("incorrect packet: rtp payload 0, lth 60\n"));
    ASSERT_EQ(out.size(), 10u * 160u);
    // The 80 bytes present of packet 3 are played, then 80 samples of silence
    // up to packet 4.
    const size_t at = kDelayBytes + 3 * 160;
    std::vector<uint8_t> first_half = Tone(G711_ULAW, 300, 80, 480);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + at, out.begin() + at + 80), first_half);
    EXPECT_TRUE(IsSilence(out, at + 80, at + 160));
}

TEST_F(CallRecordingTest, UnreadableCaptureRaisesDecodeError)
{
    WriteBytes(dir.File("text.pcap"), "not a capture\n", 14);
    for (const std::string& source : {dir.File("missing.pcap"), dir.File("text.pcap")}) {
        SCOPED_TRACE(source);
        capture.clear();
        std::string text;
        try {
            DecodeCallRecording(source.c_str(), dir.File("out.wav").c_str(), false, 3, 8);
        } catch (const DecodeError& e) {
            text = e.what();
        }
        EXPECT_EQ(text.rfind("pcap_open_offline failed: ", 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_TRUE(capture.contains("[DataEncodingThread::DecodeCallRecording] Failed to open file " + source + ", err "));
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.wav"))) << "no output file is created";
    }
}

TEST_F(CallRecordingTest, MissingMp3LibraryFailsBeforeTheFirstPacket)
{
    std::string capture_path = SharedCapture("rtp_pcmu_recv.pcap");
    if (capture_path.empty())
        GTEST_SKIP() << "shared capture rtp_pcmu_recv.pcap missing";
    CallRecordingOptions options;
    options.lame_library = "libqva-no-such-lame.so.0";
    SetLevel("diruzid", 5);
    Debug_Capture lines;
    EXPECT_THROW(DecodeCallRecording(capture_path.c_str(), dir.File("out.mp3").c_str(), true, 3, 8, options), VIZ_Exception);
    EXPECT_FALSE(lines.contains("ptime:"));
}

TEST_F(CallRecordingTest, Mp3Output)
{
    std::string capture_path = SharedCapture("rtp_pcmu_recv.pcap");
    if (capture_path.empty() || !HaveTool("ffprobe"))
        GTEST_SKIP() << "shared capture rtp_pcmu_recv.pcap or ffprobe missing";
    DecodeCallRecording(capture_path.c_str(), dir.File("out.mp3").c_str(), true, 3, 8);
    CommandResult r = RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                                 dir.File("out.mp3") + "'");
    EXPECT_EQ(r.output, "mp3,8000,1\n");
}

// Output that would not fit a WAV file's sizes ends the decode with an
// error; what was written stays a valid, closed file.
TEST_F(CallRecordingTest, OutputBeyondTheLimitRaisesDecodeError)
{
    std::string capture_path = SharedCapture("rtp_pcmu_recv.pcap");
    if (capture_path.empty())
        GTEST_SKIP() << "shared capture rtp_pcmu_recv.pcap missing";
    CallRecordingOptions options;
    options.max_output_bytes = 100 * 160 + 80;
    std::string text;
    try {
        DecodeCallRecording(capture_path.c_str(), dir.File("out.wav").c_str(), false, 3, 8, options);
    } catch (const DecodeError& e) {
        text = e.what();
    }
    EXPECT_EQ(text, "decoded audio exceeds 16080 bytes\n");
    std::vector<uint8_t> file = ReadBytes(dir.File("out.wav"));
    ASSERT_EQ(file.size(), 46u + 100 * 160);
    EXPECT_EQ(file[42] | (file[43] << 8) | (file[44] << 16) | (file[45] << 24), 16000) << "sizes written by the clean-up close";
}

// At level 5 "diruzid" has a line per packet and the capture's counts.
TEST_F(CallRecordingTest, DebugLevelCountsPacketsAndBytes)
{
    std::string capture_path = SharedCapture("rtp_pcmu_recv.pcap");
    if (capture_path.empty())
        GTEST_SKIP() << "shared capture rtp_pcmu_recv.pcap missing";
    SetLevel("diruzid", 5);
    Debug_Capture lines;
    DecodeWav(capture_path);
    EXPECT_EQ(lines.count("[DataEncodingThread::DecodeCallRecording] ptime: "), 514u);
    EXPECT_TRUE(lines.contains("[DataEncodingThread::DecodeCallRecording] packets_number: 514 written bytes: 82080\n"));
}

TEST_F(CallRecordingTest, TestCaptureIsDecodedBesideItself)
{
    Flow f;
    CaptureFile cap;
    for (int i = 0; i < 10; ++i)
        cap.Add(kBaseUs + 20000ull * i, RtpPacket(f, 0, static_cast<uint16_t>(i), 160u * i, Tone(G711_ULAW, 300, 160, 0)));
    cap.Save(dir.File("dev.pcap"));
    setenv("QVA_TEST_CAPTURE", dir.File("dev.pcap").c_str(), 1);
    EXPECT_EQ(std::string(TestCapturePath().c_str()), dir.File("dev.pcap"));
    DecodeTestCapture();
    EXPECT_EQ(WavSamples(dir.File("dev.pcap.wav")).size(), 1600u);
    setenv("QVA_TEST_CAPTURE", dir.File("absent.pcap").c_str(), 1);
    EXPECT_THROW(DecodeTestCapture(), DecodeError);
    unsetenv("QVA_TEST_CAPTURE");
    EXPECT_STREQ(TestCapturePath().c_str(), kDefaultTestCapture);
}

} // namespace
