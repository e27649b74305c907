#include "viz/viz_tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "viz/viz_event.h"
#include "viz/viz_exception.h"
#include "viz/viz_time.h"
#include "viz/viz_winsock.h"

namespace {

// A connection its peer reset, closed or let time out is routine for the
// socket (a bounded information line, wsock_peer_end_log); its owner says
// what it means. Any other failure is an error (level 0).
bool peer_ended(int code)
{
    switch (code) {
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT: return true;
    default: return false;
    }
}

} // namespace

namespace {

// The cancel object of a call: the given one, else the calling VIZ_Thread's
// stop event, else none.
const VIZ_Win32_Kernel_Object* resolve_cancel(const VIZ_Win32_Kernel_Object* cancel)
{
    if (cancel)
        return cancel;
    return wsock_current_stop_event();
}

// One deadline for a call, taken at its first wait, so a call that
// completes at once never reads the clock or the thread's default.
class Deadline {
public:
    explicit Deadline(int timeout) : timeout_(timeout) {}
    // Milliseconds left for the next wait; -1 without limit.
    int remaining()
    {
        if (!started_) {
            started_ = true;
            int t = timeout_ == -1 ? TCP_Socket_Default_Timeout() : timeout_;
            end_ = t < 0 ? -1 : VIZ_OS::monotonic_ms() + t;
        }
        return VIZ_OS::ms_until(end_);
    }

private:
    int timeout_;
    bool started_ = false;
    int64_t end_ = -1;
};

// Marks a direction busy for the duration of one send or receive.
class Pending {
public:
    explicit Pending(TCP_Overlapped& ov) : ov_(ov) { ov_.pending.store(true, std::memory_order_relaxed); }
    ~Pending() { ov_.clear(); }

private:
    TCP_Overlapped& ov_;
};


} // namespace

// The binding of a socket to one network event while open or accept waits:
// bit 4 (connect) waits for writability, bit 3 (accept) for readability;
// the event's error is the socket's pending error.
class WSA_Event_Select {
public:
    WSA_Event_Select(SOCKET s, int event_bit) : socket_(s), event_bit_(event_bit) {}
    ~WSA_Event_Select() { cancel(); }
    short poll_events() const { return event_bit_ == 4 ? POLLOUT : POLLIN; }
    void cancel() { socket_ = INVALID_SOCKET; }
    int error() const
    {
        int err = 0;
        socklen_t len = sizeof(err);
        if (socket_ == INVALID_SOCKET || ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return WSA_Last_Error();
        return WSA_From_Errno(err);
    }

private:
    SOCKET socket_;
    int event_bit_;
};

// Registers a call inside the socket so that a close from another thread
// defers the descriptor's close until the call has left.
class TCP_Socket::Use {
public:
    explicit Use(TCP_Socket& t) : t_(t)
    {
        std::lock_guard<std::mutex> g(t_.use_mutex_);
        fd_ = t_.socket_.load(std::memory_order_relaxed);
        ++t_.users_;
    }
    ~Use()
    {
        std::lock_guard<std::mutex> g(t_.use_mutex_);
        if (--t_.users_ == 0 && t_.closing_ != INVALID_SOCKET) {
            ::close(t_.closing_);
            t_.closing_ = INVALID_SOCKET;
        }
    }
    SOCKET fd() const { return fd_; }

private:
    TCP_Socket& t_;
    SOCKET fd_;
};

// ---------------------------------------------------------------------------

TCP_Socket::TCP_Socket(uint16_t local_port, const t_ip_address* localip)
    : socket_(INVALID_SOCKET)
{
    create(local_port, localip, false);
}

TCP_Socket::TCP_Socket(connect_t, const t_ip_address* localip) : socket_(INVALID_SOCKET)
{
    create(0, localip, true);
}

void TCP_Socket::create(uint16_t local_port, const t_ip_address* localip, bool port_at_connect)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw_error(INVALID_SOCKET, "socket", WSA_Last_Error());
    // Every peer of ours talks in request/reply records sent a fragment at a
    // time: with Nagle's algorithm a record's last small fragment waits for
    // the peer's delayed acknowledgement (tens of milliseconds per call).
    // Accepted sockets inherit the option from their listener.
    {
        int on = 1;
        if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            const int code = WSA_Last_Error();
            WSOCK_LOG(0, "TCP.0x%x, setsockopt failed, error %d (%s)\n", s, code, WSA_Error_Name(code));
        }
    }
    if (local_port != 0 || localip) {
        int on = 1;
        if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            const int code = WSA_Last_Error();
            WSOCK_LOG(0, "TCP.0x%x, setsockopt failed, error %d (%s)\n", s, code, WSA_Error_Name(code));
        }
    }
    // A client's bind only fixes the address: the port is chosen by
    // connect, which may reuse ports in TIME_WAIT towards other peers (a
    // bind that has to pick the port cannot, and slows down with many).
    if (port_at_connect) {
        int on = 1;
        if (::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on)) != 0) {
            const int code = WSA_Last_Error();
            WSOCK_LOG(0, "TCP.0x%x, setsockopt failed, error %d (%s)\n", s, code, WSA_Error_Name(code));
        }
    }
    VIZ_ASSERT(!localip || localip->version == 4);
    t_ip_endpoint local;
    if (localip && localip->version == 4)
        local.addr.set_v4(localip->ip4);
    local.port = local_port;
    sockaddr_in sa;
    ip_endpoint_to_sockaddr(local, &sa);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "TCP.0x%x, bind failed, error %d (%s)\n", s, code, WSA_Error_Name(code));
        ::close(s);
        throw Socket_Error(code, "TCP, bind failed");
    }
    socket_.store(s, std::memory_order_relaxed);
    init_endpoints(s, false);
    WSOCK_LOG(2, "TCP.0x%x, created\n", s);
}

TCP_Socket::TCP_Socket(adopt_t, SOCKET handle) : socket_(handle)
{
    VIZ_ASSERT(handle != INVALID_SOCKET);
    if (handle == INVALID_SOCKET)
        return;
    const int fl = ::fcntl(handle, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK))
        ::fcntl(handle, F_SETFL, fl | O_NONBLOCK);
    init_endpoints(handle, true);
    WSOCK_LOG(2, "TCP.0x%x, created (2)\n", handle);
}

TCP_Socket::~TCP_Socket()
{
    const SOCKET s = socket_.load(std::memory_order_relaxed);
    close();
    WSOCK_LOG(2, "TCP.0x%x, destroyed\n", s);
}

void TCP_Socket::init_endpoints(SOCKET s, bool with_peer)
{
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    t_ip_endpoint local, peer;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        local = ip_endpoint_from_sockaddr(sa);
        WSOCK_LOG(2, "%s.0x%x, local info: ip = %pa, port = %d\n", "TCP", s, VIZ_IP4(local.addr.ip4),
                  local.port);
    } else {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "%s.0x%x, getsockname failed, error %d (%s)\n", "TCP", s, code,
                  WSA_Error_Name(code));
    }
    if (with_peer) {
        len = sizeof(sa);
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
            peer = ip_endpoint_from_sockaddr(sa);
            WSOCK_LOG(2, "TCP.0x%x, peer info: ip = %pa, port = %d\n", s, VIZ_IP4(peer.addr.ip4),
                      peer.port);
        } else {
            const int code = WSA_Last_Error();
            WSOCK_LOG(0, "TCP.0x%x, getpeername failed, error %d (%s)\n", s, code, WSA_Error_Name(code));
        }
    }
    std::lock_guard<std::mutex> g(use_mutex_);
    local_ = local;
    if (with_peer)
        peer_ = peer;
}

t_ip_endpoint TCP_Socket::local_endpoint() const
{
    std::lock_guard<std::mutex> g(use_mutex_);
    return local_;
}

t_ip_endpoint TCP_Socket::peer_endpoint() const
{
    std::lock_guard<std::mutex> g(use_mutex_);
    return peer_;
}

void TCP_Socket::refresh_peer()
{
    Use u(*this);
    if (u.fd() != INVALID_SOCKET)
        init_endpoints(u.fd(), true);
}

void TCP_Socket::throw_error(SOCKET s, const char* op, int code)
{
    ov_read_.clear();
    ov_write_.clear();
    if (peer_ended(code))
        wsock_peer_end_log("TCP.0x%x, %s failed with error %d (%s)\n", s, op, code, WSA_Error_Name(code));
    else
        WSOCK_LOG(0, "TCP.0x%x, %s failed with error %d (%s)\n", s, op, code, WSA_Error_Name(code));
    throw Socket_Error(code, "TCP, %s failed", op);
}

void TCP_Socket::throw_cancel_or_timeout(SOCKET s, const char* op, bool canceled)
{
    // A cancel is the owner's, a time-out the peer's: neither is an error
    // of the socket; its owner says what it means.
    if (canceled)
        WSOCK_LOG(2, "TCP.0x%x, %s canceled\n", s, op);
    else
        wsock_peer_end_log("TCP.0x%x, %s timed out\n", s, op);
    close();
    ov_read_.clear();
    ov_write_.clear();
    if (canceled)
        throw Socket_Error(WSA_E_CANCELLED, "TCP, %s canceled", op);
    throw Socket_Error(WSAETIMEDOUT, "TCP, %s timed out", op);
}

uint32_t TCP_Socket::wait(SOCKET s, short events, int timeout_ms,
                          const VIZ_Win32_Kernel_Object* cancel, short* revents)
{
    const uint32_t r = VIZ_WaitFor_Fd(s, events, cancel, timeout_ms, revents);
    VIZ_ASSERT(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT);
    return r;
}

// ---------------------------------------------------------------------------

void TCP_Socket::open(uint32_t ip, uint16_t port, int timeout,
                      const VIZ_Win32_Kernel_Object* cancel)
{
    open(t_ip_endpoint(t_ip_address::v4(ip), port), timeout, cancel);
}

void TCP_Socket::open(const t_ip_endpoint& ep, int timeout,
                      const VIZ_Win32_Kernel_Object* cancel)
{
    VIZ_Guard rg(read_lock_);
    VIZ_Guard wg(write_lock_);
    Use u(*this);
    const SOCKET s = u.fd();
    VIZ_ASSERT(socket_ != INVALID_SOCKET);
    if (s == INVALID_SOCKET)
        throw_error(s, "connect", WSAENOTSOCK);
    VIZ_ASSERT(ep.addr.version == 4);
    if (ep.addr.version != 4)
        throw_error(s, "connect", WSAEAFNOSUPPORT);
    WSOCK_LOG(2, "TCP.0x%x, open(%pa:%d, %u, 0x%x)\n", s, VIZ_IP4(ep.addr.ip4), ep.port,
              static_cast<unsigned>(timeout), viz_short_address(cancel));

    WSA_Event_Select select(s, 4);
    sockaddr_in sa;
    ip_endpoint_to_sockaddr(ep, &sa);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        const int err = errno;
        // An interrupted connect goes on in the background, like one in progress.
        if (err != EINPROGRESS && err != EINTR)
            throw_error(s, "connect", WSA_From_Errno(err));
        const VIZ_Win32_Kernel_Object* c = resolve_cancel(cancel);
        Deadline deadline(timeout);
        const uint32_t r = wait(s, select.poll_events(), deadline.remaining(), c, nullptr);
        if (r != WAIT_OBJECT_0) {
            select.cancel();
            throw_cancel_or_timeout(s, "open", r == WAIT_OBJECT_0 + 1);
        }
        const int code = select.error();
        if (code != 0) {
            WSOCK_LOG(0, "TCP.0x%x, open failed, error %d (%s)\n", s, code, WSA_Error_Name(code));
            ov_read_.clear();
            ov_write_.clear();
            throw Socket_Error(code, "TCP, open failed");
        }
    }
    init_endpoints(s, true);
}

void TCP_Socket::listen()
{
    VIZ_Guard rg(read_lock_);
    VIZ_Guard wg(write_lock_);
    Use u(*this);
    const SOCKET s = u.fd();
    VIZ_ASSERT(socket_ != INVALID_SOCKET);
    WSOCK_LOG(3, "TCP.0x%x, listen()\n", s);
    if (::listen(s, SOMAXCONN) != 0)
        throw_error(s, "listen", WSA_Last_Error());
}

TCP_Socket* TCP_Socket::accept(int timeout, void* storage, size_t placement_size,
                               const VIZ_Win32_Kernel_Object* cancel)
{
    VIZ_Guard rg(read_lock_);
    VIZ_Guard wg(write_lock_);
    Use u(*this);
    const SOCKET s = u.fd();
    VIZ_ASSERT(socket_ != INVALID_SOCKET);
    if (s == INVALID_SOCKET)
        throw_error(s, "accept", WSAENOTSOCK);
    WSOCK_LOG(3, "TCP.0x%x, accept(%u, 0x%x, %u, 0x%x)\n", s, static_cast<unsigned>(timeout),
              viz_short_address(storage), static_cast<unsigned>(placement_size), viz_short_address(cancel));
    if (storage)
        VIZ_ASSERT(placement_size == sizeof(TCP_Socket));

    WSA_Event_Select select(s, 3);
    const VIZ_Win32_Kernel_Object* c = nullptr;
    Deadline deadline(timeout);
    SOCKET ns;
    for (;;) {
        ns = ::accept4(s, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (ns >= 0)
            break;
        const int err = errno;
        // A connection reset before it was taken is dropped; wait for the next.
        if (err == EINTR || err == ECONNABORTED)
            continue;
        if (err != EAGAIN)
            throw_error(s, "accept", WSA_From_Errno(err));
        if (!c)
            c = resolve_cancel(cancel);
        short revents = 0;
        const uint32_t r = wait(s, select.poll_events(), deadline.remaining(), c, &revents);
        if (r != WAIT_OBJECT_0) {
            select.cancel();
            throw_cancel_or_timeout(s, "accept", r == WAIT_OBJECT_0 + 1);
        }
        if (revents & POLLERR) {
            const int code = select.error();
            if (code != 0) {
                WSOCK_LOG(0, "TCP.0x%x, accept failed, error %d (%s)\n", s, code, WSA_Error_Name(code));
                throw Socket_Error(code, "TCP, accept failed");
            }
        }
    }
    try {
        if (storage && placement_size == sizeof(TCP_Socket))
            return new (storage) TCP_Socket(adopt, ns);
        return new TCP_Socket(adopt, ns);
    } catch (...) {
        ::close(ns);
        throw;
    }
}

void TCP_Socket::send(const void* buffer, size_t size, int timeout,
                      const VIZ_Win32_Kernel_Object* cancel, bool more)
{
    VIZ_Guard wg(write_lock_);
    Use u(*this);
    const SOCKET s = u.fd();
    VIZ_ASSERT(socket_ != INVALID_SOCKET);
    if (s == INVALID_SOCKET)
        throw_error(s, "send", WSAENOTSOCK);
    VIZ_ASSERT(!ov_write_.pending.load(std::memory_order_relaxed));
    WSOCK_LOG(4, "TCP.0x%x, send(0x%x, %u, %u, 0x%x)\n", s, viz_short_address(buffer),
              static_cast<unsigned>(size), static_cast<unsigned>(timeout), viz_short_address(cancel));
    Pending pending(ov_write_);
    const char* p = static_cast<const char*>(buffer);
    size_t left = size;
    const VIZ_Win32_Kernel_Object* c = nullptr;
    Deadline deadline(timeout);
    bool waited = false;
    while (left > 0) {
        const ssize_t n = ::send(s, p, left, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        const int err = n < 0 ? errno : EAGAIN;
        if (err == EINTR)
            continue;
        if (err == EAGAIN) {
            if (!c)
                c = resolve_cancel(cancel);
            const uint32_t r = wait(s, POLLOUT, deadline.remaining(), c, nullptr);
            if (r != WAIT_OBJECT_0)
                throw_cancel_or_timeout(s, "send", r == WAIT_OBJECT_0 + 1);
            waited = true;
            continue;
        }
        const int code = WSA_From_Errno(err);
        if (!waited)
            throw_error(s, "send", code);
        // The connection broke while part of the buffer was still waiting to be
        // sent: what reached the peer is unknown, so the socket is finished.
        if (peer_ended(code))
            wsock_peer_end_log("TCP.0x%x, send failed with error %d (%s)\n", s, code, WSA_Error_Name(code));
        else
            WSOCK_LOG(0, "TCP.0x%x, send failed with error %d (%s)\n", s, code, WSA_Error_Name(code));
        close();
        ov_read_.clear();
        ov_write_.clear();
        throw Socket_Error(code, "TCP, send failed");
    }
}

size_t TCP_Socket::recv(void* buffer, size_t capacity, int timeout,
                        const VIZ_Win32_Kernel_Object* cancel, size_t wanted)
{
    VIZ_Guard rg(read_lock_);
    Use u(*this);
    const SOCKET s = u.fd();
    VIZ_ASSERT(socket_ != INVALID_SOCKET);
    if (s == INVALID_SOCKET)
        throw_error(s, "recv", WSAENOTSOCK);
    VIZ_ASSERT(!ov_read_.pending.load(std::memory_order_relaxed));
    VIZ_ASSERT(capacity > 0);
    WSOCK_LOG(4, "TCP.0x%x, recv(0x%x, %u, %u, 0x%x)\n", s, viz_short_address(buffer),
              static_cast<unsigned>(capacity), static_cast<unsigned>(timeout), viz_short_address(cancel));
    if (capacity == 0)
        return 0;
    Pending pending(ov_read_);
    const VIZ_Win32_Kernel_Object* c = nullptr;
    Deadline deadline(timeout);
    // The wait's low-water mark: the kernel then wakes this thread (and
    // lets the sender's sends go on without handing it the processor) only
    // once that many bytes are queued, the peer has ended or the queue is
    // full. A receive takes what is there whatever the mark.
    int lowat = int(std::min<size_t>(std::min(wanted, capacity), INT32_MAX));
    ssize_t n;
    for (;;) {
        n = ::recv(s, buffer, capacity, 0);
        if (n >= 0)
            break;
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN)
            throw_error(s, "recv", WSA_From_Errno(err));
        if (!c)
            c = resolve_cancel(cancel);
        if (lowat != rcvlowat_) {
            if (::setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0)
                rcvlowat_ = lowat;
            else
                lowat = rcvlowat_;
        }
        const int left = deadline.remaining();
        const bool held = rcvlowat_ > 1 && (left < 0 || left > kBatchPauseMs);
        const uint32_t r = wait(s, POLLIN, held ? kBatchPauseMs : left, c, nullptr);
        if (r == WAIT_TIMEOUT && held) {
            // The peer paused short of the wanted bytes: what came is
            // taken as it comes.
            lowat = 1;
            continue;
        }
        if (r != WAIT_OBJECT_0)
            throw_cancel_or_timeout(s, "recv", r == WAIT_OBJECT_0 + 1);
    }
    WSOCK_LOG(4, "TCP.0x%x, recv -> %u bytes\n", s, static_cast<unsigned>(n));
    if (n == 0) {
        wsock_peer_end_log("TCP.0x%x, recv, connection has been closed\n", s);
        throw Socket_Error(WSAENOTCONN, "TCP, recv, connection has been closed");
    }
    return static_cast<size_t>(n);
}

void TCP_Socket::recv_exact(void* buffer, size_t size, int timeout,
                            const VIZ_Win32_Kernel_Object* cancel)
{
    VIZ_Guard rg(read_lock_);
    const SOCKET s = socket_.load(std::memory_order_relaxed);
    VIZ_ASSERT(socket_ != INVALID_SOCKET);
    if (s == INVALID_SOCKET)
        throw_error(s, "recv", WSAENOTSOCK);
    WSOCK_LOG(4, "TCP.0x%x, recv_exact(0x%x, %u, %u, 0x%x)\n", s, viz_short_address(buffer),
              static_cast<unsigned>(size), static_cast<unsigned>(timeout), viz_short_address(cancel));
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < size)
        got += recv(p + got, size - got, timeout, cancel);
}

void TCP_Socket::close()
{
    SOCKET s;
    {
        std::lock_guard<std::mutex> g(use_mutex_);
        s = socket_.exchange(INVALID_SOCKET, std::memory_order_relaxed);
        if (s == INVALID_SOCKET)
            return;
        if (users_ > 0) {
            // Another call may be waiting on the descriptor: the shutdown wakes it,
            // and the last call to leave closes the descriptor.
            ::shutdown(s, SHUT_RDWR);
            closing_ = s;
        } else {
            const int rc = ::close(s);
            VIZ_ASSERT(rc == 0);
        }
    }
    WSOCK_LOG(2, "TCP.0x%x, closed\n", s);
}

SOCKET TCP_Socket::release()
{
    SOCKET s;
    {
        std::lock_guard<std::mutex> g(use_mutex_);
        s = socket_.exchange(INVALID_SOCKET, std::memory_order_relaxed);
    }
    if (s != INVALID_SOCKET)
        WSOCK_LOG(2, "TCP.0x%x, release\n", s);
    return s;
}

int TCP_Socket::shutdown()
{
    Use u(*this);
    if (u.fd() == INVALID_SOCKET)
        return -1;
    return ::shutdown(u.fd(), SHUT_RDWR) == 0 ? 0 : -1;
}

bool TCP_Socket::set_keep_alive(int idle_s, int interval_s, int probes)
{
    Use u(*this);
    if (u.fd() == INVALID_SOCKET)
        return false;
    const int on = 1;
    return ::setsockopt(u.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
        ::setsockopt(u.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0 &&
        ::setsockopt(u.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0 &&
        ::setsockopt(u.fd(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

// ---------------------------------------------------------------------------

int32_t TCP_Socket_Default_Timeout() { return wsock_thread_default_timeout(); }
