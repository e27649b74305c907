/*
 * Encodes into one caller-supplied area and decodes from another, each with its own position that
 * moves only after the bounds check has passed. An area given as two null pointers has 0 bytes
 * remaining, so any operation of nonzero size on it throws. Integers travel in network byte order.
 */
#include "vuro/vuro_memory_stream.h"

#include <arpa/inet.h>

#include <cstring>

VURO_Memory_Stream::VURO_Memory_Stream(const void* read_begin, const void* read_end,
                                       void* write_begin, void* write_end)
    : XDR_Stream(ENCODE),
      read_begin_(static_cast<const unsigned char*>(read_begin)),
      read_pos_(read_begin_),
      read_end_(static_cast<const unsigned char*>(read_end)),
      write_begin_(static_cast<unsigned char*>(write_begin)),
      write_pos_(write_begin_),
      write_end_(static_cast<unsigned char*>(write_end))
{
}

// Room is compared as remaining sizes: a pointer sum with a peer's count
// could wrap (or be undefined) and pass the check.

void VURO_Memory_Stream::put_int32(vuro_uint32_t value)
{
    if (static_cast<size_t>(write_end_ - write_pos_) < 4)
        throw_no_more_data("VURO_Memory_Stream::put_int32");
    const vuro_uint32_t net = htonl(value);
    // An earlier put_bytes of, say, 3 bytes can leave the position unaligned for a direct 32-bit
    // store.
    std::memcpy(write_pos_, &net, 4);
    write_pos_ += 4;
}

vuro_uint32_t VURO_Memory_Stream::get_int32()
{
    if (static_cast<size_t>(read_end_ - read_pos_) < 4)
        throw_no_more_data("VURO_Memory_Stream::get_int32");
    vuro_uint32_t net;
    std::memcpy(&net, read_pos_, 4);
    read_pos_ += 4;
    return ntohl(net);
}

void VURO_Memory_Stream::put_bytes(const void* data, size_t count)
{
    if (static_cast<size_t>(write_end_ - write_pos_) < count)
        throw_no_more_data("VURO_Memory_Stream::put_bytes");
    // A zero count passes the check even on a null area, and this keeps null pointers away from
    // memcpy.
    if (count) {
        std::memcpy(write_pos_, data, count);
        write_pos_ += count;
    }
}

void VURO_Memory_Stream::get_bytes(void* data, size_t count)
{
    if (static_cast<size_t>(read_end_ - read_pos_) < count)
        throw_no_more_data("VURO_Memory_Stream::get_bytes");
    if (count) {
        std::memcpy(data, read_pos_, count);
        read_pos_ += count;
    }
}

void VURO_Memory_Stream::skip_record()
{
    // Only the read side is rewound, so the same record can be decoded again; the encoded bytes
    // stay.
    read_pos_ = read_begin_;
}

size_t VURO_Memory_Stream::decode_limit() const
{
    return static_cast<size_t>(read_end_ - read_pos_);
}
