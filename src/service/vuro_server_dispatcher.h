// VURO_Server_Dispatcher: the serving half of one VURO connection. It holds
// the modules registered for the connection, reads one call at a time from
// the connection's XDR stream, finds the member by the ids of the call
// identifier, creates the interface's servant on the first call, runs the
// member's stub and answers what it cannot serve with a reply status.
//
// Errors that leave the connection usable are answered and serving goes
// on: an unknown module, interface or member (INVALID_MODULE,
// INVALID_INTERFACE, INVALID_MEMBER), a wrong interface hash on a hashed
// call (INVALID_HASH) and arguments that cannot be decoded (GARBAGE_ARG).
// One-way calls never get an error reply. What breaks the connection
// escapes serve() as an exception: a header that is not a call ("invalid
// VURO packet type"), a factory without servant, a stream failure, and an
// XDR error after the reply had started.
//
// Ownership: servants belong to the dispatcher and are ended with release()
// when it is destroyed; module definitions are constant tables that must
// outlive it.
//
// Servants may ask for a proof of their peer and report it (require_proof,
// peer_proven); the dispatcher only keeps what they said for the transport.
//
// Threads: used by its connection's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "vuro/ipc/vuro_module_def.h"
#include "vuro/vuro_client.h"

class VURO_Server_Dispatcher : public VURO_Server_Connection {
public:
    explicit VURO_Server_Dispatcher(const vuro_module_def* def = nullptr);
    ~VURO_Server_Dispatcher() override;
    VURO_Server_Dispatcher(const VURO_Server_Dispatcher&) = delete;
    VURO_Server_Dispatcher& operator=(const VURO_Server_Dispatcher&) = delete;

    // Each module once per dispatcher (an assertion otherwise).
    void register_module(const vuro_module_def* def);

    // Serves exactly one call: read_header, then dispatch. delay, when
    // given, receives the age of a stamped call in milliseconds.
    void serve(XDR_Stream* xdrs, unsigned* delay = nullptr);
    void read_header(XDR_Stream* xdrs);
    void dispatch(XDR_Stream* xdrs, unsigned* delay = nullptr);

    // VURO_Server_Connection
    void get_args(void* args, vuro_xdr_proc routine) override;
    void send_reply(void* result, vuro_xdr_proc routine) override;
    const t_ip_endpoint* peer() const override { return has_peer_ ? &peer_ : nullptr; }
    void require_proof(unsigned ms) override;
    void peer_proven() override { proven_ = true; }

    // What the servants asked for: whether the peer is proven, and the
    // deadline of its proof (a time point of std::chrono::steady_clock;
    // none while no servant asked).
    bool proven() const { return proven_; }
    bool proof_due(std::chrono::steady_clock::time_point* deadline) const
    {
        if (!proof_due_)
            return false;
        *deadline = proof_deadline_;
        return true;
    }

    // The address of the connection's peer, as its servants see it.
    void set_peer(const t_ip_endpoint& peer)
    {
        peer_ = peer;
        has_peer_ = true;
    }

    // Names for log lines; "<UNKNOWN_MODULE>", "<UNKNOWN_INTERFACE>" and
    // "<UNKNOWN_MEMBER>" when not registered or unnamed.
    const char* module_name(vuro_uint32_t call_id) const;
    const char* interface_name(vuro_uint32_t call_id) const;
    const char* member_name(vuro_uint32_t call_id) const;

    // The decoded header of the call being served (or the last one).
    const vuro_header_ext& header() const { return header_; }

private:
    struct ModuleEntry {
        const vuro_module_def* def_ = nullptr;
        VURO_Interface** servants_ = nullptr;
    };

    const vuro_module_def* find_module(vuro_uint32_t call_id) const;
    const vuro_interface_def* find_interface(vuro_uint32_t call_id) const;
    void send_error(reply_status status);
    void send(reply_status status, void* result, vuro_xdr_proc routine);

    std::vector<ModuleEntry> modules_;
    XDR_Stream* stream_ = nullptr;
    vuro_header_ext header_;
    bool reply_started_ = false;
    t_ip_endpoint peer_;
    bool has_peer_ = false;
    bool proven_ = false;
    bool proof_due_ = false;
    std::chrono::steady_clock::time_point proof_deadline_;
};
