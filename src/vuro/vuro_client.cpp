/*
 * Implements the calling side of a VURO connection and the coding of its record headers. A call
 * encodes header and argument as one record, then skips through incoming records until one carries
 * its xid, and only then decodes the result from that same record. The split form does these steps
 * in separate calls: send_call, take_head, take_rest. All of them share one stream, whose
 * direction is switched before each use, and one xid counter, both guarded by the lock.
 */
#include "vuro/vuro_client.h"

#include "viz/viz_debug.h"
#include "viz/viz_time.h"

void XDR_vuro_header(XDR_Stream* xdrs, vuro_header* header)
{
    XDR_u_int(xdrs, &header->xid);
    XDR_enum(xdrs, &header->kind);
    // When decoding, the kind has just come from the peer and may hold any value. It must be coded
    // before the switch because it selects which fields follow, and whether the union holds
    // call_id or status.
    switch (static_cast<vuro_uint32_t>(header->kind)) {
    case VURO_CALL_NO_HASH:
        XDR_u_int(xdrs, &header->call_id);
        break;
    case VURO_REPLY:
        XDR_enum(xdrs, &header->status);
        break;
    case VURO_CALL:
    case VURO_CALL_STAMPED:
        XDR_u_int(xdrs, &header->call_id);
        XDR_u_int(xdrs, &header->hash);
        break;
    default:
        throw_invalid_union("vuro_header", header->kind);
    }
}

void XDR_vuro_header_ext(XDR_Stream* xdrs, vuro_header_ext* header)
{
    XDR_vuro_header(xdrs, header);
    // The stamp follows the plain header, so a reader that expects kind 3 must use this routine,
    // or the stamp would be taken for the start of the argument.
    if (header->kind == VURO_CALL_STAMPED)
        XDR_u_int(xdrs, &header->stamp);
}

const char* __E2S_reply_status(int32_t value)
{
    switch (value) {
    case SUCCESS: return "SUCCESS";
    case INVALID_MODULE: return "INVALID_MODULE";
    case INVALID_INTERFACE: return "INVALID_INTERFACE";
    case INVALID_MEMBER: return "INVALID_MEMBER";
    case INVALID_HASH: return "INVALID_HASH";
    case GARBAGE_ARG: return "GARBAGE_ARG";
    default: return "<Unknown:reply_status>";
    }
}

// SUCCESS also falls into the default text, so ask only for failed statuses.
const char* vuro_reply_error_text(int32_t status)
{
    switch (status) {
    case INVALID_MODULE: return "VURO reply error: Invalid module";
    case INVALID_INTERFACE: return "VURO reply error: Invalid interface";
    case INVALID_MEMBER: return "VURO reply error: Invalid member";
    case INVALID_HASH: return "VURO reply error: Invalid hash";
    case GARBAGE_ARG: return "VURO reply error: Garbage argument";
    default: return "VURO reply error: Invalid status in response";
    }
}

// A 32-bit millisecond count wraps after about 49.7 days; compare two ticks by unsigned
// subtraction.
vuro_uint32_t vuro_tick_count()
{
    return VIZ_OS::tick_count();
}

VURO_TCP_Client_Connection::VURO_TCP_Client_Connection(VURO_TCP_Socket* socket)
    : stream_(socket), xid_(0)
{
}

VURO_TCP_Client_Connection::~VURO_TCP_Client_Connection() = default;

bool VURO_TCP_Client_Connection::usable() const
{
    VIZ_Guard guard(const_cast<VIZ_Critical_Section&>(lock_));
    return stream_.usable();
}

void VURO_TCP_Client_Connection::call(vuro_uint32_t call_id, vuro_uint32_t hash, void* result,
                                      vuro_xdr_proc result_routine, const void* argument,
                                      vuro_xdr_proc argument_routine, bool one_way)
{
    // Held until the result is decoded, since another thread's request would switch the stream's
    // mode and its wait could skip this call's answer.
    VIZ_Guard guard(lock_);
    const vuro_uint32_t xid = send_request(call_id, hash, argument, argument_routine);
    if (one_way)
        return;
    await_reply(xid, call_id, hash);
    result_routine(&stream_, result);
}

VURO_TCP_Client_Connection::Sent_Call VURO_TCP_Client_Connection::send_call(vuro_uint32_t call_id,
                                                                            vuro_uint32_t hash,
                                                                            const void* argument,
                                                                            vuro_xdr_proc argument_routine)
{
    VIZ_Guard guard(lock_);
    // The xid finds the answer later; call_id and hash are kept only for the debug output of a
    // failed reply.
    return {send_request(call_id, hash, argument, argument_routine), call_id, hash};
}

// Leaves the stream inside the answer's record. The lock is released on return, so it does not
// protect the remaining part from other threads.
void VURO_TCP_Client_Connection::take_head(const Sent_Call& call, void* result, vuro_xdr_proc head_routine)
{
    VIZ_Guard guard(lock_);
    await_reply(call.xid, call.call_id, call.hash);
    head_routine(&stream_, result);
}

void VURO_TCP_Client_Connection::take_rest(void* result, vuro_xdr_proc rest_routine)
{
    VIZ_Guard guard(lock_);
    // A call sent since the head left the stream encoding; the answer's
    // rest is still the current input record.
    stream_.set_mode(XDR_Stream::DECODE);
    rest_routine(&stream_, result);
}

vuro_uint32_t VURO_TCP_Client_Connection::send_request(vuro_uint32_t call_id, vuro_uint32_t hash,
                                                       const void* argument, vuro_xdr_proc argument_routine)
{
    // Checked before the counter moves, so a refused call uses up no xid.
    if (!stream_.usable())
        throw_comm_error("VURO_TCP_Client_Connection::call, not usable", 10057, kFailedBefore);

    vuro_header request;
    // An encoding failure below leaves a gap in the numbering, which does no harm because answers
    // are matched by equality alone.
    request.xid = ++xid_;
    request.kind = VURO_CALL;
    request.call_id = call_id;
    request.hash = hash;

    stream_.set_mode(XDR_Stream::ENCODE);
    try {
        XDR_vuro_header(&stream_, &request);
        // The cast is needed because one routine type serves both directions and therefore takes a
        // mutable pointer.
        argument_routine(&stream_, const_cast<void*>(argument));
    } catch (...) {
        // An argument that breaks its limits must not leave its first bytes
        // in the buffer to open the next call's record; when a fragment of
        // it is already out, the stream marks itself unusable.
        stream_.abandon_record();
        throw;
    }
    stream_.end_record();
    return request.xid;
}

void VURO_TCP_Client_Connection::await_reply(vuro_uint32_t xid, vuro_uint32_t call_id, vuro_uint32_t hash)
{
    stream_.set_mode(XDR_Stream::DECODE);
    vuro_header reply;
    for (;;) {
        // Each pass drops whatever is left of the current record, such as the unread rest of an
        // earlier answer. If call 5 was sent but its answer not taken, a wait for 6 logs and
        // passes over 5.
        stream_.skip_record();
        XDR_vuro_header(&stream_, &reply);
        if (reply.xid == xid)
            break;
        VIZ_Debug_Print(vuro_debug_group(), 1, "TCPC.0x%x, invalid xid 0x%x received, expected 0x%x\n",
                        viz_short_address(this), reply.xid, xid);
    }
    // Must precede the status check: for the other kinds the union holds call_id, not a status.
    if (reply.kind != VURO_REPLY)
        throw VURO_Error("invalid VURO packet type");
    // No result is decoded for a failed status, so the caller's result object stays as it was.
    if (reply.status != SUCCESS) {
        const char* text = vuro_reply_error_text(reply.status);
        VIZ_Debug_Print(vuro_debug_group(), 0, "TCPC.0x%x, %s (%d), call_id 0x%x, hash 0x%x\n",
                        viz_short_address(this), text, static_cast<int>(reply.status), call_id, hash);
        throw VURO_Error(text);
    }
}
