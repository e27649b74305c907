// Two QVN nodes joined by real tunnels over loopback, as the tunnel and
// channel tests set them up: the runtime and the QVN layer's globals for
// the pair's lifetime, a capture of the debugger output that outlives both
// nodes (their threads write to it until they are deleted), the QV side
// `server` listening for tunnels on an address of the test's, and the
// archiver's side `client` that opens tunnels to it.
//
// A test fixture derives from it, so that the tests keep saying `server`,
// `client` and `capture`. The fixture owns both nodes through it: a test
// may delete one early and set its pointer to nullptr; the destructor
// deletes what is left (the client first), then ends the QVN globals,
// clears the handle factory and the allowed local ports a test may have
// set, and ends the runtime. Whatever a node refers to (a session acceptor)
// must outlive it. Calls come from the test's thread; the nodes run their
// own threads.
#pragma once

#include <cstdint>

#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_handle_factory.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/qvn_test_util.h"
#include "support/debug_capture.h"
#include "viz/lib_c_global.h"

class TunnelPair {
public:
    TunnelPair()
    {
        LibCGlobalInit();
        qvn_global_init();
    }
    ~TunnelPair()
    {
        delete client;
        delete server;
        qvn_global_cleanup();
        qvn_set_handle_factory(nullptr);
        qvn_set_allowed_local_ports({});
        LibCGlobalDone();
    }
    TunnelPair(const TunnelPair&) = delete;
    TunnelPair& operator=(const TunnelPair&) = delete;

    // Makes `server`, the QV side "qv:999", listening on address at the
    // nodes' port: the listener's id, or its error (< 0).
    int Listen(uint32_t address, QVN_session_acceptor* sessions = nullptr, int accepted_timeout_ms = 60000,
               int max_tunnels = 10)
    {
        server = new QVN_Srv(VIZ_String("qv:999"), 100, sessions, nullptr, accepted_timeout_ms);
        return server->new_QVN_tunnel_acceptor_safe(qvn_port, max_tunnels, address);
    }
    // `client`, made when there is none: the archiver's side by default.
    QVN_Srv* Client(const char* name = "archiver", QVN_session_acceptor* sessions = nullptr)
    {
        if (!client)
            client = new QVN_Srv(VIZ_String(name), 100, sessions, nullptr, 60000);
        return client;
    }
    // A tunnel from Client() to the node named peer on address at the
    // nodes' port: its id, or the node's error (< 0).
    int Connect(uint32_t address, const char* peer = "qv:999", int timeout_ms = 10000,
                QVN_disconnect_callback on_disconnect = nullptr)
    {
        t_ip_endpoint ep;
        ep.addr = t_ip_address::v4(address);
        ep.port = qvn_port;
        return Client()->new_QVN_tunnel_safe(VIZ_String(peer), ep, timeout_ms, on_disconnect);
    }

    Debug_Capture capture;
    QVN_Srv* server = nullptr;
    QVN_Srv* client = nullptr;
};
