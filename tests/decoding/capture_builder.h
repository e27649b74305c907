// Hand-built RTP packets and raw-IPv4 capture files for the capture
// decoding tests, plus a runtime fixture whose "rtpdec" log lines the test
// can read.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decoding/decoding_test_util.h"
#include "engine/decoding/g711.h"
#include "support/debug_capture.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"

namespace decoding_test {

// One direction of a call: addresses in host order.
struct Flow {
    uint32_t src = 0x0A000001; // 10.0.0.1
    uint32_t dst = 0x0A000002; // 10.0.0.2
    uint16_t sport = 4000;
    uint16_t dport = 5000;
    uint32_t ssrc = 0x11223344;

    Flow Reverse(uint32_t other_ssrc) const
    {
        Flow r;
        r.src = dst;
        r.dst = src;
        r.sport = dport;
        r.dport = sport;
        r.ssrc = other_ssrc;
        return r;
    }
};

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A payload of n mu-law or A-law bytes of a tone, starting at sample start.
inline std::vector<uint8_t> Tone(int law, int frequency, int n, int64_t start, int amplitude = 8000)
{
    std::vector<uint8_t> b(static_cast<size_t>(n));
    G711_ToneLinear(b.data(), frequency, n, amplitude, law, start);
    return b;
}

// An IPv4/UDP/RTP packet (no link-layer header).
inline std::vector<uint8_t> RtpPacket(const Flow& f, int payload_type, uint16_t seq, uint32_t ts,
                                      const std::vector<uint8_t>& payload, int csrc_count = 0)
{
    const size_t rtp_header = 12 + 4 * static_cast<size_t>(csrc_count);
    std::vector<uint8_t> p(28 + rtp_header + payload.size(), 0);
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    Put32(p, 12, f.src);
    Put32(p, 16, f.dst);
    Put16(p, 20, f.sport);
    Put16(p, 22, f.dport);
    Put16(p, 24, static_cast<uint16_t>(p.size() - 20));
    p[28] = static_cast<uint8_t>(0x80 | csrc_count);
    p[29] = static_cast<uint8_t>(payload_type);
    Put16(p, 30, seq);
    Put32(p, 32, ts);
    Put32(p, 36, f.ssrc);
    if (!payload.empty())
        std::memcpy(p.data() + 28 + rtp_header, payload.data(), payload.size());
    return p;
}

// The packet with IPv4 options after its 20-byte header: `options` bytes
// (a multiple of 4) led by a router alert, the header length and total
// length set to match.
inline std::vector<uint8_t> WithIpOptions(const std::vector<uint8_t>& packet, size_t options = 4)
{
    std::vector<uint8_t> p(packet.begin(), packet.begin() + 20);
    const uint8_t router_alert[4] = {0x94, 0x04, 0x00, 0x00};
    for (size_t i = 0; i < options; ++i)
        p.push_back(i < 4 ? router_alert[i] : 0x01); // then no-operations
    p.insert(p.end(), packet.begin() + 20, packet.end());
    p[0] = static_cast<uint8_t>(0x40 | (p.size() - packet.size() + 20) / 4);
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    return p;
}

// An IPv6/UDP packet (link-local to the mDNS group) carrying `payload`.
inline std::vector<uint8_t> Ipv6UdpPacket(uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p(48 + payload.size(), 0);
    p[0] = 0x60;
    Put16(p, 4, static_cast<uint16_t>(8 + payload.size()));
    p[6] = 17;
    p[7] = 255;
    p[8] = 0xFE;
    p[9] = 0x80;
    p[23] = 1; // fe80::1
    p[24] = 0xFF;
    p[25] = 0x02;
    p[39] = 0xFB; // ff02::fb
    Put16(p, 40, sport);
    Put16(p, 42, dport);
    Put16(p, 44, static_cast<uint16_t>(8 + payload.size()));
    if (!payload.empty())
        std::memcpy(p.data() + 48, payload.data(), payload.size());
    return p;
}

// The IPv4 packet split into fragments as a sender splits it: fragment i
// carries sizes[i] bytes of the payload (multiples of 8 but for the last),
// the last fragment what is left; each has the packet's header with its
// total length, offset and more-fragments flag set.
inline std::vector<std::vector<uint8_t>> Ipv4Fragments(const std::vector<uint8_t>& packet,
                                                       const std::vector<size_t>& sizes)
{
    const size_t header = 4 * static_cast<size_t>(packet[0] & 0x0F);
    const size_t payload = packet.size() - header;
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0, i = 0; at < payload; ++i) {
        const size_t n = i < sizes.size() ? std::min(sizes[i], payload - at) : payload - at;
        std::vector<uint8_t> f(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header));
        f.insert(f.end(), packet.begin() + static_cast<std::ptrdiff_t>(header + at),
                 packet.begin() + static_cast<std::ptrdiff_t>(header + at + n));
        Put16(f, 2, static_cast<uint16_t>(f.size()));
        Put16(f, 6, static_cast<uint16_t>((at + n < payload ? 0x2000 : 0) | (at / 8)));
        out.push_back(std::move(f));
        at += n;
    }
    return out;
}

// The fragments of a host with that MTU.
inline std::vector<std::vector<uint8_t>> Ipv4FragmentsAtMtu(const std::vector<uint8_t>& packet, size_t mtu)
{
    const size_t header = 4 * static_cast<size_t>(packet[0] & 0x0F);
    return Ipv4Fragments(packet, std::vector<size_t>(packet.size() / 8 + 1, (mtu - header) / 8 * 8));
}

// The same RTP packet in an IPv6/UDP packet between two documentation
// addresses (2001:db8::1 to 2001:db8::2), behind `extensions` bytes of
// hop-by-hop options (a multiple of 8, 0 for none).
inline std::vector<uint8_t> AsIpv6(const std::vector<uint8_t>& ipv4, size_t extensions = 0)
{
    const size_t header = 4 * static_cast<size_t>(ipv4[0] & 0x0F);
    const size_t udp = ipv4.size() - header;
    std::vector<uint8_t> p(40 + extensions, 0);
    p[0] = 0x60;
    Put16(p, 4, static_cast<uint16_t>(extensions + udp));
    p[6] = extensions != 0 ? 0 : 17;
    p[7] = 64;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0D, p[11] = 0xB8, p[23] = ipv4[15];
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0D, p[27] = 0xB8, p[39] = ipv4[19];
    if (extensions != 0) {
        p[40] = 17;
        p[41] = static_cast<uint8_t>(extensions / 8 - 1);
        p[42] = 1; // PadN over the rest
        p[43] = static_cast<uint8_t>(extensions - 4);
    }
    p.insert(p.end(), ipv4.begin() + static_cast<std::ptrdiff_t>(header), ipv4.end());
    return p;
}

// A capture file in the classic pcap format with link type "raw IP".
class CaptureFile {
public:
    // time_us: capture time in microseconds since the epoch.
    void Add(uint64_t time_us, const std::vector<uint8_t>& bytes, size_t captured = SIZE_MAX)
    {
        Record r;
        r.time_us = time_us;
        r.wire = static_cast<uint32_t>(bytes.size());
        r.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(captured, bytes.size())));
        records_.push_back(std::move(r));
    }
    void Save(const std::string& path) const
    {
        const std::vector<uint8_t> out = Bytes();
        WriteBytes(path, out.data(), out.size());
    }
    // The file image; record i starts at RecordOffset(i).
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> out;
        auto add32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        auto add16 = [&](uint16_t v) {
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        };
        add32(0xA1B2C3D4);
        add16(2);
        add16(4);
        add32(0);
        add32(0);
        add32(262144);
        add32(101); // raw IPv4/IPv6
        for (const Record& r : records_) {
            add32(static_cast<uint32_t>(r.time_us / 1000000));
            add32(static_cast<uint32_t>(r.time_us % 1000000));
            add32(static_cast<uint32_t>(r.bytes.size()));
            add32(r.wire);
            out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        }
        return out;
    }
    size_t RecordOffset(size_t index) const
    {
        size_t at = 24;
        for (size_t i = 0; i < index && i < records_.size(); ++i)
            at += 16 + records_[i].bytes.size();
        return at;
    }
    size_t size() const { return records_.size(); }

    // Every record of a capture file, for damaged copies of real captures;
    // empty when the file cannot be read.
    static CaptureFile Read(const std::string& path)
    {
        CaptureFile file;
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(path.c_str(), error);
        if (p == nullptr)
            return file;
        pcap_pkthdr* h;
        const u_char* d;
        while (pcap_next_ex(p, &h, &d) >= 1) {
            file.Add(static_cast<uint64_t>(h->ts.tv_sec) * 1000000u + static_cast<uint64_t>(h->ts.tv_usec),
                     std::vector<uint8_t>(d, d + h->caplen));
        }
        pcap_close(p);
        return file;
    }
    // The records, to change times and bytes in place.
    struct Record {
        uint64_t time_us;
        uint32_t wire;
        std::vector<uint8_t> bytes;
    };
    std::vector<Record>& records() { return records_; }
    const std::vector<Record>& records() const { return records_; }

private:
    std::vector<Record> records_;
};

// A capture time well away from zero, on a whole second.
constexpr uint64_t kBaseUs = 1700000000ull * 1000000ull;

// A capture of one stream of plain IPv4/UDP/RTP packets (a 20-byte IP
// header) repacketised: every `frames` packets in capture order become one
// with their payloads one after the other, at the first one's time and
// with its headers, numbered anew (IP identification and RTP sequence).
inline CaptureFile Regrouped(const CaptureFile& capture, size_t frames)
{
    CaptureFile out;
    const auto& records = capture.records();
    for (size_t first = 0, n = 0; first + frames <= records.size(); first += frames, ++n) {
        std::vector<uint8_t> p(records[first].bytes.begin(), records[first].bytes.begin() + 40);
        for (size_t i = first; i < first + frames; ++i)
            p.insert(p.end(), records[i].bytes.begin() + 40, records[i].bytes.end());
        Put16(p, 2, static_cast<uint16_t>(p.size()));
        Put16(p, 4, static_cast<uint16_t>(n));
        Put16(p, 24, static_cast<uint16_t>(p.size() - 20));
        Put16(p, 30, static_cast<uint16_t>(n));
        out.Add(records[first].time_us, p);
    }
    return out;
}

// Samples of a WAV file written by the decoder (the bytes after the header).
inline std::vector<uint8_t> WavSamples(const std::string& path)
{
    std::vector<uint8_t> b = ReadBytes(path);
    if (b.size() < 46)
        return {};
    return std::vector<uint8_t>(b.begin() + 46, b.end());
}

// The runtime as a deliverable runs it, with the log lines of the
// decoding groups readable through the debugger-output capture. "rtpdec"
// logs up to level 3 (stream detection and rejected packets) unless a test
// says otherwise.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        SetLevel("rtpdec", 3);
        capture.clear();
    }
    void TearDown() override { LibCGlobalDone(); }

    static void SetLevel(const char* group, int level)
    {
        VIZ_Debug_Settings s;
        s.enabled = true;
        s.max_level = level;
        s.flags = 0;
        VIZ_Debug_Manager::instance()->set_group_settings(group, s, true);
    }

    Debug_Capture capture;
};

} // namespace decoding_test
