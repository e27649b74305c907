// The record-marked TCP stream of VURO and the byte stream it runs on.
//
// VURO_TCP_Socket is the abstract byte stream under a VURO_TCP_Stream (the
// client socket adapter, the server's accepted sockets, test doubles). Its
// failures are VURO_Error exceptions (in practice VURO_Communication_Error).
//
// VURO_TCP_Stream turns each message into one record sent as fragments of
// at most 4092 payload bytes, each behind a 4-byte record mark (bit 31 on
// the last fragment, bits 0-30 the payload length), as ONC RPC's record
// marking does (RFC 5531 section 11). A fragment is closed only when it is
// full and more data follows, so the last fragment is closed by end_record
// and is never empty (an empty record sends nothing). Closed fragments,
// marks and payloads as they go on the wire, gather in the output buffer
// (one fragment long at first, grown as a record needs, up to
// output_buffer_size bytes) and a record goes out as one write when it
// fits: end_record writes it. A record larger than the buffer leaves it in
// pieces of whole fragments, each but the last with write_more, so the
// socket may hold them back until the last one pushes them out. Input is
// read into a buffer of input_buffer_size bytes, as much as the socket has
// in one read, and its marks and payloads are taken from there in place: a
// stream of small fragments costs one read for many of them. A decoder
// that takes a large payload (batch_threshold bytes or more) lets the
// socket wait until all of it has come (read_wanting), so a data block
// sent as many fragments costs one wake-up; the wait never reaches past
// the end of a record's last fragment. A read may take bytes of the
// records that follow; they stay in the buffer for them, so the socket's
// own readiness says nothing of what the stream holds.
//
// Records are kept apart on input: decoding stops with VURO_XDR_Error
// "no_more_data" at the end of the current record, and only skip_record
// moves on to the next one (every reader calls it before a header). A
// record may not announce more than max_record_size bytes in all; that
// bound also serves as decode_limit while later fragments are still to come.
//
// Failure: once the socket has thrown, a record grew past its bound, or an
// output record was abandoned after part of it had gone out, the stream is
// unusable and every further socket-touching operation throws
// VURO_Communication_Error (via throw_comm_error, code 10057).
//
// Ownership and threads: the socket is not owned; the destructor calls its
// release(). Not thread-safe: the owning connection's lock covers a whole
// exchange.
#pragma once

#include <memory>

#include "vuro/vuro_interface.h"
#include "vuro/vuro_xdr.h"

class VURO_TCP_Socket : public VURO_Interface {
public:
    // Waits for data; returns 1 .. size bytes.
    virtual int read(void* buffer, int size) = 0;
    // The same, for a reader that is sure to need `wanted` bytes (1 ..
    // size) before it can go on: a byte stream that can may wait for them
    // so that they come in one read; one that stops short is read as it
    // comes after a short pause. By default, read.
    virtual int read_wanting(void* buffer, int size, int wanted)
    {
        (void)wanted;
        return read(buffer, size);
    }
    // Returns only when exactly size bytes have been read.
    virtual void read_exact(void* buffer, int size) = 0;
    // Returns only when all size bytes have been sent.
    virtual void write(const void* buffer, int size) = 0;
    // The same for a fragment that is not its record's last: a byte stream
    // that can may hold its bytes back (MSG_MORE) until the write of the
    // record's last fragment pushes them all out together. By default,
    // write.
    virtual void write_more(const void* buffer, int size) { write(buffer, size); }
};

constexpr vuro_uint32_t RM_LAST_FRAGMENT = 0x80000000u;

// Default bound of one input record, far above any message of the system.
constexpr size_t vuro_max_record_size = size_t(64) << 20;

class VURO_TCP_Stream : public XDR_Stream {
public:
    // One fragment: its mark and at most 4092 payload bytes.
    static constexpr int buffer_size = 4096;
    // Output gathered into one write: a whole message of the largest data
    // block (100,000 bytes in 25 fragments) and its header.
    static constexpr int output_buffer_size = 32 * buffer_size;
    // Room for a whole message of the largest data block (100,000 bytes in
    // fragments of 4092) in one read.
    static constexpr int input_buffer_size = 128 * 1024;
    // Payloads from this size on are waited for whole (read_wanting).
    static constexpr size_t batch_threshold = 16 * 1024;

    explicit VURO_TCP_Stream(VURO_TCP_Socket* socket);
    ~VURO_TCP_Stream() override;

    void put_int32(vuro_uint32_t value) override;
    vuro_uint32_t get_int32() override;
    void put_bytes(const void* data, size_t count) override;
    void get_bytes(void* data, size_t count) override;
    void skip_record() override;
    void end_record() override;
    size_t decode_limit() const override;

    // Drops the unsent rest of the output record after a failed encode.
    // True when nothing of it had gone out (the stream stays usable); false
    // when a fragment was already sent: the peer holds a torn record and
    // the stream is marked unusable.
    bool abandon_record();

    bool usable() const { return !failed_; }
    void set_max_record_size(size_t bytes) { max_record_size_ = bytes; }

private:
    // Closes the current fragment (its mark written in front of it) and
    // opens the next one, making room for it: the buffer grows, or when it
    // is at its bound, its closed fragments go out (write_more).
    void next_fragment();
    // Writes the mark of the current fragment.
    void close_fragment(bool last);
    // Sends the closed fragments of the buffer; more: the record goes on.
    void send_output(size_t bytes, bool more);
    // The next mark, for a reader that wants `payload` bytes after it.
    void recv_fragment_header(size_t payload = 0);
    // Reads until at least `bytes` (at most 4) are buffered; `wanted`: the
    // bytes from the read position on that the reader is sure to need, so
    // that the socket may wait for them all at once.
    void receive(size_t bytes, size_t wanted = 1);
    // What to ask the socket for when `payload` bytes of the record are to
    // be taken and none is buffered: 1 for a small piece, else the payload,
    // never past the end of the record's last fragment.
    size_t wanted_for(size_t payload) const;
    // Bytes of the current fragment in the buffer.
    size_t fragment_buffered() const;
    void take_bytes(void* data, size_t count);
    void check_usable(const char* operation);

    VURO_TCP_Socket* socket_;
    // Output: closed fragments, then the current one from out_fragment_
    // (its mark's room) to out_end_ (at most buffer_size bytes on); the
    // next byte goes to out_current_.
    std::unique_ptr<unsigned char[]> out_;
    size_t out_capacity_;
    unsigned char* out_fragment_;
    unsigned char* out_current_;
    unsigned char* out_end_;
    // Received bytes not yet taken: [in_current_, in_end_of_data_) inside
    // in_; the current fragment's payload comes first.
    std::unique_ptr<unsigned char[]> in_;
    unsigned char* in_current_;
    unsigned char* in_end_of_data_;
    bool last_fragment_;
    // Payload bytes of the current fragment not yet taken, buffered or not.
    vuro_uint32_t fragment_not_read_;

    // Input: the previous record is finished and the next one may be opened.
    bool at_record_start_;
    // Input: bytes the current record may still announce in later fragments.
    size_t record_budget_;
    size_t max_record_size_;
    // Output: a fragment of the current record has already been sent.
    bool output_sent_;
    bool failed_;
};
