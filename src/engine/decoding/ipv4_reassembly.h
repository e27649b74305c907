// IPv4 reassembly within one capture: the fragments of a datagram (same
// source, destination, protocol and identification) are put together by
// their offsets and more-fragments flags, so that a call whose RTP
// datagrams the network split (long packets over a small MTU) is read as
// the sender wrote it.
//
// Add takes one fragment as the packet decoder checked it: its bytes from
// the IPv4 header to the datagram's end within the captured bytes, its
// header length, whether the capture cut it short, and its capture time in
// milliseconds. A fragment that completes its datagram makes it the
// datagram() (a whole IPv4 packet: the first fragment's header, options
// included, with the total length set and the fragment fields cleared),
// valid until the next Add or DropAll.
//
// A datagram never completes, and its fragments are given back as dropped
// with the reason, when a fragment overlaps another with different bytes
// or a different extent (an exact duplicate is absorbed), a fragment other
// than the last holds no multiple of 8 bytes, two last fragments disagree
// or data lies beyond the last, the datagram would exceed 65,535 bytes, a
// fragment was cut by the capture, it is still incomplete kTimeoutMs after
// its first fragment (capture time, either way) or at DropAll, or room is
// needed for newer ones: at most kMaxDatagrams datagrams and kMaxHeldBytes
// bytes are held, the oldest going first. Every length is bounded before
// anything is allocated.
//
// Owned by one PacketDecoder, used on its thread only. Failures: none but
// the runtime's allocation failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Ipv4Reassembly {
public:
    static constexpr size_t kMaxDatagrams = 64;
    static constexpr size_t kMaxHeldBytes = 1u << 20;
    static constexpr int32_t kTimeoutMs = 2000;
    static constexpr int kMaxDatagramBytes = 65535;

    // A datagram given up: how many fragments it had taken, why, and what
    // its first fragment says of the UDP datagram inside (when it came).
    struct Dropped {
        uint32_t fragments = 0;
        const char* why = "";
        uint32_t source = 0, destination = 0; // network byte order
        uint8_t protocol = 0;
        // The first 20 bytes of the IP payload (UDP and RTP headers), when
        // the first fragment held them.
        bool has_start = false;
        uint8_t start[20] = {};
    };

    enum class Outcome { held,
                         complete };

    // One fragment (see above); datagrams given up on the way are appended
    // to dropped.
    Outcome Add(const uint8_t* packet, int end, int header, bool cut, uint32_t time, std::vector<Dropped>& dropped);
    // Gives up every datagram still incomplete (the capture has ended).
    void DropAll(std::vector<Dropped>& dropped);

    const std::vector<uint8_t>& datagram() const { return datagram_; }
    size_t held_datagrams() const { return datagrams_.size(); }
    size_t held_bytes() const { return held_bytes_; }

private:
    struct Datagram {
        uint32_t source = 0, destination = 0;
        uint16_t id = 0;
        uint8_t protocol = 0;
        uint32_t first_time = 0;
        uint32_t fragments = 0;
        // The first fragment's IP header, once it came.
        std::vector<uint8_t> header;
        // The payload by offset, and the ranges of it that came, sorted and
        // merged.
        std::vector<uint8_t> data;
        std::vector<std::pair<int, int>> ranges;
        // The payload's length, once the last fragment came.
        int total = -1;
        size_t held() const { return header.size() + data.size(); }
    };

    void Drop(size_t index, const char* why, std::vector<Dropped>& dropped);
    void DropExpired(uint32_t time, std::vector<Dropped>& dropped);
    // Drops the oldest datagrams but the one at `keep` until `more` bytes
    // fit; returns where that one is now.
    size_t MakeRoom(size_t more, size_t keep, std::vector<Dropped>& dropped);

    std::vector<Datagram> datagrams_;
    size_t held_bytes_ = 0;
    std::vector<uint8_t> datagram_;
};
