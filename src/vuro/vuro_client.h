// VURO calls: the record header, the method identifier, the reply statuses
// and the calling side of a connection.
//
// A request record is {xid, kind, call_id[, hash][, stamp]} followed by the
// argument; a reply record is {xid, 1, status} followed, on SUCCESS only,
// by the result. Each is one record of the TCP stream. The header is the
// system's own, not ONC RPC's.
#pragma once

#include <cstdint>

#include "viz/viz_critical_section.h"
#include "vuro/vuro_interface.h"
#include "vuro/vuro_tcp_stream.h"
#include "vuro/vuro_xdr.h"

// module << 24 | interface << 16 | flags << 8 | member; flag 1 = one-way.
constexpr vuro_uint32_t VURO_ONE_WAY_FLAG = 0x100u;

constexpr vuro_uint32_t vuro_method_id(unsigned module, unsigned interface_, unsigned member,
                                       bool one_way = false)
{
    return (vuro_uint32_t(module & 0xFF) << 24) | (vuro_uint32_t(interface_ & 0xFF) << 16) |
        (one_way ? VURO_ONE_WAY_FLAG : 0u) | vuro_uint32_t(member & 0xFF);
}

enum vuro_packet_kind : int32_t {
    VURO_CALL_NO_HASH = 0,
    VURO_REPLY = 1,
    VURO_CALL = 2,
    VURO_CALL_STAMPED = 3,
};

enum reply_status : int32_t {
    SUCCESS = 0,
    INVALID_MODULE = 1,
    INVALID_INTERFACE = 2,
    INVALID_MEMBER = 3,
    INVALID_HASH = 4,
    GARBAGE_ARG = 5,
};

struct vuro_header {
    vuro_uint32_t xid = 0;
    vuro_packet_kind kind = VURO_CALL;
    union {
        vuro_uint32_t call_id = 0; // kinds 0, 2, 3
        reply_status status;       // kind 1
    };
    vuro_uint32_t hash = 0; // kinds 2, 3
};

struct vuro_header_ext : vuro_header {
    vuro_uint32_t stamp = 0; // kind 3: sender's tick count, ms
};

// A kind above 3 throws invalid_union naming "vuro_header" after the kind
// word. The plain routine codes four words for kind 3, the extended one five.
void XDR_vuro_header(XDR_Stream* xdrs, vuro_header* header);
void XDR_vuro_header_ext(XDR_Stream* xdrs, vuro_header_ext* header);

// "SUCCESS" .. "GARBAGE_ARG", else "<Unknown:reply_status>".
const char* __E2S_reply_status(int32_t value);

// The client's error text for a non-SUCCESS status.
const char* vuro_reply_error_text(int32_t status);

// The millisecond tick of the extended header's stamp.
vuro_uint32_t vuro_tick_count();

// The calling side of a connection.
class VURO_Client_Connection : public VURO_Interface {
public:
    // Sends one request and, unless one_way, waits for its reply and
    // decodes the result into *result with result_routine (XDR_void and
    // null where there is none). one_way must be true exactly for members
    // whose identifier carries VURO_ONE_WAY_FLAG. Failures are VURO_Error
    // exceptions; a result may then be partly decoded and is released with
    // its free routine.
    virtual void call(vuro_uint32_t call_id, vuro_uint32_t hash, void* result,
                      vuro_xdr_proc result_routine, const void* argument,
                      vuro_xdr_proc argument_routine, bool one_way) = 0;
};

// A client connection over an already connected VURO_TCP_Socket (not
// owned; released by the embedded stream's destructor).
//
// Threads: call() may be used from several threads; the lock covers the
// whole exchange, from the xid increment to the last word of the result.
//
// A series of calls in which each answer's head says whether the next call
// is wanted (the data blocks of one record) can keep the next call on its
// way while an answer arrives: send_call sends a call without waiting;
// take_head waits for that call's answer (older answers
// are passed over, as call does) and decodes its leading part with
// head_routine; take_rest decodes the rest of it with rest_routine. In
// between, the caller may send_call the next one, which the peer then has
// in hand once it has sent this answer. One thread keeps the connection to
// itself from a send_call to the take_rest of its last answer; an answer
// that is never taken is passed over by the next take_head or call.
//
// Failure: transport errors (VURO_Communication_Error) and malformed
// replies (VURO_XDR_Error) pass through; a wrong kind throws "invalid VURO
// packet type" and a non-SUCCESS status the client text of that status. A
// request whose encoding fails is not sent at all; if part of it had
// already gone out, or the transport failed, the connection is unusable
// from then on and every call throws VURO_Communication_Error: the owner
// drops it and connects anew.
class VURO_TCP_Client_Connection : public VURO_Client_Connection {
public:
    explicit VURO_TCP_Client_Connection(VURO_TCP_Socket* socket);
    ~VURO_TCP_Client_Connection() override;

    void release() override {}
    void call(vuro_uint32_t call_id, vuro_uint32_t hash, void* result,
              vuro_xdr_proc result_routine, const void* argument, vuro_xdr_proc argument_routine,
              bool one_way) override;

    struct Sent_Call {
        vuro_uint32_t xid = 0;
        vuro_uint32_t call_id = 0;
        vuro_uint32_t hash = 0;
    };
    Sent_Call send_call(vuro_uint32_t call_id, vuro_uint32_t hash, const void* argument,
                        vuro_xdr_proc argument_routine);
    void take_head(const Sent_Call& call, void* result, vuro_xdr_proc head_routine);
    void take_rest(void* result, vuro_xdr_proc rest_routine);

    bool usable() const;

protected:
    VIZ_Critical_Section lock_;
    VURO_TCP_Stream stream_;
    // The xid of the previous call; the first call sends 1.
    vuro_uint32_t xid_;

private:
    // Encodes and sends one call under the lock held; returns its xid.
    vuro_uint32_t send_request(vuro_uint32_t call_id, vuro_uint32_t hash, const void* argument,
                               vuro_xdr_proc argument_routine);
    // Reads up to the answer to xid and its header, under the lock held;
    // throws for another kind or a failed status.
    void await_reply(vuro_uint32_t xid, vuro_uint32_t call_id, vuro_uint32_t hash);
};
