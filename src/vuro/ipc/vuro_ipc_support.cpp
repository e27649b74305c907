/*
 * Gives the typed XDR routines one common untyped signature, so that generated code can pass any
 * of them as a coding routine; the stream's mode decides whether the value is read or written.
 */
#include "vuro/ipc/vuro_ipc_support.h"

void vuro_ipc_int8(XDR_Stream* xdrs, void* p) { XDR_char(xdrs, static_cast<int8_t*>(p)); }
void vuro_ipc_uint8(XDR_Stream* xdrs, void* p) { XDR_u_char(xdrs, static_cast<uint8_t*>(p)); }
void vuro_ipc_int16(XDR_Stream* xdrs, void* p) { XDR_short(xdrs, static_cast<int16_t*>(p)); }
void vuro_ipc_uint16(XDR_Stream* xdrs, void* p) { XDR_u_short(xdrs, static_cast<uint16_t*>(p)); }
void vuro_ipc_int32(XDR_Stream* xdrs, void* p) { XDR_int(xdrs, static_cast<int32_t*>(p)); }
void vuro_ipc_uint32(XDR_Stream* xdrs, void* p) { XDR_u_int(xdrs, static_cast<uint32_t*>(p)); }
void vuro_ipc_int64(XDR_Stream* xdrs, void* p) { XDR_hyper(xdrs, static_cast<int64_t*>(p)); }
void vuro_ipc_uint64(XDR_Stream* xdrs, void* p) { XDR_u_hyper(xdrs, static_cast<uint64_t*>(p)); }
// The enum is accessed as int32_t, so p must point to 32-bit storage.
void vuro_ipc_enum(XDR_Stream* xdrs, void* p) { XDR_enum(xdrs, static_cast<int32_t*>(p)); }
void vuro_ipc_bool(XDR_Stream* xdrs, void* p) { XDR_bool(xdrs, static_cast<bool*>(p)); }
// p is the address of the char pointer, not the text itself, so decoding can store a new pointer
// there.
void vuro_ipc_string(XDR_Stream* xdrs, void* p)
{
    XDR_string(xdrs, static_cast<char**>(p), VURO_NO_MAXIMUM);
}
