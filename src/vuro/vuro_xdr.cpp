/*
 * Codes values to and from XDR words, or releases what a decode allocated, with one routine per
 * type for all three directions. Scalars go through code_word and code_hyper, which turn a value
 * into words by the stream's mode and do nothing in free mode. The variable-length routines build
 * on them: length word first, then the checks, then on decode a fresh block, then the payload
 * through XDR_opaque or XDR_vector. Checks come before allocation, and a new block is stored in
 * the record before it is filled, so an exception part-way leaves a record that free mode can
 * release.
 */
#include "vuro/vuro_xdr.h"

#include <arpa/inet.h>

#include <cstring>

#include "viz/viz_debug.h"
#include "viz/viz_exception.h"
#include "viz/viz_string.h"

XDR_Stream::~XDR_Stream() = default;

size_t XDR_Stream::decode_limit() const
{
    // A stream that knows no record bound refuses nothing in check_deliverable; the caller's
    // maximum and vuro_max_decode_block are then the remaining limits.
    return SIZE_MAX;
}

namespace {

// Members may sit unaligned inside packed records: every access is a copy.
template <class T>
T load(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(void* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// One word in and out for the narrow scalars: widened by the caller's cast
// on encode (sign or zero extension), cut to the member's width on decode.
template <class T>
inline void code_word(XDR_Stream* xdrs, T* v)
{
    switch (xdrs->mode) {
    case XDR_Stream::ENCODE:
        // Going through int64_t lets the signedness of T choose the extension: an int8_t of -1
        // goes out as 0xFFFFFFFF, a uint8_t of 255 as 0x000000FF.
        xdrs->put_int32(static_cast<vuro_uint32_t>(static_cast<int64_t>(load<T>(v))));
        break;
    case XDR_Stream::DECODE:
        // Upper bits are dropped without a range check: the word 0x00000180 decoded into a uint8_t
        // gives 0x80.
        store<T>(v, static_cast<T>(xdrs->get_int32()));
        break;
    default:
        break;
    }
}

template <class T>
inline void code_hyper(XDR_Stream* xdrs, T* v)
{
    switch (xdrs->mode) {
    case XDR_Stream::ENCODE: {
        const uint64_t u = static_cast<uint64_t>(load<T>(v));
        xdrs->put_int32(static_cast<vuro_uint32_t>(u >> 32));
        xdrs->put_int32(static_cast<vuro_uint32_t>(u));
        break;
    }
    case XDR_Stream::DECODE: {
        // Two separate statements fix the order of the reads; inside one expression the compiler
        // could take the low word first. The halves are 64 bits wide so that the shift by 32 is
        // defined: words 1 and 2 give 0x0000000100000002.
        const uint64_t hi = xdrs->get_int32();
        const uint64_t lo = xdrs->get_int32();
        store<T>(v, static_cast<T>((hi << 32) | lo));
        break;
    }
    default:
        break;
    }
}

// Refuses a declared wire size the current record cannot hold.
inline void check_deliverable(XDR_Stream* xdrs, const char* routine, vuro_uint32_t declared,
                              size_t wire_bytes)
{
    if (wire_bytes > xdrs->decode_limit())
        throw_invalid_size(routine, declared);
}

// Refuses to encode a count of elements that are not there: the count
// would go out and the record would end short of it.
inline void check_encodable(XDR_Stream* xdrs, const char* routine, vuro_uint32_t count,
                            const void* elements)
{
    // Decode and free must pass here, as a null pointer beside a non-zero count is normal for
    // them: a decode may start from one, and a failed decode may leave one.
    if (xdrs->mode == XDR_Stream::ENCODE && count != 0 && !elements)
        throw_invalid_size(routine, count);
}

const unsigned char zero_pad[4] = {0, 0, 0, 0};

} // namespace

void XDR_char(XDR_Stream* xdrs, int8_t* v) { code_word(xdrs, v); }
void XDR_u_char(XDR_Stream* xdrs, uint8_t* v) { code_word(xdrs, v); }
void XDR_short(XDR_Stream* xdrs, int16_t* v) { code_word(xdrs, v); }
void XDR_u_short(XDR_Stream* xdrs, uint16_t* v) { code_word(xdrs, v); }
void XDR_int(XDR_Stream* xdrs, int32_t* v) { code_word(xdrs, v); }
void XDR_u_int(XDR_Stream* xdrs, uint32_t* v) { code_word(xdrs, v); }
void XDR_long(XDR_Stream* xdrs, int32_t* v) { code_word(xdrs, v); }
void XDR_enum(XDR_Stream* xdrs, int32_t* v) { code_word(xdrs, v); }
void XDR_hyper(XDR_Stream* xdrs, int64_t* v) { code_hyper(xdrs, v); }
void XDR_u_hyper(XDR_Stream* xdrs, uint64_t* v) { code_hyper(xdrs, v); }
void XDR_longlong(XDR_Stream* xdrs, int64_t* v) { code_hyper(xdrs, v); }

void XDR_bool(XDR_Stream* xdrs, bool* v)
{
    // The member is one byte; read it as a byte so a stray value is coded
    // as it stands instead of being undefined behaviour.
    switch (xdrs->mode) {
    case XDR_Stream::ENCODE:
        xdrs->put_int32(load<uint8_t>(v));
        break;
    case XDR_Stream::DECODE:
        // Any non-zero word becomes 1, so the member holds a valid bool whatever the peer sent.
        store<uint8_t>(v, xdrs->get_int32() != 0 ? 1 : 0);
        break;
    default:
        break;
    }
}

void XDR_void(XDR_Stream*, void*) {}

void XDR_opaque(XDR_Stream* xdrs, void* data, vuro_uint32_t length)
{
    if (length == 0)
        return;
    // The outer mask turns a pad of 4 into 0: length 5 gives 3 pad bytes, length 8 gives none.
    const size_t pad = (4 - (length & 3)) & 3;
    switch (xdrs->mode) {
    case XDR_Stream::ENCODE:
        xdrs->put_bytes(data, length);
        if (pad)
            xdrs->put_bytes(zero_pad, pad);
        break;
    case XDR_Stream::DECODE: {
        xdrs->get_bytes(data, length);
        // The pad has to be taken although its content is ignored, or the next word would be read
        // from inside it.
        if (pad) {
            unsigned char scratch[4];
            xdrs->get_bytes(scratch, pad);
        }
        break;
    }
    default:
        break;
    }
}

void XDR_fixedstring(XDR_Stream* xdrs, char* buffer, vuro_uint32_t size)
{
    if (xdrs->mode == XDR_Stream::FREE)
        return;
    vuro_uint32_t n = 0;
    if (xdrs->mode == XDR_Stream::ENCODE) {
        while (n < size && buffer[n] != 0)
            ++n;
        // A buffer without a terminator is cut by one character, so that the receiver has room for
        // its zero: 8 full bytes travel as 7.
        if (n == size && n > 0)
            n = size - 1;
    }
    XDR_u_int(xdrs, &n);
    // Equality is refused too, because buffer[n] must stay inside the buffer for the terminator. A
    // size of 0 therefore fails in both directions.
    if (n >= size)
        throw_invalid_size("XDR_fixedstring", n);
    XDR_opaque(xdrs, buffer, n);
    if (xdrs->mode == XDR_Stream::DECODE)
        buffer[n] = 0;
}

void XDR_string(XDR_Stream* xdrs, char** text, vuro_uint32_t maximum)
{
    char* p = load<char*>(text);
    if (xdrs->mode == XDR_Stream::FREE) {
        if (p) {
            vuro_free(p);
            store<char*>(text, nullptr);
        }
        return;
    }
    vuro_uint32_t n = 0;
    if (xdrs->mode == XDR_Stream::ENCODE && p) {
        const size_t len = std::strlen(p);
        // A text longer than any length word can say is refused whole,
        // before its (wrapped) length would go out.
        if (len > 0xFFFFFFFFu)
            throw_invalid_size("XDR_string", 0xFFFFFFFFu);
        n = static_cast<vuro_uint32_t>(len);
    }
    XDR_u_int(xdrs, &n);
    // On encode the length word has already been put when this throws, so the caller has to drop
    // the output record rather than end it.
    if (n > maximum)
        throw_invalid_size("XDR_string", n);
    if (xdrs->mode == XDR_Stream::DECODE) {
        check_deliverable(xdrs, "XDR_string", n, n);
        // Equality is refused because the block takes one byte more than the text: the longest
        // text accepted fills exactly vuro_max_decode_block.
        if (n >= vuro_max_decode_block)
            throw_invalid_size("XDR_string", n);
        if (p)
            vuro_free(p);
        // Nulled before the allocation: if vuro_alloc throws, the record must not keep a pointer
        // to the freed block.
        store<char*>(text, nullptr);
        p = static_cast<char*>(vuro_alloc(size_t(n) + 1));
        p[n] = 0;
        store<char*>(text, p);
    }
    XDR_opaque(xdrs, p, n);
}

void XDR_bytes(XDR_Stream* xdrs, void** data, vuro_uint32_t* length, vuro_uint32_t maximum)
{
    void* p = load<void*>(data);
    if (xdrs->mode == XDR_Stream::FREE) {
        if (p) {
            vuro_free(p);
            store<void*>(data, nullptr);
        }
        return;
    }
    vuro_uint32_t n = load<vuro_uint32_t>(length);
    check_encodable(xdrs, "XDR_bytes", n, p);
    XDR_u_int(xdrs, &n);
    store<vuro_uint32_t>(length, n);
    if (n > maximum)
        throw_invalid_size("XDR_bytes", n);
    // A decoded length of 0 keeps a block the member already had. Free mode goes by the pointer
    // and not the length, so that block is still released.
    if (n == 0)
        return;
    if (xdrs->mode == XDR_Stream::DECODE) {
        check_deliverable(xdrs, "XDR_bytes", n, n);
        if (n > vuro_max_decode_block)
            throw_invalid_size("XDR_bytes", n);
        if (p)
            vuro_free(p);
        store<void*>(data, nullptr);
        p = vuro_alloc(n);
        store<void*>(data, p);
    }
    XDR_opaque(xdrs, p, n);
}

void XDR_array(XDR_Stream* xdrs, void** elements, vuro_uint32_t* count, vuro_uint32_t maximum,
               size_t element_size, vuro_xdr_proc element_routine)
{
    vuro_uint32_t n = load<vuro_uint32_t>(count);
    void* p = load<void*>(elements);
    check_encodable(xdrs, "XDR_array", n, p);
    XDR_u_int(xdrs, &n);
    store<vuro_uint32_t>(count, n);
    if (n > maximum)
        throw_invalid_size("XDR_array", n);
    if (n != 0) {
        if (xdrs->mode == XDR_Stream::DECODE) {
            // Every element takes at least one word on the wire; the block
            // in memory must also stay within one decode block.
            check_deliverable(xdrs, "XDR_array", n, size_t(n) * 4);
            // Dividing instead of multiplying keeps the test free of overflow, and the zero test
            // guards the division. With elements of 100 bytes, at most 671088 fit in the 64 MiB
            // block.
            if (element_size == 0 || n > vuro_max_decode_block / element_size)
                throw_invalid_size("XDR_array", n);
            const size_t bytes = size_t(n) * element_size;
            if (p)
                vuro_free(p);
            store<void*>(elements, nullptr);
            p = vuro_alloc(bytes);
            // Element routines free the block a member already points to, so pointers inside the
            // new elements must start as null. It also lets free mode walk the whole array when
            // decoding stopped at an early element.
            std::memset(p, 0, bytes);
            store<void*>(elements, p);
        }
        // In free mode the elements release their own blocks here, before the array that holds
        // them goes below. The pointer can be null with a count above 0 after a decode that failed
        // between storing the two.
        if (p)
            XDR_vector(xdrs, p, n, element_size, element_routine);
    }
    if (xdrs->mode == XDR_Stream::FREE && p) {
        // A block with a count of 0 is a caller's mistake; it is still
        // released, so the record ends up clean.
        if (n == 0 && VIZ_Assert_Failed(__FILE__, __LINE__, "size"))
            VIZ_Debug_Break();
        vuro_free(p);
        store<void*>(elements, nullptr);
    }
}

void XDR_vector(XDR_Stream* xdrs, void* elements, vuro_uint32_t count, size_t element_size,
                vuro_xdr_proc element_routine)
{
    char* e = static_cast<char*>(elements);
    for (vuro_uint32_t i = 0; i < count; ++i, e += element_size)
        element_routine(xdrs, e);
}

void XDR_Free_Unguarded(void* record, vuro_xdr_proc routine)
{
    // Only the blocks the record points to are released; the record's own memory stays with the
    // caller.
    __free_xdr_stream xdrs;
    routine(&xdrs, record);
}

void XDR_Free(void* record, vuro_xdr_proc routine) noexcept
{
    // An exception leaving a noexcept function would end the process. After a caught one, members
    // the routine had not reached keep their blocks.
    try {
        XDR_Free_Unguarded(record, routine);
    } catch (const VURO_Error& e) {
        VIZ_Debug_Print(vuro_debug_group(), 0, "VURO exception during XDR_Free: '%s'\n", e.what());
        VIZ_Print_Debug_Info();
    } catch (...) {
        VIZ_Debug_Print(vuro_debug_group(), 0, "Unknown exception during XDR_Free\n");
        VIZ_Print_Debug_Info();
    }
}

// Blocks from here go back through vuro_free, so that both ends use the same allocator.
void* vuro_alloc(size_t size)
{
    return VIZ_Malloc_Allocator::alloc(size);
}

void vuro_free(void* p)
{
    VIZ_Malloc_Allocator::free(p);
}

char* vuro_strdup(const char* text)
{
    if (!text)
        return nullptr;
    // The terminator is counted, so an empty text still gets a block of one byte, while a null
    // text gives null.
    const size_t n = std::strlen(text) + 1;
    char* p = static_cast<char*>(vuro_alloc(n));
    std::memcpy(p, text, n);
    return p;
}

char* vuro_set_string(char** target, const char* text)
{
    // Copy first: text may be the old string itself.
    char* copy = vuro_strdup(text);
    // The old string must be null or a vuro_alloc block. If the copy above throws, the target
    // still holds it untouched; a null text just clears the target.
    vuro_free(*target);
    *target = copy;
    return copy;
}

void vuro_strncpy(char* buffer, const char* text, size_t size)
{
    // strncpy fills the rest of the buffer with zeros but adds no terminator when the text is too
    // long, hence the last byte is set below: "abcdef" into 4 bytes gives "abc".
    std::strncpy(buffer, text, size);
    if (size != 0)
        buffer[size - 1] = 0;
}
