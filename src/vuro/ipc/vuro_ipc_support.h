// What the generated message code is built from: the export marks, the
// member forms of the byte-packed records, typeless coding routines for
// single values, and the holders of the server stubs.
//
// Export: the free and enum-to-text routines of the generated records are
// marked IPC_EXPORT. It is empty here (the build hides every symbol); a
// deliverable that exports a unit's routines compiles that unit itself with
// IPC_EXPORT defined to default visibility (vuro_ipc_export_units in
// ipc.cmake).
//
// Records are byte-packed: never bind a reference or take a typed pointer to
// a scalar or pointer member of one (g++ refuses or warns, and the access
// may be misaligned). Read and write members by value; the coding routines
// reach them through vuro_field, whose pointers only the XDR routines (which
// copy through memcpy) dereference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vuro/ipc/vuro_module_def.h"
#include "vuro/vuro_client.h"
#include "vuro/vuro_xdr.h"

#ifndef IPC_EXPORT
#define IPC_EXPORT
#endif

// No calling-convention decoration on x86-64 Linux.
#define VURO_STDCALL

#pragma pack(push, 1)

// A counted array {u32 count; pointer}: the elements are one vuro_alloc
// block owned by the record; count 0 goes with a null pointer.
template <class E>
struct vuro_array {
    vuro_uint32_t count;
    E* elements;
};

// A byte block {u32 length; pointer}, owned by the record.
struct vuro_bytes {
    vuro_uint32_t length;
    unsigned char* data;
};

#pragma pack(pop)

static_assert(sizeof(vuro_array<int32_t>) == 4 + sizeof(void*));
static_assert(sizeof(vuro_bytes) == 4 + sizeof(void*));

// Address of the member at `offset` of a packed record, for the XDR routines.
template <class F>
inline F* vuro_field(void* record, size_t offset)
{
    return reinterpret_cast<F*>(static_cast<char*>(record) + offset);
}

// Every record type T of the generated code has a specialisation with
// `static constexpr vuro_xdr_proc proc` and `static constexpr const char*
// name`.
template <class T>
struct vuro_record_traits;

// All pointers null, all counts and values zero: what a freshly decoded or
// freed record looks like.
template <class T>
inline void vuro_clear(T* record)
{
    std::memset(static_cast<void*>(record), 0, sizeof(T));
}

// Moves a record's contents to another record and clears the source, so a
// holder of the source frees nothing afterwards: how a servant takes over
// the argument of a one-way call. dst must hold nothing.
template <class T>
inline void vuro_move(T* dst, T* src)
{
    std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(T));
    vuro_clear(src);
}

// Coding routines of single values (the argument or result of a member
// that is not a record, and the elements of scalar arrays).
void vuro_ipc_int8(XDR_Stream* xdrs, void* p);
void vuro_ipc_uint8(XDR_Stream* xdrs, void* p);
void vuro_ipc_int16(XDR_Stream* xdrs, void* p);
void vuro_ipc_uint16(XDR_Stream* xdrs, void* p);
void vuro_ipc_int32(XDR_Stream* xdrs, void* p);
void vuro_ipc_uint32(XDR_Stream* xdrs, void* p);
void vuro_ipc_int64(XDR_Stream* xdrs, void* p);
void vuro_ipc_uint64(XDR_Stream* xdrs, void* p);
void vuro_ipc_enum(XDR_Stream* xdrs, void* p);
void vuro_ipc_bool(XDR_Stream* xdrs, void* p);
// A char* without maximum.
void vuro_ipc_string(XDR_Stream* xdrs, void* p);

// The holder of a record argument or result in a server stub: cleared at
// construction; when still owned at destruction (normal return or an
// exception), its contents are freed with XDR_Free.
template <class T>
struct VURO_Value {
    T value;
    bool owned;

    VURO_Value() : owned(true) { vuro_clear(&value); }
    ~VURO_Value()
    {
        if (owned)
            XDR_Free(&value, vuro_record_traits<T>::proc);
    }
    VURO_Value(const VURO_Value&) = delete;
    VURO_Value& operator=(const VURO_Value&) = delete;
};

// The holder of a string argument in a server stub.
struct VURO_String_Value {
    char* value = nullptr;

    VURO_String_Value() = default;
    ~VURO_String_Value() { vuro_free(value); }
    VURO_String_Value(const VURO_String_Value&) = delete;
    VURO_String_Value& operator=(const VURO_String_Value&) = delete;
};
