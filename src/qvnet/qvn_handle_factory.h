// Where the node gets the handles it cannot make itself: tunnels and their
// listeners, local TCP listeners and in-memory channels. The tunnel and
// channel modules install the factory (qvn_set_handle_factory) when they
// start; until one is installed, the calls that need it fail with -10057.
//
// Every operation may throw Socket_Error or VIZ_Exception; the request calls
// turn those into result codes. Sockets passed in belong to the new handle
// from then on, also when the operation throws.
#pragma once

#include "qvnet/qvn_handle.h"
#include "viz/viz_tcp_socket.h"

#include <memory>

class QVN_Socket_Ptr;

// Called once on a thread of its own after a tunnel that was given it has
// gone.
typedef void (*QVN_disconnect_callback)(int32_t tunnel_id);

class QVN_handle_factory {
public:
    virtual ~QVN_handle_factory() = default;

    // A tunnel over a connected socket; with a name it is the outgoing
    // (client) side, identified; time-out is its input time-out in ms.
    virtual QVN_event_handle_check* new_tunnel(TCP_Socket* socket, const VIZ_String& name,
                                               int timeout_ms, QVN_disconnect_callback callback) = 0;
    // A listener that makes tunnels of the connections it accepts, while the
    // node counts fewer than max_tunnels + 4 tunnels.
    virtual QVN_event_handle* new_tunnel_acceptor(TCP_Socket* listening, int max_tunnels,
                                                  std::shared_ptr<t_srv_counters> counters,
                                                  int accepted_timeout_ms) = 0;
    // A listener for local TCP clients that name their channel in a header.
    virtual QVN_event_handle* new_local_acceptor(TCP_Socket* listening) = 0;
    // On the node's thread: resolves a channel request and makes an
    // in-memory end for it, added to the node, with one more reference for
    // the caller; none when the request cannot be resolved.
    virtual QVN_Socket_Ptr* open_mem_channel(QVN_Server* node, const VIZ_String& request) = 0;
};

// The factory in use (none at first). The caller keeps it alive while any
// node may use it; install it before the first node is built.
void qvn_set_handle_factory(QVN_handle_factory* factory);
QVN_handle_factory* qvn_handle_factory();
