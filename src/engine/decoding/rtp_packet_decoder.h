// RTP packet decoder: turns the captured packets of one call recording into
// one 8 kHz mono mu-law signal, 20 ms (160 bytes) at a time.
//
// PacketDecoder is fed the captured packets in capture order, each with its
// capture time in milliseconds; captured packets begin with their IP
// header (no link-layer header is read). Acceptable packets are IPv4/UDP/
// RTP version 2 with payload type 0 (PCMU), 8 (PCMA) or 18 (G.729). A
// packet is read by its own fields: the IPv4 header by its own length
// (options included), which must lie within the captured bytes and the
// total length; the datagram ends at its total length (bytes captured
// after it, such as a kept Ethernet checksum, are not its own; a total
// length of 0, as segmentation offload leaves it, means the captured
// bytes); the RTP packet ends where the UDP length says, which must lie
// within the datagram. A capture cut short is read as far as it goes.
// IPv4 fragments of UDP datagrams are reassembled (Ipv4Reassembly), and the
// whole datagram is checked as a packet of its own; the fragments of one
// that never completes are rejected ("ip fragment"). IPv6 packets are
// read through their extension headers to the UDP datagram they carry
// (bounded by their payload length) and rejected ("ipv6"), IPv6 fragments
// with the reason of their own.
//
// Comfort noise (13) is skipped silently, anything else is logged on
// "rtpdec" at level 3 (off by default) and skipped: of each reason only
// the first kLoggedRejects packets of a capture are logged,
// LogRejectSummary counts the rest (level 1). Each source/
// destination address, port and SSRC is one stream
// (PacketDecoderChannel) with its own jitter buffer; a 20 ms clock driven by
// the packet times takes 20 ms from every stream per tick, decodes it and
// returns the sum. The clock starts at the first packet given, acceptable
// or not; it advances only on acceptable packets.
//
// Refused RTP: a packet that is well-formed RTP version 2 in a whole UDP
// datagram but whose audio is not decoded (a payload type the decoder does
// not know, a payload length its codec does not split into, RTP over IPv6
// (its first fragments too), the fragments of a datagram that never
// completed and whose first fragment shows an RTP packet) is counted
// against its stream (address family, addresses, ports and SSRC; at most kMaxTallies
// streams, the rest counted together). After EndCapture, mostly_refused()
// names a stream of which most RTP was refused: at least
// kMinRefusedRtp refused packets that outnumber its accepted ones (a leg
// refused whole, a switch to an unknown codec that leaves the rest of the
// leg undecoded), or at least kMinRefusedRtp refused in one run of
// kRefusedRunMs or more with none accepted in between (a switch there and
// back); of several, the one that lost the most. RTCP, telephone events (a
// dynamic payload type carrying one 4-byte event) and comfort noise are not
// refused RTP: they hold no audio to lose.
//
// No byte past a packet's captured length is ever read. Fragments held
// for reassembly are bounded (Ipv4Reassembly: 64 datagrams, 1 MiB).
//
// Clock steps: a packet more than kMaxClockStepMs after the next tick, or
// more than kMaxClockStepBackMs before it, is a step of the capture clock,
// not a gap: the 20 ms clock restarts at that packet ("capture clock
// steps", level 1) and the streams play on from their jitter buffers, so
// nothing is dropped after a step back and nothing is invented after a
// step forward. Gaps of kCountedGapMs or more are filled with silence from
// one budget of kSilenceBudgetMs per capture; a gap the budget cannot pay
// restarts the clock the same way. The output of a capture is therefore
// bounded by its packets, not by its timestamps.
//
// Streams end: a stream whose jitter buffer is empty and that has had no
// packet for kIdleStreamMs is removed ("removing idle stream", level 2), so
// the cost of a tick does not grow with the streams that have ended. Should
// it send again, it is detected anew and resynchronises as its jitter
// buffer would have after such a pause.
//
// Memory: every RTP packet held by a jitter buffer of this decoder, and
// every piece split from one, lives in one slot of a fixed table of 2048
// heap buffers (slot numbers 1..2048, 0 = none). A full table drops the
// packet or the piece split from one (its audio is lost): the capture's
// first drop is logged (level 1, " No room left in Index Allocation Table:
// audio dropped") and the rest counted for LogRejectSummary; a capture that
// dropped more than one in kMaxDropShare of its accepted packets is not
// taken for decoded (see call_recording_decoder.h). Every slot a jitter buffer hands out is freed
// after mixing, whatever the buffer's result.
//
// Streams are found by their addresses and ports in a hash map. At most
// kMaxLiveStreams are live at once (streams end as above): a capture with
// more fails (failure()), since every tick visits every live stream and
// the slot table could not hold their audio anyway.
//
// G.729 states: a stream takes one of the pool's 16 states with its first
// G.729 packet (a stream of other codecs takes none). A G.729 stream that
// finds none free would decode to silence: the decoder fails instead
// (failure()), and takes no packet after that.
//
// One decoder is used by one thread; decoders on different threads share
// only the read-only G.711 tables.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/decoding/g729_decoder.h"
#include "engine/decoding/ipv4_reassembly.h"
#include "engine/decoding/jitter_buffer.h"
#include "viz/viz_debug.h"
#include "viz/viz_string.h"

// The "rtpdec" log group: enabled, maximum level 1 (so of the packet lines
// only "First call", the clock restarts and the capture's "incorrect
// packets" summary appear by default), default flags.
VIZ_Debug_Group* rtpdec_group();

class PacketDecoder;

// One stream of a capture: its addresses, ports and SSRC, a G.729 decoder
// state of the decoder's pool once it carries G.729, the last decoded samples and a jitter buffer
// whose packets live in the decoder's slot table. Owned by the decoder.
class PacketDecoderChannel : public cJB_CallBack {
public:
    static constexpr int kJitterNodes = 20;

    PacketDecoderChannel(G729ChannelPool* pool, PacketDecoder* decoder);
    virtual ~PacketDecoderChannel();
    PacketDecoderChannel(const PacketDecoderChannel&) = delete;
    PacketDecoderChannel& operator=(const PacketDecoderChannel&) = delete;

    // The decoder's clock in milliseconds, handed to the jitter buffer as
    // its arrival time without conversion to timestamp units.
    uint32_t CurrentTime() override;
    void FreePacket(intptr_t handle, int size) override;
    int PacketSamples(intptr_t handle, int size) override;
    bool SplitPacket(intptr_t handle, int size, intptr_t* first, int* first_size, intptr_t* second,
                     int* second_size, int samples) override;

    cJB* jitter_buffer() const { return jb_; }
    // The stream's G.729 state, 0 until TakeG729State.
    int g729_state() const { return g729_state_; }
    // Takes a state of the pool unless the stream has one; false when none
    // is free.
    bool TakeG729State();

    // Network byte order, as captured.
    uint32_t source_address = 0xFFFFFFFFu;
    uint32_t destination_address = 0xFFFFFFFFu;
    uint16_t source_port = 0xFFFF;
    uint16_t destination_port = 0xFFFF;
    // Host order.
    uint32_t ssrc = 0;
    bool paired = false;
    // Decoder time of the stream's last stored packet.
    uint32_t last_packet_time = 0;
    int16_t samples[160] = {};

private:
    G729ChannelPool* pool_;
    PacketDecoder* decoder_;
    int g729_state_ = 0;
    cJB* jb_ = nullptr;
};

class PacketDecoder {
public:
    static constexpr int kBlockBytes = 160;
    static constexpr int kTickMs = 20;
    static constexpr int kSlots = 2048;
    // IPv4 without options (20) + UDP (8) headers before the RTP packet;
    // options move it on by the IPv4 header's length.
    static constexpr int kRtpOffset = 28;
    // The largest RTP packet a jitter buffer can hold (its lengths are 16-bit).
    static constexpr int kMaxRtpLength = 32767;
    // Beyond these the capture clock has stepped (see above).
    static constexpr int32_t kMaxClockStepMs = 10 * 60 * 1000;
    static constexpr int32_t kMaxClockStepBackMs = 200;
    // Gaps this long or longer are paid from the capture's silence budget.
    static constexpr int32_t kCountedGapMs = 1000;
    static constexpr int32_t kSilenceBudgetMs = 60 * 60 * 1000;
    // A stream idle this long with nothing buffered has ended.
    static constexpr int32_t kIdleStreamMs = 2000;
    // The most streams live at once in one capture.
    static constexpr size_t kMaxLiveStreams = 256;

    PacketDecoder();
    virtual ~PacketDecoder();
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    // Give each packet once with its captured bytes (valid for this call
    // only), then call again with null data (same length and time) as long as
    // a block comes back. Returns the next 160-byte mu-law block, valid until
    // the next call, or null.
    const uint8_t* ProcessPacket(const uint8_t* data, int length, uint32_t time);

    // Why a packet was rejected, one value per check.
    enum class RejectReason { very_short,
                              ip_version,
                              ipv6,
                              ip_protocol,
                              ip_length,
                              ip_fragment,
                              udp_length,
                              rtp_version,
                              rtp_payload,
                              rtp_payload_length,
                              very_long,
                              count };
    static const char* RejectReasonName(RejectReason reason);
    // Of each reason, this many rejected packets of a capture are logged.
    static constexpr uint32_t kLoggedRejects = 5;

    // What the check of a packet found besides its verdict.
    struct PacketCheck {
        // Why it was rejected.
        RejectReason rule = RejectReason::count;
        // It is an IP packet (a whole IPv4 header, options included, or a
        // whole IPv6 header), whatever it carries; else garbage.
        bool ip_packet = false;
        // Where its RTP packet begins: after the IPv4 and UDP headers.
        int rtp_offset = kRtpOffset;
        // Where its RTP packet ends: the UDP datagram's end within the
        // captured bytes.
        int end = 0;
        // An IPv4 fragment of a UDP datagram (rule ip_fragment): its IP
        // header's length and whether the capture cut it short.
        int ip_header = 0;
        bool cut = false;
        // Well-formed RTP whose audio is not decoded (see above), and its
        // stream.
        bool refused_rtp = false;
        struct Stream {
            uint8_t family = 0;
            // IPv4 addresses as captured; IPv6 ones folded into 32 bits.
            uint32_t source = 0, destination = 0;
            uint16_t source_port = 0, destination_port = 0; // network order
            uint32_t ssrc = 0;
            bool operator==(const Stream& other) const = default;
        } stream;
    };
    // 1 accept, 0 reject (reason set), -1 skip silently (comfort noise).
    static int CheckPacket(const uint8_t* data, int length, char* reason, size_t reason_size);
    static int CheckPacket(const uint8_t* data, int length, char* reason, size_t reason_size, PacketCheck* found);

    // Packets given so far that passed the checks (comfort noise not
    // counted), that failed them, and that failed them as garbage (no IP
    // packet: shorter than an IP header, a version neither 4 nor 6, an IPv4
    // header length below 20 bytes or beyond the captured bytes) since the
    // last one accepted; IP packets of other protocols (IPv6, TCP, IPv4
    // packets too short for RTP) do not count as garbage.
    uint32_t accepted_packets() const { return accepted_packets_; }
    uint32_t rejected_packets() const { return rejected_packets_; }
    uint32_t garbage_run() const { return garbage_run_; }
    // Packets and pieces dropped for want of a slot.
    uint32_t dropped_packets() const { return dropped_packets_; }
    // A capture may drop at most one in this many accepted packets.
    static constexpr uint32_t kMaxDropShare = 20;
    // Refused RTP (see above).
    static constexpr uint32_t kMinRefusedRtp = 50;
    static constexpr int32_t kRefusedRunMs = 5000;
    static constexpr size_t kMaxTallies = 1024;
    // The capture has ended: fragments still held are rejected, and the
    // refused RTP is judged. Call once, before LogRejectSummary.
    void EndCapture();
    // Why most of a stream's RTP was refused (the first such stream); null
    // when none was, or before EndCapture.
    const char* mostly_refused() const { return mostly_refused_.empty() ? nullptr : mostly_refused_.c_str(); }
    // One line per reason of which more packets were rejected than logged,
    // and one for the dropped packets.
    void LogRejectSummary() const;
    // Why the decoder gave up on the capture (it takes no packet after
    // that); null while it has not.
    const char* failure() const { return failed_ ? failure_.c_str() : nullptr; }

    // The slot table.
    int AllocSlot(int size);
    uint8_t* SlotData(int slot) const;
    int SlotSize(int slot) const;
    void FreeSlot(int slot);
    int SlotsInUse() const;

    uint32_t current_time() const { return current_time_; }
    uint32_t next_tick() const { return next_tick_; }
    int32_t silence_budget_left() const { return silence_budget_left_; }
    size_t channel_count() const { return channels_.size(); }
    PacketDecoderChannel* channel(size_t i) const { return channels_[i].get(); }

private:
    void StoreTimedPacket();
    const uint8_t* MixTick();
    void DecodeIntoMix(const uint8_t* piece, int length, PacketDecoderChannel* channel, int offset, int count);
    // Restarts the 20 ms clock at the pending packet when its time is a
    // step of the capture clock or a gap beyond the silence budget.
    void BoundClockStep();
    void RemoveChannel(size_t position);
    void RemoveIdleChannels();
    void ClearSlots();
    void Fail(const VIZ_String& reason);
    // Counts and logs a rejected packet.
    void Reject(const PacketCheck& found, const char* reason);
    // Gives the fragments of datagrams reassembly gave up as rejected.
    void RejectDropped();
    // Counts an accepted or refused RTP packet against its stream.
    void Tally(const PacketCheck::Stream& stream, bool refused, RejectReason rule, uint32_t time);

    struct Tallied {
        uint32_t accepted = 0;
        uint32_t refused = 0;
        // The current run of refused packets: its first time and length;
        // the longest run of at least kMinRefusedRtp over kRefusedRunMs.
        uint32_t run_start = 0;
        uint32_t run = 0;
        uint32_t longest_run = 0;
        int32_t longest_run_ms = 0;
        RejectReason last = RejectReason::count;
    };
    struct StreamHash {
        size_t operator()(const PacketCheck::Stream& s) const noexcept;
    };

    struct Slot {
        uint8_t* data = nullptr;
        int size = 0;
    };
    // A stream's addresses and ports, as captured.
    struct StreamKey {
        uint32_t source_address, destination_address;
        uint16_t source_port, destination_port;
        bool operator==(const StreamKey& other) const = default;
    };
    struct StreamKeyHash {
        size_t operator()(const StreamKey& key) const noexcept;
    };
    static StreamKey KeyOf(const PacketDecoderChannel& channel);
    // The channel's index in channels_ (for the log lines).
    size_t PositionOf(const PacketDecoderChannel* channel) const;
    static StreamKey ReverseKeyOf(const PacketDecoderChannel& channel);

    std::unique_ptr<G729ChannelPool> pool_;
    std::vector<std::unique_ptr<PacketDecoderChannel>> channels_;
    std::unordered_map<StreamKey, PacketDecoderChannel*, StreamKeyHash> by_key_;
    int16_t mix_[kBlockBytes] = {};
    uint8_t block_[kBlockBytes] = {};

    uint32_t next_tick_ = 0;
    uint32_t current_time_ = 0;
    bool first_call_ = true;
    int32_t silence_budget_left_ = kSilenceBudgetMs;

    const uint8_t* pending_data_ = nullptr;
    int pending_length_ = 0;
    int pending_rtp_offset_ = kRtpOffset;
    uint32_t pending_time_ = 0;

    Slot slots_[kSlots];
    int last_slot_ = 0;

    uint32_t accepted_packets_ = 0;
    uint32_t rejected_packets_ = 0;
    uint32_t garbage_run_ = 0;
    uint32_t dropped_packets_ = 0;
    uint32_t rejects_[size_t(RejectReason::count)] = {};
    Ipv4Reassembly fragments_;
    std::vector<Ipv4Reassembly::Dropped> dropped_fragments_;
    std::unordered_map<PacketCheck::Stream, Tallied, StreamHash> tallies_;
    VIZ_String mostly_refused_;
    bool failed_ = false;
    VIZ_String failure_;
};
