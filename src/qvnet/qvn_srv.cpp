/*
 * Runs two nodes as one service: tunnels do their handshake on a companion node's thread, then
 * move to the main node through a request the companion waits on. The main node counts its watched
 * sockets, pending outgoing tunnels and reserved places together under pending_lock_, so that a
 * tunnel has room waiting when its handshake ends. Shutdown has a fixed order, because the
 * companion hands its remaining tunnels to the main node while it is being destroyed.
 */
#include "qvnet/qvn_srv.h"

#include "qvnet/qvn_log.h"
#include "qvnet/qvn_tunnel.h"
#include "qvnet/ssl_socket.h"
#include "viz/viz_socket_error.h"

#include <algorithm>

#define SRV_LOG(level, ...) VIZ_Debug_Print(qvn_srv_group(), level, __VA_ARGS__)

std::atomic<QVN_Srv*> QVN_Srv::instance_{nullptr};

QVN_HandshakeSrv::QVN_HandshakeSrv(const VIZ_String& name, uint32_t max_connections,
                                   std::shared_ptr<t_srv_counters> counters,
                                   int accepted_tunnel_timeout_ms, QVN_Srv* parent)
    : QVN_Server("QVN_HandshakeSrv", name, max_connections, std::move(counters),
                 accepted_tunnel_timeout_ms, nullptr, nullptr),
      parent_(parent)
{
    // Started last: the new thread calls the overrides of this class, and these use parent_.
    start();
}

QVN_HandshakeSrv::~QVN_HandshakeSrv()
{
    // The loop must have ended before this thread goes through the handles it was working on.
    stop_thread();
    // Here, where release_handle still hands tunnels to the parent.
    close_all_handles();
}

// Moves a tunnel on after the turn in which it became established. That turn left the first
// application bytes unprocessed in the tunnel's buffer; the parent's on_add_tunnel processes them.
void QVN_HandshakeSrv::on_handle_processed(QVN_handle* h)
{
    if (h->type() != QVN_handle::T_Tunnel)
        return;
    QVN_event_handle_check* t = static_cast<QVN_event_handle_check*>(h);
    if (!t->is_established())
        return;
    // Detached before the parent gets it, so that two loops never have the same tunnel.
    detach_handle(h);
    release_handle(h);
}

void QVN_HandshakeSrv::release_handle(QVN_handle* h)
{
    // An accepted tunnel held its place in the parent from its accept on:
    // it has one there now, or it closed.
    const bool held = h->type() == QVN_handle::T_Tunnel && static_cast<QVN_event_handle_check*>(h)->is_accepted();
    // The hand-over passes the reference on, and a refused tunnel is released, so h is not touched
    // after this call; held was worked out before it for that reason.
    parent_->take_handle(h);
    if (held)
        parent_->give_back_place();
}

// The tunnel needs room twice: here during the handshake and in the parent afterwards. Only the
// parent's count is given back later.
bool QVN_HandshakeSrv::hold_tunnel_place()
{
    if (!QVN_Server::hold_tunnel_place())
        return false;
    return parent_->hold_place();
}

void QVN_HandshakeSrv::give_back_tunnel_place() { parent_->give_back_place(); }

QVN_Srv::QVN_Srv(const VIZ_String& name, uint32_t max_connections, QVN_session_acceptor* session_acceptor,
                 QVN_app2ep app2ep, int accepted_tunnel_timeout_ms)
    : QVN_Server("QVN_Srv", name, max_connections, std::make_shared<t_srv_counters>(),
                 accepted_tunnel_timeout_ms, session_acceptor, app2ep)
{
    // Built before the own loop starts and before instance() shows this node, so whoever finds the
    // node also finds its handshake node.
    handshake_.store(new QVN_HandshakeSrv(name, max_connections, counters_, accepted_tunnel_timeout_ms, this));
    instance_.store(this, std::memory_order_release);
    start();
}

QVN_Srv::~QVN_Srv()
{
    stop_thread();
    QVN_Srv* self = this;
    // Clears the global only while it still names this node; a later node that has taken its place
    // stays. A failed exchange overwrites its first argument, hence the local copy.
    instance_.compare_exchange_strong(self, nullptr);
    destroy_handshake();
}

// The exchange makes a second call harmless, as when on_stop ran before the destructor, and lets
// later openers read null and be refused.
void QVN_Srv::destroy_handshake()
{
    // Its tunnels come back through take_handle, which this node answers
    // while its loop runs and refuses (-10057, releasing them) once it ended.
    delete handshake_.exchange(nullptr);
}

void QVN_Srv::on_stop()
{
    destroy_handshake();
    QVN_Server::on_stop();
}

int QVN_Srv::take_handle(QVN_handle* h)
{
    return call_request(RQ_ADD_HANDLE, new_add_request(h, false)).result;
}

void QVN_Srv::on_add_tunnel(QVN_event_handle_check* t)
{
    // The bytes read during the handshake turn raise no further socket event, so they are
    // processed here, before other threads may read the socket.
    int r = t->process_cached_input();
    if (r < 0) {
        SRV_LOG(4, "Srv.0x%pp, on_add_tunnel.%d, initial cache processing failed with %d\n", (void*)this,
                t->socket(), r);
        close_handle(t);
        return;
    }
    t->lend_input();
}

// From here the tunnel counts as a watched socket, so its pending entry goes. A tunnel without an
// entry, such as an accepted one, changes nothing.
void QVN_Srv::on_tunnel_attached(QVN_event_handle_check* t)
{
    VIZ_Guard g(pending_lock_);
    pending_tunnels_.erase(std::remove(pending_tunnels_.begin(), pending_tunnels_.end(), t),
                           pending_tunnels_.end());
}

bool QVN_Srv::hold_place()
{
    // A tunnel comes to this node after its handshake: without a free entry
    // in the wait set it would be closed here, after its caller had its id.
    VIZ_Guard g(pending_lock_);
    // With a limit of 64, 60 sockets, 2 pending and 1 reserved make 63 and one more place is
    // granted; the next call counts 64 and is refused.
    if (sockets() + (int)pending_tunnels_.size() + reserved_tunnels_ >= socket_limit())
        return false;
    ++reserved_tunnels_;
    return true;
}

// Call it once for each successful hold_place whose place did not become a pending entry; a second
// call would let in one tunnel too many.
void QVN_Srv::give_back_place()
{
    VIZ_Guard g(pending_lock_);
    --reserved_tunnels_;
}

int QVN_Srv::new_QVN_tunnel_safe(const VIZ_String& name, const t_ip_endpoint& ep, int timeout_ms,
                                 QVN_disconnect_callback callback)
{
    QVN_HandshakeSrv* hs = handshake_.load();
    if (!hs) {
        SRV_LOG(0, "Srv.0x%pp, new_QVN_tunnel_safe(%pe,%s), refused: the node is stopping\n", (void*)this,
                (const void*)&ep, name.c_str());
        return -WSAENOTCONN;
    }
    // The place is held before the connect and becomes the pending entry
    // after it.
    if (!hold_place()) {
        SRV_LOG(0, "Srv.0x%pp, new_QVN_tunnel_safe(%pe), the node watches %d of %d sockets: no room for a tunnel\n",
                (void*)this, (const void*)&ep, sockets(), socket_limit());
        return -WSAEMFILE;
    }
    return open_tunnel(name, ep, timeout_ms, callback, hs, true, nullptr, "new_QVN_tunnel_safe");
}

int QVN_Srv::new_QVN_tunnel_acceptor_safe(uint16_t port, int max_tunnels, uint32_t bind_ip)
{
    QVN_HandshakeSrv* hs = handshake_.load();
    if (!hs) {
        SRV_LOG(0, "new_QVN_tunnel_acceptor_safe(%u), refused: the node is stopping\n", (unsigned)port);
        return -WSAENOTCONN;
    }
    return hs->new_QVN_tunnel_acceptor_safe(port, max_tunnels, bind_ip);
}

void qvn_global_init()
{
    ssl_global_init();
    qvn_set_handle_factory(QVN_tunnel_factory::instance());
}

void qvn_global_cleanup()
{
    // The node goes before the SSL layer its tunnels use. Without a node this deletes null, which
    // does nothing.
    delete QVN_Srv::instance();
    ssl_global_cleanup();
}
