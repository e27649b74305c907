// The request calls of a node: what other threads call to open tunnels and
// listeners, open channels, name things, look handles up and close them.
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_request_args.h"
#include "qvnet/qvn_server.h"
#include "viz/viz_socket_error.h"

#include <algorithm>
#include <memory>

#define SRV_LOG(level, ...) VIZ_Debug_Print(qvn_srv_group(), level, __VA_ARGS__)

namespace {

// Why a node did not take a handle, from the code of its reply.
const char* refusal_reason(int code)
{
    // The reply holds the code negated, so the sign is turned back before the comparison: a result
    // of -10053 matches WSAECONNABORTED.
    switch (-code) {
    case WSAEMFILE:
        return "no room in its wait set";
    case WSAECONNABORTED:
        return "the handle closed before the node took it";
    case WSAENOTCONN:
        return "the node is stopping";
    default:
        return WSA_Error_Name(-code);
    }
}

} // namespace

// The record takes over one reference to the handle. Attaching hands it to the node, and a refusal
// or a stopped node releases it, so the caller must not release it again after queuing the
// request.
void* QVN_Server::new_add_request(QVN_handle* handle, bool start) { return new add_arg{handle, start}; }

// Connects on the calling thread, then asks the target node to adopt the tunnel and waits for its
// answer. The result is the tunnel's id or a negated socket code. With pending set, the caller
// must have counted a place in reserved_tunnels_ beforehand; this call turns it into a pending
// entry or gives it back.
int QVN_Server::open_tunnel(const VIZ_String& name, const t_ip_endpoint& ep, int timeout_ms,
                            QVN_disconnect_callback callback, QVN_Server* target, bool pending,
                            QVN_event_handle_check** out, const char* what)
{
    QVN_event_handle_check* tunnel = nullptr;
    bool listed = false;
    // A reservation that did not become a pending entry is given back.
    struct Reservation {
        QVN_Server* node;
        // A reference, so that the destructor sees the value listed has at the end, not the false
        // it had when the guard was built.
        const bool& listed;
        bool held;
        ~Reservation()
        {
            if (held && !listed) {
                VIZ_Guard g(node->pending_lock_);
                --node->reserved_tunnels_;
            }
        }
    } reservation{this, listed, pending};
    try {
        QVN_handle_factory* f = qvn_handle_factory();
        if (!f)
            throw VIZ_Exception("no tunnel implementation is installed");
        // The connect runs on the calling thread, outside every node lock;
        // the thread's stop event cancels it.
        std::unique_ptr<TCP_Socket> socket(new TCP_Socket(TCP_Socket::for_connect));
        socket->open(ep, timeout_ms);
        tunnel = f->new_tunnel(socket.release(), name, timeout_ms, callback);
        if (pending)
            SRV_LOG(3, "Srv.0x%pp, %s(%pe,%s), succeed\n", (void*)this, what, (const void*)&ep, name.c_str());
        else
            SRV_LOG(3, "%s(%pe,%s), succeed\n", what, (const void*)&ep, name.c_str());
        // Read before the request is queued: a refused tunnel may be deleted by the time the reply
        // arrives, and the log line below still needs the id.
        const int32_t id = tunnel->id();
        if (pending) {
            // Listed before the target is asked, so find_handle and find_tunnel can find the
            // tunnel while it is on its way. Entry and reservation change under one lock: with 2
            // listed and 1 reserved, the step gives 3 and 0, and the sum stays 3.
            VIZ_Guard g(pending_lock_);
            pending_tunnels_.push_back(tunnel);
            --reserved_tunnels_;
            listed = true;
        }
        if (out)
            *out = tunnel;
        // The request owns the tunnel's reference from here on, whatever the
        // reply.
        QVN_event_handle_check* posted = tunnel;
        // Cleared so that the handlers below do not release a reference the request now owns.
        tunnel = nullptr;
        const int r = target->call_request(RQ_ADD_HANDLE, new_add_request(posted, true)).result;
        if (r != 0) {
            if (out)
                *out = nullptr;
            if (listed) {
                // Only the pointer's value is compared, since the refusal may already have deleted
                // the tunnel.
                VIZ_Guard g(pending_lock_);
                pending_tunnels_.erase(std::remove(pending_tunnels_.begin(), pending_tunnels_.end(), posted),
                                       pending_tunnels_.end());
            }
            SRV_LOG(0, "Srv.0x%pp, %s(%pe,%s), tunnel %d refused: %s (%d)\n", (void*)this, what, (const void*)&ep,
                    name.c_str(), (int)id, refusal_reason(r), -r);
            return r < 0 ? r : -WSAENOTCONN;
        }
        return id;
    } catch (const Socket_Error& e) {
        SRV_LOG(0, "Srv.0x%pp, %s(%pe,%s) exception '%s'\n", (void*)this, what, (const void*)&ep, name.c_str(),
                e.what());
        if (tunnel)
            tunnel->release();
        return -e.error_code();
    } catch (const VIZ_Exception& e) {
        if (pending)
            SRV_LOG(0, "Srv.0x%pp, %s(%pe,%s), Exception: %s\n", (void*)this, what, (const void*)&ep,
                    name.c_str(), e.what());
        else
            SRV_LOG(0, "%s(%pe,%s), Exception: %s\n", what, (const void*)&ep, name.c_str(), e.what());
        if (tunnel)
            tunnel->release();
        return -WSAENOTCONN;
    }
}

int QVN_Server::new_QVN_tunnel_safe(const VIZ_String& name, const t_ip_endpoint& ep, int timeout_ms,
                                    QVN_disconnect_callback callback)
{
    return new_QVN_tunnel_ex_safe(name, ep, timeout_ms, callback, nullptr);
}

int QVN_Server::new_QVN_tunnel_ex_safe(const VIZ_String& name, const t_ip_endpoint& ep, int timeout_ms,
                                       QVN_disconnect_callback callback, QVN_event_handle_check** tunnel)
{
    return open_tunnel(name, ep, timeout_ms, callback, this, false, tunnel, "new_QVN_tunnel_ex_safe");
}

// Binds and listens on the calling thread, then lets this node adopt the listener. Failures come
// back as negated codes; max_tunnels counts only for a tunnel listener.
int QVN_Server::open_listener(uint16_t port, uint32_t bind_ip, bool tunnels, int max_tunnels)
{
    const char* what = tunnels ? "new_QVN_tunnel_acceptor_safe" : "new_QVN_local_acceptor_safe";
    try {
        QVN_handle_factory* f = qvn_handle_factory();
        if (!f)
            throw VIZ_Exception("no listener implementation is installed");
        t_ip_address address = t_ip_address::v4(bind_ip);
        std::unique_ptr<TCP_Socket> socket(new TCP_Socket(port, &address));
        socket->listen();
        QVN_event_handle* h = tunnels
            ? f->new_tunnel_acceptor(socket.release(), max_tunnels, counters_, accepted_tunnel_timeout_)
            : f->new_local_acceptor(socket.release());
        const int32_t id = h->id();
        // A listener that the node did not take is a failure, not an id.
        const int r = call_request(RQ_ADD_HANDLE, new_add_request(h, false)).result;
        if (r != 0) {
            SRV_LOG(0, "%s(%u), listener %d refused: %s (%d)\n", what, (unsigned)port, (int)id, refusal_reason(r), -r);
            return r < 0 ? r : -WSAENOTCONN;
        }
        return id;
    } catch (const Socket_Error& e) {
        return -e.error_code();
    } catch (const VIZ_Exception& e) {
        SRV_LOG(0, "%s FAILED: '%s'\n", what, e.what());
        return -WSAENOTCONN;
    }
}

int QVN_Server::new_QVN_tunnel_acceptor_safe(uint16_t port, int max_tunnels, uint32_t bind_ip)
{
    return open_listener(port, bind_ip, true, max_tunnels);
}

int QVN_Server::new_QVN_local_acceptor_safe(uint16_t port, uint32_t bind_ip)
{
    return open_listener(port, bind_ip, false, 0);
}

// True once the node has attached the handle; what its start returned is not part of the answer.
// The caller's reference is used up in either case.
bool QVN_Server::eec_add_handle(QVN_handle* handle, bool start)
{
    return call_request(RQ_ADD_HANDLE, new_add_request(handle, start)).result == 0;
}

// Returns without waiting for the close. An id the node does not find is passed over, and a node
// that has closed its queue drops the request.
void QVN_Server::eec_close_handle(int32_t id) { post_request(RQ_CLOSE_HANDLE, nullptr, id); }

bool QVN_Server::eec_find_handle(int32_t id) { return call_request(RQ_FIND_HANDLE, nullptr, id).result == 1; }

void QVN_Server::eec_close_channel_tunnel(int32_t id) { post_request(RQ_CLOSE_CHANNEL_TUNNEL, nullptr, id); }

int QVN_Server::eec_open_qvn_socket(const VIZ_String& request, QVN_Socket_Holder& holder)
{
    // The node gets its own copy of the text, which is freed whether the request is carried out or
    // turned away.
    t_srv_reply r = call_request(RQ_OPEN_CHANNEL, new VIZ_String(request));
    // The node stopped: the holder keeps what it held.
    if (r.result == -WSAENOTCONN && !r.pointer)
        return -WSAENOTCONN;
    // The void pointer was made from a QVN_Socket_Ptr pointer, so it must be cast back to exactly
    // that type; a cast to the class behind it could give a wrong address, as that class has
    // several bases.
    QVN_Socket_Ptr* socket = static_cast<QVN_Socket_Ptr*>(r.pointer);
    holder.reset(socket);
    if (socket)
        return socket->handle_id();
    // A request that names no tunnel or handle of this node gets the general
    // failure its callers have always had for it; the node's log names it.
    if (r.result == -WSAEADDRNOTAVAIL)
        return -WSAENOTCONN;
    return r.result < 0 ? r.result : -WSAENOTCONN;
}

void QVN_Server::eec_set_tunnel_name_no_rsp(int32_t id, const VIZ_String& name)
{
    post_request(RQ_SEND_HELLO, new hello_arg{name}, id);
}

void QVN_Server::eec_set_server_name(const VIZ_String& name) { post_request(RQ_SET_NAME, new VIZ_String(name)); }

int QVN_Server::eec_get_peer_endpoint(int32_t id, t_ip_endpoint* ep)
{
    // The node's thread writes through ep, so the call waits for the reply; on failure ep keeps
    // what it held.
    return call_request(RQ_PEER_ENDPOINT, new endpoint_arg{ep}, id).result;
}

void QVN_Server::eec_dump() { post_request(RQ_DUMP, nullptr); }

void QVN_Server::eec_tunnel_output(int32_t id) { post_request(RQ_TUNNEL_OUTPUT, nullptr, id); }

void QVN_Server::eec_tunnel_input(int32_t id) { post_request(RQ_TUNNEL_INPUT, nullptr, id); }
