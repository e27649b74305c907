// XDR (RFC 4506) coding for VURO: one abstract stream and one routine per
// type, each serving three directions (encode, decode, free) according to
// the mode of the stream it is handed.
//
// Wire form: 32-bit big-endian words; 8- and 16-bit values take a whole
// word; 64-bit values go high word first; variable data carries its length
// in front and is padded with zeros to a multiple of four.
//
// Memory: strings, byte blocks and counted arrays that a decode produces are
// vuro_alloc blocks owned by the record they were decoded into; free mode
// returns them with vuro_free and nulls the pointers. A decode that fails
// half-way leaves every pointer either null or a valid block, so the record
// can always be released with its free routine. Decoding into a member that
// already holds a block replaces (frees) that block.
//
// Bounds on peer data: before a decoder allocates, the declared size must
// fit in what the stream can still deliver for the current record
// (XDR_Stream::decode_limit) and in vuro_max_decode_block; size arithmetic
// is done in size_t with overflow checks. Anything else is "invalid_size".
//
// Member access goes through memcpy, so the routines may be handed pointers
// to members of byte-packed records (misaligned scalars and pointers).
//
// Threads: streams and routines keep no shared state; a stream is used by
// one thread at a time (the lock of the connection that owns it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vuro/vuro_error.h"

using vuro_int32_t = int32_t;
using vuro_uint32_t = uint32_t;

class XDR_Stream {
public:
    static constexpr int ENCODE = 0;
    static constexpr int DECODE = 1;
    static constexpr int FREE = 2;

    explicit XDR_Stream(int initial_mode) : mode(initial_mode) {}
    XDR_Stream(const XDR_Stream&) = delete;
    XDR_Stream& operator=(const XDR_Stream&) = delete;

    virtual void set_mode(int new_mode) { mode = new_mode; }
    // One 32-bit word, converted to and from network byte order.
    virtual void put_int32(vuro_uint32_t value) = 0;
    virtual vuro_uint32_t get_int32() = 0;
    // Raw bytes.
    virtual void put_bytes(const void* data, size_t count) = 0;
    virtual void get_bytes(void* data, size_t count) = 0;
    // Drops what is left of the current input record (and lets the next
    // record be read); closes the current output record.
    virtual void skip_record() = 0;
    virtual void end_record() = 0;
    virtual ~XDR_Stream();

    // Upper bound of the bytes the current input record can still deliver;
    // decoders refuse declared sizes above it before allocating.
    virtual size_t decode_limit() const;

    int mode;
};

// The stream of free mode: touches no data, so a routine run over it only
// releases memory.
class __free_xdr_stream final : public XDR_Stream {
public:
    __free_xdr_stream() : XDR_Stream(FREE) {}
    void put_int32(vuro_uint32_t) override {}
    vuro_uint32_t get_int32() override { return 0; }
    void put_bytes(const void*, size_t) override {}
    void get_bytes(void*, size_t) override {}
    void skip_record() override {}
    void end_record() override {}
};

// The generic shape of a coding routine (what calls, arrays and free
// routines are handed). Typed routines are adapted with vuro_proc<F>.
using vuro_xdr_proc = void (*)(XDR_Stream*, void*);

template <class F>
struct vuro_proc_traits;
template <class T>
struct vuro_proc_traits<void (*)(XDR_Stream*, T*)> {
    using type = T;
};

// vuro_proc<XDR_int> is XDR_int seen as a vuro_xdr_proc, without calling a
// function through a pointer of the wrong type.
template <auto F>
void vuro_proc(XDR_Stream* xdrs, void* p)
{
    F(xdrs, static_cast<typename vuro_proc_traits<decltype(F)>::type*>(p));
}

// Largest block a decoder allocates for one member (the largest message of
// the system is about 100 kB).
constexpr size_t vuro_max_decode_block = size_t(64) << 20;

constexpr vuro_uint32_t VURO_NO_MAXIMUM = 0xFFFFFFFFu;

// Scalars: one word each (hyper two, high word first); nothing in free mode.
void XDR_char(XDR_Stream* xdrs, int8_t* v);
void XDR_u_char(XDR_Stream* xdrs, uint8_t* v);
void XDR_short(XDR_Stream* xdrs, int16_t* v);
void XDR_u_short(XDR_Stream* xdrs, uint16_t* v);
void XDR_int(XDR_Stream* xdrs, int32_t* v);
void XDR_u_int(XDR_Stream* xdrs, uint32_t* v);
void XDR_long(XDR_Stream* xdrs, int32_t* v);
void XDR_enum(XDR_Stream* xdrs, int32_t* v);
void XDR_bool(XDR_Stream* xdrs, bool* v);
void XDR_hyper(XDR_Stream* xdrs, int64_t* v);
void XDR_u_hyper(XDR_Stream* xdrs, uint64_t* v);
void XDR_longlong(XDR_Stream* xdrs, int64_t* v);

// Any 32-bit enumeration (no range check on decode).
template <class E>
requires(std::is_enum_v<E> && sizeof(E) == 4) void XDR_enum(XDR_Stream* xdrs, E* v)
{
    XDR_enum(xdrs, reinterpret_cast<int32_t*>(v));
}

// Nothing in any mode: the missing argument or result of a call.
void XDR_void(XDR_Stream* xdrs, void* p);

// Fixed-length bytes plus zero padding; the pad is not checked on decode.
void XDR_opaque(XDR_Stream* xdrs, void* data, vuro_uint32_t length);

// Text in a char buffer of `size` bytes inside the record: at most size-1
// characters travel; decode terminates it.
void XDR_fixedstring(XDR_Stream* xdrs, char* buffer, vuro_uint32_t size);

// Zero-terminated text in its own block; a null pointer travels as "".
void XDR_string(XDR_Stream* xdrs, char** text, vuro_uint32_t maximum);

// Byte block {u32 length; pointer}. Encoding a length above 0 with a null
// pointer throws invalid_size before anything is written.
void XDR_bytes(XDR_Stream* xdrs, void** data, vuro_uint32_t* length, vuro_uint32_t maximum);

// Counted array {u32 count; pointer}. Count 0 leaves the pointer alone;
// encoding a count above 0 with a null pointer throws invalid_size before
// anything is written.
void XDR_array(XDR_Stream* xdrs, void** elements, vuro_uint32_t* count, vuro_uint32_t maximum,
               size_t element_size, vuro_xdr_proc element_routine);

// count elements laid out element_size apart; nothing coded for the count.
void XDR_vector(XDR_Stream* xdrs, void* elements, vuro_uint32_t count, size_t element_size,
                vuro_xdr_proc element_routine);

// Run a record routine in free mode. The unguarded form lets exceptions
// pass; XDR_Free logs them and never throws.
void XDR_Free_Unguarded(void* record, vuro_xdr_proc routine);
void XDR_Free(void* record, vuro_xdr_proc routine) noexcept;

template <auto F>
void XDR_Free(typename vuro_proc_traits<decltype(F)>::type* record) noexcept
{
    XDR_Free(record, vuro_proc<F>);
}

// Blocks of decoded data. vuro_alloc never returns null (throws
// VIZ_Out_Of_Memory); vuro_free accepts null.
void* vuro_alloc(size_t size);
void vuro_free(void* p);
char* vuro_strdup(const char* text);
char* vuro_set_string(char** target, const char* text);
void vuro_strncpy(char* buffer, const char* text, size_t size);
