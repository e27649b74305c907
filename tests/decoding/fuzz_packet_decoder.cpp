// libFuzzer target over the RTP packet decoder: the input is a sequence of
// captured packets, each with a step of the capture clock, fed as the
// capture loop feeds them. Each packet lives in a buffer of exactly its
// captured length, so a read past it is caught; after every packet each
// slot in use must be a piece some jitter buffer holds.
//
// Record: op (1 byte), length (2 bytes, big-endian), the packet bytes.
// op & 3 chooses the clock step: 0 +20 ms, 1 +(op >> 2) ms, 2 -(op >> 2) ms,
// 3 a jump: op 0xFF one hour (once per input: the longest silence fill),
// an odd op >> 2 a step of 2^31 ms or more (seen as a step back), else
// +(op >> 2) * 20 ms. An input ends after 5,000 blocks, even in the middle of a
// long fill (30,001 blocks), which keeps every input fast.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/decoding/rtp_packet_decoder.h"
#include "viz/lib_c_global.h"

namespace {

int HeldPieces(const PacketDecoder& d)
{
    int n = 0;
    for (size_t i = 0; i < d.channel_count(); ++i)
        n += cJB_PieceCount(d.channel(i)->jitter_buffer());
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The log groups need a running runtime; it stays up for the process.
    static const bool started = (LibCGlobalInit(), true);
    (void)started;

    PacketDecoder decoder;
    uint32_t time = 0x7FFFFF00u; // close to a signed wrap of the clock
    int jumps = 0;
    long blocks = 0;
    while (size >= 3 && blocks < 5000) {
        const uint8_t op = data[0];
        size_t length = static_cast<size_t>((data[1] << 8) | data[2]);
        data += 3;
        size -= 3;
        if (length > size)
            length = size;
        switch (op & 3) {
        case 0: time += 20; break;
        case 1: time += op >> 2; break;
        case 2: time -= op >> 2; break;
        default:
            if (op == 0xFF) {
                if (jumps++ == 0)
                    time += 3600u * 1000u;
            } else if ((op >> 2) & 1) {
                time += 0x80000000u + (op >> 2);
            } else {
                time += static_cast<uint32_t>(op >> 2) * 20u;
            }
        }
        std::unique_ptr<uint8_t[]> packet(new uint8_t[length == 0 ? 1 : length]);
        if (length != 0)
            std::memcpy(packet.get(), data, length);
        data += length;
        size -= length;

        const uint8_t* p = length == 0 ? nullptr : packet.get();
        for (const uint8_t* block = decoder.ProcessPacket(p, static_cast<int>(length), time);
             block != nullptr && blocks < 5000; block = decoder.ProcessPacket(nullptr, static_cast<int>(length), time)) {
            volatile uint8_t sink = block[0] ^ block[159];
            (void)sink;
            ++blocks;
        }
        if (decoder.SlotsInUse() != HeldPieces(decoder))
            std::abort();
    }
    return 0;
}
