/*
 * Builds, in memory, the archive records of simulated two-way calls. For each codec in the table a
 * capture and an XML description are made, and the capture is then cut into blocks to form a
 * record. The capture comes from two Direction objects, which synthesise a tone, encode it and
 * wrap it in RTP, UDP and IPv4, while libpcap writes their packets in turn to a memory stream.
 * Each Direction carries an IP id counter and possibly an encoder from packet to packet, so
 * packets must be asked for once each and in order.
 */
#include "peers/qv_system/call_recordings.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <stdexcept>

#include "engine/archiving/da_xml_description.h"

// The codec's header carries no C++ linkage guard.
extern "C" {
#include <bcg729/encoder.h>
}

namespace qv_sim {

namespace {

constexpr int kRate = 8000;
// 8000 * 20 / 1000 = 160 samples: 160 payload bytes in G.711, or two 80-sample frames in G.729.
constexpr int kPacketSamples = kRate * kPacketMs / 1000;
// Each tone at about -12 dBFS, so the two directions mixed never clip.
constexpr double kAmplitude = 8000.0;
constexpr uint32_t kCallerAddress = 0xC000020Au; // 192.0.2.10
constexpr uint32_t kCalleeAddress = 0xC0000214u; // 192.0.2.20
constexpr int kG722PayloadType = 9;

// G.711 by its segment rules: a sign bit, a 3-bit segment (the position of
// the leading one of the magnitude) and the 4 bits after it.
uint8_t linear_to_ulaw(int16_t sample)
{
    // The clip keeps the biased magnitude within 15 bits (32635 + 132 = 32767), and the bias sets
    // bit 7 or a higher one, so the search below finds a leading one for every sample.
    constexpr int kBias = 0x84, kClip = 32635;
    int magnitude = sample;
    uint8_t sign = 0;
    if (magnitude < 0) {
        magnitude = -magnitude;
        sign = 0x80;
    }
    if (magnitude > kClip)
        magnitude = kClip;
    magnitude += kBias;
    // Segment 7 stands for a leading one at bit 14. Sample 1000 becomes 1132, whose leading one is
    // bit 10: segment 3, mantissa (1132 >> 6) & 15 = 1, byte 0x31, inverted to 0xCE.
    int segment = 7;
    for (int mask = 0x4000; (magnitude & mask) == 0 && segment > 0; mask >>= 1)
        --segment;
    const int mantissa = (magnitude >> (segment + 3)) & 0x0F;
    return uint8_t(~(sign | (segment << 4) | mantissa));
}

uint8_t linear_to_alaw(int16_t sample)
{
    int value = sample >> 3; // 13 bits
    // 0x55 flips every other bit, and the extra 0x80 marks a value that is not negative. Sample
    // 1000 gives 125, segment 2, mantissa 15: 0x2F ^ 0xD5 = 0xFA.
    uint8_t mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        // The extra -1 maps -1 to 0 and -4096 to 4095, the end of the last segment.
        value = -value - 1;
    }
    int segment = 0; // the first whose end (0x1F, 0x3F, ... 0xFFF) is not below the value
    while (segment < 8 && value > (0x20 << segment) - 1)
        ++segment;
    if (segment >= 8)
        return uint8_t(0x7F ^ mask);
    // Segments 0 and 1 have the same step size, so both shift by 1.
    const int mantissa = segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return uint8_t(((segment << 4) | mantissa) ^ mask);
}

// Ones' complement sum over big-endian words; sum brings in words from outside the buffer, and an
// odd last byte counts as a high byte. The checksum field itself must be zero during the call.
// Folding repeats because it can carry again: 0x1FFFF gives 0x10000, then 1.
uint16_t ip_checksum(const uint8_t* bytes, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    if (length & 1)
        sum += uint32_t(bytes[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Writes the high byte first and drops everything above 16 bits; put32 relies on that for its low
// half.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

// One direction of the call: its addresses, RTP state and encoder.
class Direction {
public:
    Direction(Call_Codec codec, int payload_type, int hz, uint32_t from, uint16_t from_port, uint32_t to,
              uint16_t to_port, uint32_t ssrc)
        : codec_(codec), payload_type_(payload_type), hz_(hz), from_(from), to_(to), from_port_(from_port),
          to_port_(to_port), ssrc_(ssrc)
    {
        if (codec_ == Call_Codec::g729) {
            g729_ = initBcg729EncoderChannel(0);
            if (!g729_)
                throw std::runtime_error("bcg729 encoder unavailable");
        }
    }
    ~Direction()
    {
        if (g729_)
            closeBcg729EncoderChannel(g729_);
    }
    // A copy would close the same encoder a second time.
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;

    void set_payload_type(int payload_type) { payload_type_ = payload_type; }

    // The IPv4 packet of packet number n.
    std::vector<uint8_t> packet(int n)
    {
        // The tone, sequence number and timestamp follow from n, but the IP id and the G.729
        // encoder's state move on with each call.
        int16_t samples[kPacketSamples];
        for (int i = 0; i < kPacketSamples; ++i) {
            // Time runs from the start of the call, not of the packet, so the sine goes on without
            // a jump at packet borders.
            const double t = double(int64_t(n) * kPacketSamples + i) / kRate;
            samples[i] = int16_t(std::lround(kAmplitude * std::sin(2.0 * M_PI * hz_ * t)));
        }
        std::vector<uint8_t> payload;
        switch (codec_) {
        case Call_Codec::pcmu:
            for (int16_t s : samples)
                payload.push_back(linear_to_ulaw(s));
            break;
        case Call_Codec::pcma:
            for (int16_t s : samples)
                payload.push_back(linear_to_alaw(s));
            break;
        case Call_Codec::g729:
            for (int frame = 0; frame < kPacketSamples / 80; ++frame) {
                uint8_t bits[10];
                uint8_t length = 0;
                bcg729Encoder(g729_, samples + frame * 80, bits, &length);
                payload.insert(payload.end(), bits, bits + length);
            }
            break;
        }

        const size_t udp_length = 8 + 12 + payload.size();
        // The vector starts zeroed, so both checksum fields are 0 when their sums are taken; each
        // checksum is written after the fields it covers.
        std::vector<uint8_t> p(20 + udp_length);
        uint8_t* ip = p.data();
        ip[0] = 0x45;
        ip[1] = 0xB8; // expedited forwarding, as phones mark voice
        put16(ip + 2, uint32_t(p.size()));
        put16(ip + 4, uint32_t(ip_id_++));
        put16(ip + 6, 0x4000); // don't fragment
        ip[8] = 64;
        ip[9] = 17;
        put32(ip + 12, from_);
        put32(ip + 16, to_);
        put16(ip + 10, ip_checksum(ip, 20));

        uint8_t* udp = ip + 20;
        put16(udp, from_port_);
        put16(udp + 2, to_port_);
        put16(udp + 4, uint32_t(udp_length));
        uint8_t* rtp = udp + 8;
        rtp[0] = 0x80;
        rtp[1] = uint8_t(payload_type_ | (n == 0 ? 0x80 : 0)); // marker on the first packet
        // 600 seconds make 30000 packets, so the number ends at 30999 and does not wrap.
        put16(rtp + 2, uint32_t(1000 + n));
        put32(rtp + 4, uint32_t(n * kPacketSamples));
        put32(rtp + 8, ssrc_);
        std::memcpy(rtp + 12, payload.data(), payload.size());
        // The checksum over the pseudo header (addresses, protocol, length).
        const uint32_t pseudo = (from_ >> 16) + (from_ & 0xFFFF) + (to_ >> 16) + (to_ & 0xFFFF) + 17 + udp_length;
        uint16_t sum = ip_checksum(udp, udp_length, pseudo);
        // In UDP over IPv4 a 0 means that no checksum was sent, so a computed 0 goes out as
        // 0xFFFF.
        put16(udp + 6, sum == 0 ? 0xFFFF : sum);
        return p;
    }

private:
    Call_Codec codec_;
    int payload_type_;
    int hz_;
    uint32_t from_, to_;
    uint16_t from_port_, to_port_;
    uint32_t ssrc_;
    uint16_t ip_id_ = 1;
    bcg729EncoderChannelContextStruct* g729_ = nullptr;
};

const Call_Codec_Info& info_of(Call_Codec codec)
{
    for (const Call_Codec_Info& info : call_codecs())
        if (info.codec == codec)
            return info;
    throw std::invalid_argument("unknown codec");
}

} // namespace

const std::vector<Call_Codec_Info>& call_codecs()
{
    static const std::vector<Call_Codec_Info> codecs = {
        {Call_Codec::pcmu, "pcmu", 0},
        {Call_Codec::pcma, "pcma", 8},
        {Call_Codec::g729, "g729", 18},
    };
    return codecs;
}

std::string make_call_capture(Call_Codec codec, int seconds, std::time_t start, int g722_from)
{
    if (seconds < 1 || seconds > 600)
        throw std::invalid_argument("a call lasts 1 to 600 seconds");
    if (g722_from < 0 || (g722_from > 0 && g722_from >= seconds))
        throw std::invalid_argument("a call switches codec within it");
    const int payload_type = info_of(codec).payload_type;
    Direction caller(codec, payload_type, kCallerHz, kCallerAddress, kCallerPort, kCalleeAddress, kCalleePort,
                     0x5EC0C001u);
    Direction callee(codec, payload_type, kCalleeHz, kCalleeAddress, kCalleePort, kCallerAddress, kCallerPort,
                     0x5EC0C002u);

    std::unique_ptr<pcap_t, void (*)(pcap_t*)> pcap(pcap_open_dead(DLT_RAW, 65535), pcap_close);
    char* buffer = nullptr;
    size_t size = 0;
    // buffer and size are valid after a flush or close of the stream, and the buffer then has to
    // be freed by the caller.
    FILE* file = open_memstream(&buffer, &size);
    if (!pcap || !file) {
        if (file)
            std::fclose(file);
        std::free(buffer);
        throw std::runtime_error("cannot open a capture in memory");
    }
    pcap_dumper_t* dumper = pcap_dump_fopen(pcap.get(), file); // owns file from here
    if (!dumper) {
        std::fclose(file);
        std::free(buffer);
        throw std::runtime_error(std::string("pcap_dump_fopen: ") + pcap_geterr(pcap.get()));
    }
    // The callee's packets arrive 7 ms after the caller's of the same slot.
    auto dump = [&](const std::vector<uint8_t>& packet, int64_t ms) {
        pcap_pkthdr header{};
        header.ts.tv_sec = time_t(start + ms / 1000);
        header.ts.tv_usec = suseconds_t((ms % 1000) * 1000);
        header.caplen = header.len = bpf_u_int32(packet.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
    };
    const int packets = seconds * 1000 / kPacketMs;
    for (int n = 0; n < packets; ++n) {
        // With g722_from 3 the switch falls on n = 150, before that slot's packets are built, and
        // it stays for the rest of the call.
        if (g722_from > 0 && n == g722_from * 1000 / kPacketMs) {
            caller.set_payload_type(kG722PayloadType);
            callee.set_payload_type(kG722PayloadType);
        }
        dump(caller.packet(n), int64_t(n) * kPacketMs);
        dump(callee.packet(n), int64_t(n) * kPacketMs + 7);
    }
    // Closing the dumper also flushes and closes file, so this has to come before buffer and size
    // are read. The size is passed on because the capture contains zero bytes.
    pcap_dump_close(dumper);
    std::string capture(buffer, size);
    std::free(buffer);
    return capture;
}

std::string make_call_description(int seconds, std::time_t start, int64_t call_id)
{
    // The record points at these local arrays and at callee, so it has to be written out before
    // the function returns.
    char caller_name[] = "Alice", caller_address[] = "2000";
    char callee_name[] = "Bob", callee_address[] = "+1 555 0100";
    t_da_user_descr callee{};
    callee.user = {0, -1};
    callee.group = {0, -1};
    callee.name = callee_name;
    callee.address = callee_address;
    t_da_record_descr record{};
    record.type = t_da_data_type(2);
    record.timestamp = int32_t(start);
    record.from.user = {0, 1};
    record.from.group = {0, -1};
    record.from.name = caller_name;
    record.from.address = caller_address;
    record.to.count = 1;
    record.to.elements = &callee;
    record.info.id.value = call_id;
    record.info.duration = seconds;
    record.info.format = 0;
    VIZ_String text;
    da_xml_write_description(text, record);
    return std::string(text.c_str(), text.length());
}

Qv_Archive_App::Record make_call_record(std::string description, const std::string& capture)
{
    constexpr size_t kBlock = 100000;
    Qv_Archive_App::Record record;
    record.type = 2;
    record.description = std::move(description);
    // 250000 bytes give blocks of 100000, 100000 and 50000 with more set to true, true and false.
    // Exactly 200000 give two blocks and no empty third; an empty capture gives none.
    for (size_t at = 0; at < capture.size(); at += kBlock) {
        Qv_Archive_App::Block block;
        block.data = capture.substr(at, kBlock);
        block.more = at + kBlock < capture.size();
        record.blocks.push_back(std::move(block));
    }
    return record;
}

std::vector<Qv_Archive_App::Record> make_call_records(int seconds, std::time_t start)
{
    std::vector<Qv_Archive_App::Record> records;
    // Ids follow the table's order: pcmu 7001, pcma 7002, g729 7003.
    int64_t call_id = 7001;
    for (const Call_Codec_Info& info : call_codecs())
        records.push_back(make_call_record(make_call_description(seconds, start, call_id++),
                                           make_call_capture(info.codec, seconds, start)));
    return records;
}

} // namespace qv_sim
