/*
 * Carries records over a VURO_TCP_Socket as fragments, each led by a 4-byte mark holding its
 * length and a last-fragment flag. Output gathers in one buffer, where closed fragments lie back
 * to back, and is sent when that buffer can grow no further or when end_record closes the record.
 * Input passes through a second buffer, from which take_bytes reads across fragment ends but not
 * past the record's end; skip_record must come before the next record is read. A socket failure in
 * either direction sets failed_, which both directions check.
 */
#include "vuro/vuro_tcp_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "viz/viz_debug.h"
#include "viz/viz_exception.h"

VURO_Interface::~VURO_Interface() = default;

// Output starts 4 bytes in, leaving room for the mark. last_fragment_ and at_record_start_ both
// start true, the state skip_record also leaves, so the first read fetches a mark instead of
// reporting the end of a record.
VURO_TCP_Stream::VURO_TCP_Stream(VURO_TCP_Socket* socket)
    : XDR_Stream(ENCODE),
      socket_(socket),
      out_(new unsigned char[buffer_size]),
      out_capacity_(buffer_size),
      out_fragment_(out_.get()),
      out_current_(out_.get() + 4),
      out_end_(out_.get() + buffer_size),
      in_(new unsigned char[input_buffer_size]),
      in_current_(in_.get()),
      in_end_of_data_(in_.get()),
      last_fragment_(true),
      fragment_not_read_(0),
      at_record_start_(true),
      record_budget_(vuro_max_record_size),
      max_record_size_(vuro_max_record_size),
      output_sent_(false),
      failed_(false)
{
}

VURO_TCP_Stream::~VURO_TCP_Stream()
{
    if (socket_)
        socket_->release();
}

void VURO_TCP_Stream::check_usable(const char* operation)
{
    if (failed_)
        throw_comm_error(operation, 10057, kFailedBefore);
}

// ---- output ----------------------------------------------------------

void VURO_TCP_Stream::put_int32(vuro_uint32_t value)
{
    // An integer is not split across fragments: with 3 bytes or fewer left, the fragment is closed
    // short and the value opens the next one.
    if (out_end_ - out_current_ < 4)
        next_fragment();
    VIZ_ASSERT(out_current_ + sizeof(vuro_int32_t) <= out_end_);
    const vuro_uint32_t net = htonl(value);
    std::memcpy(out_current_, &net, 4);
    out_current_ += 4;
}

void VURO_TCP_Stream::put_bytes(const void* data, size_t count)
{
    const unsigned char* src = static_cast<const unsigned char*>(data);
    while (count) {
        size_t free_room = static_cast<size_t>(out_end_ - out_current_);
        if (free_room == 0) {
            next_fragment();
            free_room = static_cast<size_t>(out_end_ - out_current_);
            VIZ_ASSERT(free_room);
        }
        const size_t n = std::min(count, free_room);
        std::memcpy(out_current_, src, n);
        out_current_ += n;
        src += n;
        count -= n;
    }
}

void VURO_TCP_Stream::close_fragment(bool last)
{
    // The length is known only now, so the mark goes into the 4 bytes kept free in front: 104
    // bytes in the fragment give a payload of 100.
    const vuro_uint32_t payload = static_cast<vuro_uint32_t>(out_current_ - out_fragment_) - 4;
    const vuro_uint32_t mark = htonl(payload | (last ? RM_LAST_FRAGMENT : 0));
    std::memcpy(out_fragment_, &mark, 4);
    VIZ_Debug_Print(vuro_debug_group(), 3, "TCPStr.0x%x, send fragment %d, %s\n", viz_short_address(this),
                    static_cast<int>(payload), last ? "L" : "");
}

void VURO_TCP_Stream::next_fragment()
{
    check_usable("VURO_TCP_Stream::send_fragment, not usable");
    close_fragment(false);
    size_t used = static_cast<size_t>(out_current_ - out_.get());
    // A new fragment needs buffer_size free bytes behind the used ones. A full first fragment
    // leaves none, so the buffer doubles, up to output_buffer_size; at that size the closed
    // fragments are sent and filling restarts at the front.
    if (out_capacity_ - used < static_cast<size_t>(buffer_size)) {
        if (out_capacity_ < static_cast<size_t>(output_buffer_size)) {
            const size_t capacity = std::min<size_t>(out_capacity_ * 2, output_buffer_size);
            std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
            std::memcpy(grown.get(), out_.get(), used);
            out_ = std::move(grown);
            out_capacity_ = capacity;
        } else {
            send_output(used, true);
            used = 0;
        }
    }
    // Computed from used, not from the old pointers, since out_ may now be a different allocation.
    out_fragment_ = out_.get() + used;
    out_current_ = out_fragment_ + 4;
    out_end_ = out_fragment_ + buffer_size;
}

void VURO_TCP_Stream::send_output(size_t bytes, bool more)
{
    try {
        if (more)
            socket_->write_more(out_.get(), static_cast<int>(bytes));
        else
            socket_->write(out_.get(), static_cast<int>(bytes));
    } catch (...) {
        // Part of the data may have gone out, so the peer's place in the stream is no longer
        // known.
        failed_ = true;
        throw;
    }
    output_sent_ = more;
}

void VURO_TCP_Stream::end_record()
{
    check_usable("VURO_TCP_Stream::send_fragment, not usable");
    if (out_current_ - out_fragment_ <= static_cast<std::ptrdiff_t>(sizeof(vuro_int32_t)))
        return; // an empty record: nothing to send
    close_fragment(true);
    const size_t bytes = static_cast<size_t>(out_current_ - out_.get());
    // The positions are reset before the send, so they are right even if it throws; the bytes
    // themselves are still in out_.
    out_fragment_ = out_.get();
    out_current_ = out_fragment_ + 4;
    out_end_ = out_fragment_ + buffer_size;
    send_output(bytes, false);
}

bool VURO_TCP_Stream::abandon_record()
{
    out_fragment_ = out_.get();
    out_current_ = out_fragment_ + 4;
    out_end_ = out_fragment_ + buffer_size;
    // output_sent_ is set while earlier pieces of this record have already been sent. The peer
    // then holds a record that cannot be finished or taken back, so the stream is given up.
    if (!output_sent_)
        return true;
    failed_ = true;
    output_sent_ = false;
    return false;
}

// ---- input -----------------------------------------------------------

void VURO_TCP_Stream::receive(size_t bytes, size_t wanted)
{
    VIZ_ASSERT(bytes <= 4);
    check_usable("VURO_TCP_Stream::receive, not usable");
    // What is left (a few bytes of a mark at most when more is wanted)
    // moves to the front, so every read has nearly the whole buffer.
    const size_t kept = static_cast<size_t>(in_end_of_data_ - in_current_);
    if (in_current_ != in_.get()) {
        std::memmove(in_.get(), in_current_, kept);
        in_current_ = in_.get();
        in_end_of_data_ = in_current_ + kept;
    }
    while (static_cast<size_t>(in_end_of_data_ - in_current_) < bytes) {
        const int room = static_cast<int>(in_.get() + input_buffer_size - in_end_of_data_);
        const size_t held = static_cast<size_t>(in_end_of_data_ - in_current_);
        // With 2 bytes held and 1004 wanted, 1002 are asked for, cut to the room left. The loop
        // itself ends as soon as the required bytes are there.
        const int want = wanted > held ? static_cast<int>(std::min<size_t>(wanted - held, size_t(room))) : 1;
        int got;
        try {
            got = socket_->read_wanting(in_end_of_data_, room, want);
        } catch (...) {
            failed_ = true;
            throw;
        }
        VIZ_ASSERT(got > 0 && got <= room);
        in_end_of_data_ += got;
    }
}

size_t VURO_TCP_Stream::fragment_buffered() const
{
    // The buffer may run on into the next mark: with 10 bytes of the fragment unread and 50
    // buffered, only 10 are payload.
    return std::min<size_t>(fragment_not_read_, static_cast<size_t>(in_end_of_data_ - in_current_));
}

size_t VURO_TCP_Stream::wanted_for(size_t payload) const
{
    if (payload < batch_threshold)
        return 1;
    // Bytes past the end of the last fragment are never asked for; beyond
    // a fragment that is not the last, a peer keeping to its own record
    // sends at least the payload it announced.
    if (last_fragment_ && fragment_not_read_)
        payload = std::min<size_t>(payload, fragment_not_read_);
    return payload;
}

void VURO_TCP_Stream::recv_fragment_header(size_t payload)
{
    VIZ_ASSERT(!fragment_not_read_);
    check_usable("VURO_TCP_Stream::recv_fragment_header, not usable");
    // For a large payload the mark and the data behind it are asked for together.
    if (in_end_of_data_ - in_current_ < 4)
        receive(4, payload < batch_threshold ? 1 : 4 + payload);
    vuro_uint32_t mark;
    std::memcpy(&mark, in_current_, 4);
    in_current_ += 4;
    mark = ntohl(mark);
    if (at_record_start_) {
        at_record_start_ = false;
        record_budget_ = max_record_size_;
    }
    last_fragment_ = (mark & RM_LAST_FRAGMENT) != 0;
    const vuro_uint32_t length = mark & ~RM_LAST_FRAGMENT;
    VIZ_Debug_Print(vuro_debug_group(), 3, "TCPStr.0x%x, recv fragment %ld, %s\n", viz_short_address(this),
                    static_cast<long>(length), last_fragment_ ? "L" : "");
    // The budget spans the whole record: with a maximum of 1000, a fragment of 600 leaves 400, so
    // a following one of 500 is refused.
    if (length > record_budget_) {
        // The record is larger than anything a peer may send: its end
        // cannot be found without reading it all, so the stream is done.
        failed_ = true;
        throw_invalid_size("VURO_TCP_Stream::recv_fragment_header", length);
    }
    record_budget_ -= length;
    fragment_not_read_ = length;
}

void VURO_TCP_Stream::take_bytes(void* data, size_t count)
{
    unsigned char* dst = static_cast<unsigned char*>(data);
    while (count) {
        if (fragment_not_read_ == 0) {
            // The stream still knows its place here, so failed_ stays clear and skip_record can
            // move on to the next record.
            if (last_fragment_ && !at_record_start_)
                throw_no_more_data("VURO_TCP_Stream::get_bytes");
            recv_fragment_header(count);
            continue;
        }
        size_t avail = fragment_buffered();
        if (avail == 0) {
            receive(1, wanted_for(count));
            avail = fragment_buffered();
        }
        const size_t n = std::min(count, avail);
        std::memcpy(dst, in_current_, n);
        in_current_ += n;
        fragment_not_read_ -= static_cast<vuro_uint32_t>(n);
        dst += n;
        count -= n;
    }
}

vuro_uint32_t VURO_TCP_Stream::get_int32()
{
    vuro_uint32_t net;
    // The short path needs all 4 bytes buffered within this fragment; otherwise take_bytes joins
    // them, for example 2 from one fragment and 2 from the next.
    if (fragment_buffered() >= 4) {
        std::memcpy(&net, in_current_, 4);
        in_current_ += 4;
        fragment_not_read_ -= 4;
    } else {
        take_bytes(&net, 4);
    }
    return ntohl(net);
}

void VURO_TCP_Stream::get_bytes(void* data, size_t count)
{
    take_bytes(data, count);
}

void VURO_TCP_Stream::skip_record()
{
    // Without this, a second call in a row would discard a record not yet begun.
    if (at_record_start_)
        return;
    check_usable("VURO_TCP_Stream::skip_record, not usable");
    for (;;) {
        while (fragment_not_read_ > 0) {
            if (fragment_buffered() == 0)
                receive(1);
            const size_t n = fragment_buffered();
            in_current_ += n;
            fragment_not_read_ -= static_cast<vuro_uint32_t>(n);
        }
        if (last_fragment_)
            break;
        recv_fragment_header();
    }
    at_record_start_ = true;
}

size_t VURO_TCP_Stream::decode_limit() const
{
    if (at_record_start_)
        return max_record_size_;
    // An upper bound on the rest of the record: with a maximum of 1000 and 100 bytes read of a
    // first fragment of 600, it is 500 + 400 = 900, or 500 if that fragment is the last.
    size_t limit = fragment_not_read_;
    if (!last_fragment_)
        limit += record_budget_;
    return limit;
}
