// Tables that describe a served VURO module, and the server side of one
// connection as the generated server stubs and the servant factories see it.
//
// A module definition is a constant table: module -> interfaces (indexed by
// interface id, slot 0 empty) -> members (indexed by member id, slot 0
// empty). The dispatcher of a connection indexes them directly by the ids
// of the call identifier. The tables are never written after start-up and
// may be read from any thread.
#pragma once

#include <cstdint>

#include "viz/viz_ip_endpoint.h"
#include "vuro/vuro_interface.h"
#include "vuro/vuro_xdr.h"

// "XMD\0" in memory order.
constexpr vuro_uint32_t VURO_MODULE_DEF_MAGIC = 0x444D58u;

// The server side of one connection, used on that connection's thread only.
// get_args decodes the current call's arguments into *args (a holder that
// its caller frees); send_reply sends a SUCCESS reply with the encoded
// result. Both throw VURO_Error exceptions; a decoding failure is a
// VURO_XDR_Error, which the dispatcher answers with GARBAGE_ARG.
class VURO_Server_Connection {
public:
    virtual void get_args(void* args, vuro_xdr_proc routine) = 0;
    virtual void send_reply(void* result, vuro_xdr_proc routine) = 0;
    // The calling peer's address and port; null when the transport has
    // none. A servant that calls its client back connects only there.
    virtual const t_ip_endpoint* peer() const { return nullptr; }
    // A servant whose peer must prove who it is asks for that within ms
    // (else the transport closes the connection), and says when the peer
    // has: until then the transport applies its tighter limits. Transports
    // without limits ignore both.
    virtual void require_proof(unsigned /*ms*/) {}
    virtual void peer_proven() {}
    virtual ~VURO_Server_Connection() = default;
};

// Server stub of one member: decodes, calls the servant, replies unless
// the member is one-way.
using vuro_server_stub = void (*)(VURO_Server_Connection* connection, VURO_Interface* servant);
// Creates the servant of one interface for one connection; null when it
// cannot. The dispatcher owns what it returns and ends it with release().
using vuro_servant_factory = VURO_Interface* (*)(VURO_Server_Connection* connection);

struct vuro_member_def {
    vuro_server_stub stub_; // null: empty slot
    vuro_uint32_t one_way_; // 1: no reply, not even an error reply
    const char* name_;
};

struct vuro_interface_def {
    vuro_uint32_t member_count_; // slot 0 included; 0: empty interface slot
    vuro_servant_factory factory_;
    const vuro_member_def* members_;
    vuro_uint32_t hash_;
    const char* name_;
};

// What a server connection that serves a module accepts from its peer, as
// the module states it: the largest input record, and how long the peer
// may send nothing before the connection is closed. A connection serving
// several modules takes the largest of each. 0 stands for the defaults
// below, which suit a module whose peers send bulk data.
constexpr vuro_uint32_t vuro_default_record_limit = vuro_uint32_t(64) << 20;
constexpr vuro_uint32_t vuro_default_idle_timeout_ms = 5 * 60 * 1000;

struct vuro_module_def {
    vuro_uint32_t magic_;           // VURO_MODULE_DEF_MAGIC
    int id_;                        // 0 .. 255
    vuro_uint32_t interface_count_; // slot 0 included
    const vuro_interface_def* interfaces_;
    const char* name_;
    vuro_uint32_t max_record_size_; // bytes; 0: vuro_default_record_limit
    vuro_uint32_t idle_timeout_ms_; // 0: vuro_default_idle_timeout_ms
};

// The usual factory: a new servant of class Impl, null when memory is out.
template <class Impl>
VURO_Interface* vuro_new_servant(VURO_Server_Connection*) noexcept
{
    try {
        return new Impl;
    } catch (...) {
        return nullptr;
    }
}
