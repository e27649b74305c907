// Connections to the applications of a QV system.
//
// A QV system is a set of applications, one per application type, each
// serving VURO on a TCP port of its own. The system controller (AT_SC)
// listens on port 7100, reports its state (9: ready) and keeps the
// registration list that gives every application's port. AppConnectionTable
// asks the system controller for that list before it connects to any other
// application, and reaches every application at the system controller's
// own address.
//
//  - VURO_LX_TCP_Client_Connection owns a TCP_Socket, the socket adapter
//    over it and the VURO client connection over the adapter, and connects
//    when it is made. It never reconnects: once a socket call has failed,
//    every later call fails at once and the owner makes a new connection.
//  - WinTCPClientConnection is that connection with TCP keep-alive (a QV
//    system that vanishes without a reset is noticed within about two
//    minutes), a log line on "win_tcp_client" and a time-out: by default
//    the calling thread's (no limit), otherwise a deadline for the connect
//    and one for each whole call (request and reply), however the peer
//    spreads its bytes; the connect and every call also end when the
//    calling VIZ_Thread is asked to stop.
//  - AppConnectionTable holds one connection per application type, made on
//    first use, each with the table's time-out; Reconnect drops them all
//    and asks the system controller anew.
//
// Log groups "lxtcp" and "win_tcp_client" (enabled, level 1, default flags).
//
// Threads: a table, its connections and the stubs over them belong to one
// thread (an archiving thread); the table has no lock. Each connection
// serialises its calls under its own lock.
//
// Failure: VURO_Communication_Error when the system controller cannot be
// reached or is not ready, or an application cannot be connected (its
// cause: the connect's Winsock code, or "not ready", and the port it was
// made to); the VURO errors of the system controller's answers (a reply
// status, a malformed reply) pass through unchanged.
#pragma once

#include <cstdint>
#include <memory>

#include "viz/viz_debug.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/ipc_app_types.h"
#include "vuro/ipc/ipc_sc.h"
#include "vuro/vuro_client.h"
#include "vuro/vuro_tcp_socket_adapter.h"

// The port of the system controller, and the base of every application's
// default port (7100 + its type).
constexpr uint16_t QV_SC_PORT = 7100;
// What the system controller reports when it is ready.
constexpr int32_t QV_SC_STATE_READY = 9;

VIZ_Debug_Group& lxtcp_debug_group();
VIZ_Debug_Group& win_tcp_client_debug_group();

class VURO_LX_TCP_Client_Connection : public VURO_Client_Connection {
public:
    // Connects to the endpoint with the time-out (milliseconds, -1: the
    // calling thread's default); the same time-out bounds every later call
    // as a whole. A failed connect leaves as the socket's Socket_Error, with
    // everything made so far destroyed.
    VURO_LX_TCP_Client_Connection(const t_ip_endpoint& remote, int timeout);
    // The same for an IPv4 address in host byte order.
    VURO_LX_TCP_Client_Connection(uint32_t ip, uint16_t port, int timeout = -1);
    ~VURO_LX_TCP_Client_Connection() override;

    void release() override {}
    void call(vuro_uint32_t call_id, vuro_uint32_t hash, void* result,
              vuro_xdr_proc result_routine, const void* argument, vuro_xdr_proc argument_routine,
              bool one_way) override;

    // The calls of a series (VURO_TCP_Client_Connection::send_call): the
    // time-out bounds each call from its sending to the end of its answer.
    VURO_TCP_Client_Connection::Sent_Call send_call(vuro_uint32_t call_id, vuro_uint32_t hash,
                                                    const void* argument, vuro_xdr_proc argument_routine);
    void take_head(const VURO_TCP_Client_Connection::Sent_Call& call, void* result, vuro_xdr_proc head_routine)
    {
        connection_.take_head(call, result, head_routine);
    }
    void take_rest(void* result, vuro_xdr_proc rest_routine) { connection_.take_rest(result, rest_routine); }

    // The connected socket (its endpoints, for diagnostics).
    const TCP_Socket& socket() const { return *socket_; }

protected:
    TCP_Socket& tcp_socket() { return *socket_; }

public:
    // False once a socket call has failed.
    bool usable() const { return adapter_.valid() && connection_.usable(); }

private:
    // Destroyed in reverse: the client connection, the adapter, the socket.
    std::unique_ptr<TCP_Socket> socket_;
    VURO_TCP_Socket_Adapter adapter_;
    VURO_TCP_Client_Connection connection_;
};

class WinTCPClientConnection : public VURO_LX_TCP_Client_Connection {
public:
    // Keep-alive probes: the first after this idle time, then one every
    // interval; the connection fails after kKeepAliveProbes unanswered.
    static constexpr int kKeepAliveIdleS = 60;
    static constexpr int kKeepAliveIntervalS = 10;
    static constexpr int kKeepAliveProbes = 6;

    // timeout: milliseconds for the connect and for each later call, its
    // request and whole reply (-1: the calling thread's default).
    explicit WinTCPClientConnection(const t_ip_endpoint& remote, int timeout = -1);
    // Port 7100 + type at the address.
    WinTCPClientConnection(const t_ip_address& address, t_app_type type, int timeout = -1);

private:
    void keep_alive();
};

class AppConnectionTable {
public:
    // No connection yet; the registration list is empty. With direct set,
    // the table takes port 7100 + type for every application and never asks
    // the system controller. timeout: of every connection of the table, as
    // WinTCPClientConnection takes it.
    explicit AppConnectionTable(const t_ip_address& sc_address, bool direct = false, int timeout = -1);
    ~AppConnectionTable();
    AppConnectionTable(const AppConnectionTable&) = delete;
    AppConnectionTable& operator=(const AppConnectionTable&) = delete;

    // Deletes every connection and marks the registration list as not
    // loaded (status 0).
    void Reset();
    // Reset, then ConnectSC.
    void Reconnect();
    // Connects to the system controller, checks that it is ready and loads
    // the registration list. A system controller in another state is
    // dropped again and the call throws VURO_Communication_Error.
    void ConnectSC();
    // The connection to the application, made on first use; the table keeps
    // it. Throws VURO_Communication_Error when the application cannot be
    // connected, when the type is not one of the 71, and when the system
    // controller is not connected (no Reconnect, or a failed one).
    VURO_LX_TCP_Client_Connection* Get(t_app_type app);
    // Drops the application's connection and makes it anew.
    VURO_LX_TCP_Client_Connection* Reconnect(t_app_type app);

    const t_ip_address& sc_address() const { return address_; }
    bool direct() const { return direct_; }
    const IPC_SC::t_app_reg_list& registration_list() const { return reg_list_; }
    // The connection of a type if it exists (null otherwise); never connects.
    VURO_LX_TCP_Client_Connection* item(int app) const
    {
        return app >= 0 && app < AT_TOTAL ? items_[app] : nullptr;
    }

protected:
    // Direct mode: every entry at the system controller's address on port
    // 7100 + its type. Otherwise the list as the system controller gives
    // it, every entry moved to the system controller's address. The table's
    // list changes only when a whole list has been received.
    void LoadRegistrationList();
    // The entry's endpoint; the list is loaded again first when the entry
    // has no address or port 0. True when the endpoint is IPv4.
    bool LookupEndpoint(t_app_type app, IPC_SC::t_app_address* endpoint);
    // A new connection as the item of the type. For AT_UTC, the environment
    // variable QV_UTC, when set, names the address (kept when it does not
    // resolve) and the port becomes 7121.
    void CreateConnection(t_app_type app, const t_ip_address& address, uint16_t port);

private:
    void delete_item(int app);

    VURO_LX_TCP_Client_Connection* items_[AT_TOTAL];
    t_ip_address address_;
    IPC_SC::t_app_reg_list reg_list_;
    bool direct_;
    int timeout_;
};
