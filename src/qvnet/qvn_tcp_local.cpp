/*
 * Carries bytes between local TCP sockets and the channels of a tunnel. Client data goes from the
 * socket into buf_, and pump passes it to the tunnel or to the channel's out_queue. Data from the
 * peer arrives in deliver and is written at once, or waits in in_queue for handle_output. An
 * accepted client starts with status_ 0 and no channel until read_header links it. Calls into the
 * tunnel can end the channel and clear ctx_, so ctx_ is tested again before it is used after them.
 */
#include "qvnet/qvn_tcp_local.h"

#include "qvnet/io_handle_set.h"
#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_mem_local.h"
#include "qvnet/qvn_server.h"
#include "qvnet/qvn_tunnel.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_time.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#define TCL_LOG(level, ...) VIZ_Debug_Print(qvn_tl_group(), level, __VA_ARGS__)

namespace {

// Both marks are four bytes long without their closing zero, and read_header compares and skips
// exactly four.
const char header_start[] = "&&&;";
const char header_end[] = "###\t";

// Bytes written, 0 when the socket would block, or a negated Winsock code.
int write_some(int s, const void* data, size_t length)
{
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the process.
    const ssize_t w = ::send(s, data, length, MSG_NOSIGNAL);
    if (w >= 0)
        return (int)w;
    // An interrupted call counts as "would block": nothing was written, and the caller tries again
    // later.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -WSA_From_Errno(errno);
}

} // namespace

// The text serves only to choose the mode: empty gives status_ 0, waiting for a header, and
// anything else gives status_ 1, linked.
QVN_tcp_local::QVN_tcp_local(int socket, QVN_channel_ctx* ctx, const VIZ_String& text)
    : QVN_event_handle(T_TCP_Local, socket, text.empty()), ctx_(ctx), status_(text.empty() ? 0 : 1)
{
    if (ctx)
        link_tunnel(ctx);
    read_endpoints();
}

// The reference is kept until the destructor, not just until the channel ends, because later node
// operations still take the tunnel's lock.
void QVN_tcp_local::link_tunnel(QVN_channel_ctx* ctx)
{
    tunnel_ = ctx->tunnel;
    tunnel_->add_ref();
}

namespace {

// The lock of the end's tunnel, when it has one, for a node operation.
class Tunnel_Guard {
public:
    // Picks the lock once, at construction. With a null tunnel nothing is locked, and a link made
    // later does not change that, so handle_input takes a second guard after read_header.
    explicit Tunnel_Guard(QVN_tunnel* tunnel) : lock_(tunnel ? &tunnel->lock() : nullptr)
    {
        if (lock_)
            lock_->lock();
    }
    ~Tunnel_Guard()
    {
        if (lock_)
            lock_->unlock();
    }
    Tunnel_Guard(const Tunnel_Guard&) = delete;
    Tunnel_Guard& operator=(const Tunnel_Guard&) = delete;

private:
    VIZ_Critical_Section* lock_;
};

t_ip_endpoint endpoint_of(const sockaddr_storage& a)
{
    t_ip_endpoint ep;
    if (a.ss_family == AF_INET) {
        const sockaddr_in* in = (const sockaddr_in*)&a;
        ep = t_ip_endpoint(t_ip_address::v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port));
    } else if (a.ss_family == AF_INET6) {
        const sockaddr_in6* in = (const sockaddr_in6*)&a;
        ep.addr.version = 6;
        std::memcpy(ep.addr.ip6, &in->sin6_addr, 16);
        ep.port = ntohs(in->sin6_port);
    }
    return ep;
}

// Kind and port equal, and the address of the kind; other kinds match by
// kind alone.
bool same_endpoint(const t_ip_endpoint& a, const t_ip_endpoint& b)
{
    if (a.addr.version != b.addr.version || a.port != b.port)
        return false;
    if (a.addr.version == 4)
        return a.addr.ip4 == b.addr.ip4;
    if (a.addr.version == 6)
        return std::memcmp(a.addr.ip6, b.addr.ip6, 16) == 0;
    return true;
}

} // namespace

void QVN_tcp_local::read_endpoints()
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    local_ep_ = ::getsockname(socket_, (sockaddr*)&a, &len) == 0 ? endpoint_of(a) : t_ip_endpoint();
    // Cleared so that nothing of the local address can show up in the peer's.
    a = sockaddr_storage{};
    len = sizeof a;
    peer_ep_ = ::getpeername(socket_, (sockaddr*)&a, &len) == 0 ? endpoint_of(a) : t_ip_endpoint();
}

bool QVN_tcp_local::joins(const t_ip_endpoint& local, const t_ip_endpoint& peer)
{
    if (same_endpoint(local_ep_, local) && same_endpoint(peer_ep_, peer))
        return true;
    // The local port is a cheap filter that spares other connections two system calls. A repeated
    // read helps an end whose peer was still unknown when it was made, as during a connect.
    if (local_ep_.port != local.port)
        return false;
    read_endpoints();
    return same_endpoint(local_ep_, local) && same_endpoint(peer_ep_, peer);
}

QVN_tcp_local::~QVN_tcp_local()
{
    TCL_LOG(4, "L.%d, ~QVN_tcp_local\n", id());
    ::close(socket_);
    if (tunnel_)
        tunnel_->release();
}

// Shuts down without closing: the descriptor number stays taken until the destructor, so the node
// cannot meet another connection under it.
void QVN_tcp_local::shutdown_socket() { ::shutdown(socket_, SHUT_RDWR); }

void QVN_tcp_local::close()
{
    Tunnel_Guard g(tunnel_);
    // Without a header there is no channel to send to, and buffered bytes are dropped with the
    // end.
    if (ctx_ && fill_ > 0 && status_ == 1) {
        // What the client sent before it closed goes before the channel's
        // close: to the tunnel as far as the window goes, the rest queued.
        if (pump() >= 0 && ctx_ && fill_ > 0 && ctx_->out_queue && ctx_->out_queue->write(buf_, fill_) >= 0)
            fill_ = 0;
    }
    if (ctx_) {
        QVN_channel_ctx* ctx = ctx_;
        // Cleared before the tunnel is told, so that a call coming back into this end finds it
        // already unlinked.
        ctx_ = nullptr;
        ctx->tunnel->unlink((int32_t)ctx->local_id);
    }
}

// A non-blocking connect leaves its result in SO_ERROR. errno counts only when getsockopt itself
// failed, since a stored error is returned with a successful call.
int QVN_tcp_local::connected()
{
    Tunnel_Guard g(tunnel_);
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        const int code = -WSA_From_Errno(error ? error : errno);
        TCL_LOG(1, "L.%d, connect failed, error %d\n", id(), code);
        return code;
    }
    // The constructor ran while the connect was in progress, when the peer's address could not be
    // read yet.
    read_endpoints();
    // Bytes that arrived from the channel while connecting go out now.
    if (ctx_ && ctx_->in_queue.count() > 0)
        if (QVN_Server* node = srv())
            node->trigger_curr_output_event();
    return 0;
}

// Gives the peer new window in batches instead of a message for each write. A total of exactly
// QVN_WINDOW_BATCH still waits; one byte more reports the whole sum. The report may end the
// channel, so callers test ctx_ afterwards.
void QVN_tcp_local::move_local_window(uint32_t bytes)
{
    consumed_ += bytes;
    if (consumed_ <= QVN_WINDOW_BATCH)
        return;
    const uint32_t report = consumed_;
    consumed_ = 0;
    ctx_->tunnel->window((int32_t)ctx_->local_id, report);
}

// Returns 1 both when more bytes are needed and when the channel is linked; the caller tells them
// apart by status_.
int QVN_tcp_local::read_header()
{
    // The shortest header is the two marks with an empty request between them, 4 + 4 bytes.
    if (fill_ < 8)
        return 1;
    const unsigned char* end = (const unsigned char*)memmem(buf_, fill_, header_end, 4);
    // A full buffer without a terminator can never get one, so the client is given up; otherwise
    // the next input continues the search.
    if (!end)
        return fill_ < QVN_TCP_INPUT_BUFFER ? 1 : -WSAENOTCONN;
    // The first four bytes are the "&&&;" mark; a terminator inside them
    // makes no header.
    if (end < buf_ + 4 || std::memcmp(buf_, header_start, 4) != 0) {
        TCL_LOG(1, "L.%d, the client's header is malformed\n", id());
        return -WSAENOTCONN;
    }
    const VIZ_String request((const char*)buf_ + 4, (size_t)(end - buf_ - 4), 0);
    QVN_Server* node = srv();
    QVN_channel_ctx* ctx = node ? new_QVN_tcp_local_came(node, request, this) : nullptr;
    if (!ctx)
        return -WSAENOTCONN;
    ctx_ = ctx;
    link_tunnel(ctx);
    // For "&&&;abc###\t12", 13 bytes, the terminator is at offset 7: the request is "abc", used is
    // 11, and the 2 bytes "12" move to the front as the first channel data.
    const uint32_t used = (uint32_t)(end - buf_) + 4;
    std::memmove(buf_, buf_ + used, fill_ - used);
    fill_ -= used;
    status_ = 1;
    return 1;
}

int QVN_tcp_local::handle_input(uint32_t*, int)
{
    TCL_LOG(4, "LC.%d handle_input()\n", id());
    Tunnel_Guard g(tunnel_);
    if (status_ == 1 && !ctx_) {
        // Nothing is left to write, so the negative result lets the node close the handle.
        if (rest_.empty())
            return -WSAENOTCONN;
        // The channel has ended; its last bytes go out first.
        if (QVN_Server* node = srv())
            node->remove_event(socket_, INPUT_MASK);
        return 1;
    }
    // A full buffer skips the read, because recv with no room returns 0 and would look like the
    // client's close. The pump below still runs and may make room.
    if (fill_ < QVN_TCP_INPUT_BUFFER) {
        const ssize_t n = ::recv(socket_, buf_ + fill_, QVN_TCP_INPUT_BUFFER - fill_, 0);
        if (n == 0)
            return -WSAENOTCONN;
        if (n > 0)
            fill_ += (uint32_t)n;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -WSA_From_Errno(errno);
    }
    if (status_ == 0) {
        const int r = read_header();
        // An incomplete header returns 1 and keeps the connection open.
        if (r < 0 || status_ == 0)
            return r;
        // Linked now: the rest under the tunnel's lock.
        Tunnel_Guard linked(tunnel_);
        return pump();
    }
    return pump();
}

// Passes on what buf_ holds and keeps its order: while out_queue has older bytes, new ones go
// behind them. Otherwise the tunnel takes what it can and the rest waits. Needs a linked end and
// the tunnel's lock; a negative result closes the end.
int QVN_tcp_local::pump()
{
    mem_chunk_chain* q = ctx_->out_queue.get();
    if (fill_ > 0 && q && q->count() > 0) {
        // At the limit the channel is closed only in the buffer-or-disconnect mode. In other modes
        // the bytes stay in buf_, which fills up and holds the client back.
        if (q->count() + fill_ < QVN_OUTPUT_QUEUE_LIMIT) {
            if (q->write(buf_, fill_) < 0)
                return -WSAENOTCONN;
            fill_ = 0;
        } else if (ctx_->buffering == QVN_BUF_BUFFER_OR_DISCONNECT) {
            TCL_LOG(1, "L.%d, handle_input, reached buffer limit (%d). Channel will be closed\n", id(),
                    (int)QVN_OUTPUT_QUEUE_LIMIT);
            return -WSAENOTCONN;
        }
    } else if (fill_ > 0) {
        const int r = ctx_->tunnel->deliver((int32_t)ctx_->local_id, buf_, fill_);
        if (r < 0)
            return r;
        if (!ctx_)
            return -WSAENOTCONN;
        ctx_->sent += (uint32_t)r;
        // If the tunnel takes 600 of 1000 bytes, 400 remain: they go to out_queue when there is
        // one and fill_ becomes 0, else they move to the front of buf_ and fill_ becomes 400.
        const uint32_t rest = fill_ - (uint32_t)r;
        if (rest && q) {
            if (q->write(buf_ + r, rest) < 0)
                return -WSAENOTCONN;
            fill_ = 0;
        } else {
            std::memmove(buf_, buf_ + r, rest);
            fill_ = rest;
        }
    }
    // No room to read into, so the socket is no longer watched for input; unhold_input turns that
    // on again.
    if (fill_ == QVN_TCP_INPUT_BUFFER)
        if (QVN_Server* node = srv())
            node->remove_event(socket_, INPUT_MASK);
    return 1;
}

int QVN_tcp_local::handle_output(uint32_t*, int quantum)
{
    TCL_LOG(4, "L.%d, handle_output()\n", id());
    Tunnel_Guard g(tunnel_);
    // Without a channel yet there is nothing to write.
    if (status_ == 0)
        return 0;
    if (!ctx_)
        return write_rest();
    const uint32_t start = VIZ_OS::tick_count();
    int r = 0;
    while (ctx_->in_queue.count() > 0) {
        const char* p;
        const size_t n = ctx_->in_queue.peek(&p);
        r = write_some(socket_, p, n);
        if (r <= 0)
            break;
        // Taken off the queue before the window report: that call can end the channel, and unlink
        // copies what is still queued into rest_, so written bytes would go out twice.
        ctx_->in_queue.skip((size_t)r);
        ctx_->delivered += (uint32_t)r;
        move_local_window((uint32_t)r);
        if (!ctx_)
            return -WSAENOTCONN;
        // A short write means the socket is full. A quantum of -1 sets no time limit. The
        // subtraction holds when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives 32.
        if ((size_t)r < n || (quantum != -1 && (int32_t)(VIZ_OS::tick_count() - start) >= quantum))
            break;
    }
    // After progress, another turn is requested so that other handles get theirs; after a write
    // that would block, the node waits until the socket is writable.
    if (QVN_Server* node = srv(); node && ctx_->in_queue.count() > 0) {
        if (r > 0)
            node->trigger_curr_output_event();
        else if (r == 0)
            node->arm_output(socket_);
    }
    return r;
}

// Takes all of the data or fails: what the socket refuses goes to in_queue and still counts in the
// result. The window opens only for bytes really written, which is what limits the queue's growth.
int QVN_tcp_local::deliver(int32_t, const void* data, uint32_t length)
{
    TCL_LOG(4, "L.%d, deliver(0x%x, %u)\n", id(), (unsigned)(uintptr_t)data, length);
    if (status_ == 0) {
        TCL_LOG(1, "L.%d, deliver() called while not in status\n", id());
        return (int)length;
    }
    if (!ctx_)
        return -WSAENOTCONN;
    // Behind what waits, or while the connect is still in progress.
    if (ctx_->in_queue.count() > 0 || !is_connected())
        return ctx_->in_queue.write(data, length) < 0 ? -WSAENOTCONN : (int)length;
    const int w = write_some(socket_, data, length);
    if (w < 0) {
        TCL_LOG(2, "L.%d, deliver(0x%x, %u) - write failed with res:%d\n", id(), (unsigned)(uintptr_t)data, length,
                w);
        // The node learns of the failure through the socket and closes the end in its own loop.
        shutdown_socket();
        return w;
    }
    if (w > 0) {
        ctx_->delivered += (uint32_t)w;
        move_local_window((uint32_t)w);
        if (!ctx_)
            return -WSAENOTCONN;
    }
    if ((uint32_t)w < length) {
        // If 300 of 1000 bytes were written, the 700 from data + 300 are queued, and handle_output
        // reports them to the window as they leave.
        if (ctx_->in_queue.write(static_cast<const char*>(data) + w, length - (uint32_t)w) < 0)
            return -WSAENOTCONN;
        if (QVN_Server* node = srv())
            node->arm_output(socket_);
    }
    return (int)length;
}

void QVN_tcp_local::hold_input()
{
    if (QVN_Server* node = srv())
        node->remove_event(socket_, INPUT_MASK);
}

// Sends the oldest bytes first: out_queue, then buf_ and new socket input through handle_input.
// Only then is the socket watched again.
void QVN_tcp_local::unhold_input()
{
    if (!ctx_)
        return;
    mem_chunk_chain* q = ctx_->out_queue.get();
    while (q && q->count() > 0) {
        const char* p;
        const size_t n = q->peek(&p);
        const int r = ctx_->tunnel->deliver((int32_t)ctx_->local_id, p, (uint32_t)n);
        if (r < 0) {
            TCL_LOG(2, "L.%d, unhold_input, deliver failed with '%s' (%d)\n", id(), WSA_Error_Name(-r), r);
            shutdown_socket();
            return;
        }
        if (!ctx_)
            return;
        // Only what the tunnel took leaves the queue; a part taken means the channel accepts no
        // more for now, and the rest keeps its place.
        q->skip((size_t)r);
        ctx_->sent += (uint32_t)r;
        if ((size_t)r != n)
            break;
    }
    // Bytes already in buf_ raise no socket event, so a turn is run by hand; the client may send
    // nothing more.
    if (handle_input(nullptr, -1) < 0) {
        shutdown_socket();
        return;
    }
    if (QVN_Server* node = srv())
        node->add_event(socket_, INPUT_MASK);
}

void QVN_tcp_local::unlink(int32_t channel)
{
    TCL_LOG(2, "L.%d, unlink, channel %d\n", id(), (int)channel);
    if (ctx_ && ctx_->in_queue.count() > 0) {
        // Copied out because the queue belongs to the channel context, which this end gives up
        // here. The second resize trims the string to what was really read.
        rest_.resize(ctx_->in_queue.count());
        rest_.resize(ctx_->in_queue.read(rest_.data(), rest_.size()));
    }
    ctx_ = nullptr;
    if (rest_.empty())
        shutdown_socket();
    else if (QVN_Server* node = srv())
        node->arm_output(socket_);
}

int QVN_tcp_local::write_rest()
{
    if (rest_.empty())
        return -WSAENOTCONN;
    // While the connect is in progress nothing is written and w is 0, so all of rest_ stays and
    // output is armed again.
    const int w = is_connected() ? write_some(socket_, rest_.data(), rest_.size()) : 0;
    if (w < 0)
        return w;
    rest_.erase(0, (size_t)w);
    if (rest_.empty()) {
        TCL_LOG(3, "L.%d, the ended channel's last bytes are out\n", id());
        shutdown_socket();
    } else if (QVN_Server* node = srv()) {
        node->arm_output(socket_);
    }
    return 1;
}

// False means no channel, and info is left untouched.
bool QVN_tcp_local::channel_info(t_channel_info* info)
{
    Tunnel_Guard g(tunnel_);
    if (!ctx_)
        return false;
    info->state = ctx_->state;
    info->remote_id = (int32_t)ctx_->remote_id;
    info->tunnel = ctx_->tunnel;
    return true;
}

// Asks the socket each time instead of using peer_ep_, and reports IPv4 peers only; an IPv6 peer
// gives an unset endpoint.
t_ip_endpoint QVN_tcp_local::peer_endpoint() const
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    t_ip_endpoint ep;
    if (::getpeername(socket_, (sockaddr*)&a, &len) == 0 && a.sin_family == AF_INET)
        ep = t_ip_endpoint(t_ip_address::v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
    return ep;
}

// --- the listener ----------------------------------------------------------------

QVN_tcp_local_acceptor::QVN_tcp_local_acceptor(TCP_Socket* listening)
    : QVN_event_handle(T_TCP_Local_Acceptor, listening->handle(), true), listening_(listening)
{
}

QVN_tcp_local_acceptor::~QVN_tcp_local_acceptor() { TCL_LOG(4, "LA.%d, ~QVN_tcp_local_acceptor\n", id()); }

// Accepts one client per event. It returns 1 even when accept fails, because a negative result
// would make the node close the listener.
int QVN_tcp_local_acceptor::handle_input(uint32_t*, int)
{
    TCL_LOG(4, "LA.%d, handle_input()\n", id());
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, and a blocking
    // one could stall the node's loop.
    const SOCKET s = ::accept4(listening_->handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s == INVALID_SOCKET) {
        const int code = WSA_Last_Error();
        if (code != WSAEWOULDBLOCK && code != WSAEINTR)
            TCL_LOG(0, "LA.%d, handle_input, error = %d (%s)\n", id(), code, WSA_Error_Name(code));
        return 1;
    }
    QVN_Server* node = srv();
    VIZ_ASSERT(node);
    QVN_tcp_local* end = nullptr;
    try {
        // If the allocation fails, no end has taken the descriptor over, so it is closed by hand
        // below.
        end = new QVN_tcp_local(s, nullptr, VIZ_String());
    } catch (const std::bad_alloc&) {
        TCL_LOG(1, "LA.%d, failed to create QVN_tcp_local...\n", id());
        ::close(s);
        return 1;
    }
    // The node takes the new end's reference; with no node it is released here, since nobody else
    // holds it.
    if (node)
        node->add_handle(end, false);
    else
        end->release();
    return 1;
}
