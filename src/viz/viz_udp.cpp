/*
 * Sends and receives IPv4 datagrams over one blocking socket, which the object opens and binds on
 * construction and closes on destruction. Socket errors are logged and turned into return values
 * instead of exceptions. A caller that must not block in recvfrom first calls wait_readable with a
 * time-out, and broadcast is a sendto to a fixed address. The methods take no lock.
 */
#include "viz/viz_udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "viz/viz_event.h"
#include "viz/viz_exception.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_winsock.h"

WS_UDP::WS_UDP(bool broadcast, uint16_t local_port, const t_ip_address* local_ip)
    : socket_(-1), broadcast_(broadcast)
{
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "WS_UDP, socket() failed, error %d (%s)\n", code, WSA_Error_Name(code));
        // The negative descriptor marks an object without a socket, and the destructor then skips
        // close.
        socket_ = -1;
        return;
    }
    if (broadcast_) {
        int on = 1;
        const int rc = ::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        VIZ_ASSERT(rc == 0);
    }
    VIZ_ASSERT(!local_ip || local_ip->version == 4);
    t_ip_endpoint local;
    if (local_ip && local_ip->version == 4)
        local.addr.set_v4(local_ip->ip4);
    local.port = local_port;
    sockaddr_in sa;
    ip_endpoint_to_sockaddr(local, &sa);
    // A failed bind is only logged: the socket stays open and construction goes on.
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "WS_UDP, bind() failed, error %d (%s)\n", code, WSA_Error_Name(code));
    }
    socklen_t len = sizeof(sa);
    // Reading the address back matters when local_port is 0, because the kernel then picks the
    // port and local_ is where it becomes known.
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        local_ = ip_endpoint_from_sockaddr(sa);
        WSOCK_LOG(2, "%s.0x%x, local info: ip = %pa, port = %d\n", "UDP", socket_,
                  VIZ_IP4(local_.addr.ip4), local_.port);
    } else {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "%s.0x%x, getsockname failed, error %d (%s)\n", "UDP", socket_, code,
                  WSA_Error_Name(code));
    }
}

WS_UDP::~WS_UDP()
{
    if (socket_ >= 0)
        ::close(socket_);
}

// Returns -1 only when the size cannot be read back; a refused or reduced request is logged and
// still gives 0.
int WS_UDP::set_receive_buffer_size(unsigned size)
{
    WSOCK_LOG(2, "UDP.%d, setrbuf_size(%u)\n", socket_, size);
    int value = static_cast<int>(size);
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) != 0) {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "UDP.%d, setrbuf_size(%u) failed, error %d (%s)\n", socket_, size, code,
                  WSA_Error_Name(code));
    }
    int real = 0;
    socklen_t len = sizeof(real);
    if (::getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &real, &len) != 0)
        return -1;
    // The kernel reports twice the size it was given (the other half is its
    // own bookkeeping); the usable size is half of what it reports.
    const unsigned granted = static_cast<unsigned>(real) / 2;
    WSOCK_LOG(0, "UDP.%d, real rbuf_size = %u\n", socket_, granted);
    // Linux caps a request above rmem_max without an error, so only this comparison shows it: with
    // a limit of 212992, asking for 1000000 reads back 425984, and granted is 212992.
    if (granted != size)
        WSOCK_LOG(1, "UDP.%d, real rbuf_size %u != %u, use sysctl to adjust rmem_max\n", socket_,
                  granted, size);
    return 0;
}

int WS_UDP::sendto(const t_ip_endpoint& to, const void* data, size_t size)
{
    VIZ_ASSERT(size <= 1024);
    WSOCK_LOG(3, "WS_UDP, sendto('%pa', %d, 0x%x, %d)\n", VIZ_IP4(to.addr.ip4), to.port,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(size));
    // An oversized datagram is dropped here and reported as 0, the same result as a failed send.
    if (size > max_datagram)
        return 0;
    sockaddr_in sa;
    ip_endpoint_to_sockaddr(to, &sa);
    const ssize_t n = ::sendto(socket_, data, size, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    if (n < static_cast<ssize_t>(size)) {
        // After a short send errno was not set, so code 0 is logged instead of a stale error.
        const int code = n < 0 ? WSA_Last_Error() : 0;
        WSOCK_LOG(0, "WS_UDP, sendto failed (%d), error %d (%s)\n", static_cast<int>(n), code,
                  WSA_Error_Name(code));
        return 0;
    }
    return static_cast<int>(n);
}

int WS_UDP::broadcast(uint16_t port, const void* data, size_t size)
{
    VIZ_ASSERT(broadcast_);
    if (!broadcast_)
        return 0;
    return sendto(t_ip_endpoint(t_ip_address::v4(0xFFFFFFFFu), port), data, size);
}

bool WS_UDP::wait_readable(int timeout_ms)
{
    short revents = 0;
    // A negative time-out waits without limit, and 0 only polls.
    const uint32_t r = VIZ_WaitFor_Fd(socket_, POLLIN, nullptr, timeout_ms < 0 ? INFINITE : timeout_ms,
                                      &revents);
    if (r == WAIT_OBJECT_0)
        return (revents & POLLIN) != 0;
    if (r == WAIT_FAILED) {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "WS_UDP, select failed, error %d (%s)\n", code, WSA_Error_Name(code));
    }
    return false;
}

// Returns the bytes stored in buffer, or 0 for an error as well as for an empty datagram; from is
// written only when the result is above 0.
int WS_UDP::recvfrom(t_ip_endpoint* from, void* buffer, size_t size)
{
    sockaddr_in sa = {};
    iovec iov = {buffer, size};
    msghdr msg = {};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof(sa);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::recvmsg(socket_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "WS_UDP, recv_from failed, error %d (%s)\n", code, WSA_Error_Name(code));
        return 0;
    }
    // recvmsg is used because its msg_flags reveal a cut datagram. The excess is lost: 1500 bytes
    // sent into a 512-byte buffer return 512, and the next call reads the next datagram.
    if (msg.msg_flags & MSG_TRUNC) {
        WSOCK_LOG(1, "WS_UDP, recv_from - data truncated\n");
        n = static_cast<ssize_t>(size);
    }
    if (n > 0) {
        const t_ip_endpoint sender = ip_endpoint_from_sockaddr(sa);
        if (from)
            *from = sender;
        WSOCK_LOG(4, "WS_UDP, recveived %d bytes from %pa:%d\n", static_cast<int>(n),
                  VIZ_IP4(sender.addr.ip4), sender.port);
    }
    return static_cast<int>(n);
}
