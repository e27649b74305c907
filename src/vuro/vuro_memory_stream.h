// VURO_Memory_Stream: an XDR stream over memory that the caller owns (the
// QVN tunnel codes its messages into and out of packet buffers with it).
//
// Either area may be null when the stream runs in one direction only. An
// operation that would run past the end of its area throws VURO_XDR_Error
// "no_more_data" naming the operation, and moves nothing. The read area is
// one record: decode_limit is what is left of it.
//
// Lives on the stack of one operation; not thread-safe.
#pragma once

#include "vuro/vuro_xdr.h"

class VURO_Memory_Stream : public XDR_Stream {
public:
    VURO_Memory_Stream(const void* read_begin, const void* read_end, void* write_begin,
                       void* write_end);

    void put_int32(vuro_uint32_t value) override;
    vuro_uint32_t get_int32() override;
    void put_bytes(const void* data, size_t count) override;
    void get_bytes(void* data, size_t count) override;
    // Back to the start of the read area.
    void skip_record() override;
    void end_record() override {}
    size_t decode_limit() const override;

    // Bytes encoded so far.
    int size() const { return static_cast<int>(write_pos_ - write_begin_); }

private:
    const unsigned char* read_begin_;
    const unsigned char* read_pos_;
    const unsigned char* read_end_;
    unsigned char* write_begin_;
    unsigned char* write_pos_;
    unsigned char* write_end_;
};
