#pragma once
// A bound IPv4 datagram socket.
//
// WS_UDP sends single datagrams of at most 1024 bytes, broadcasts, waits
// until a datagram can be read and receives with the sender's endpoint. It
// throws nothing: failures are logged to the "wsock" group and reported by
// the result (0 bytes, false, -1). A socket whose creation failed has the
// invalid handle and fails every call.
//
// Threads: one thread may send while another receives; the object itself
// keeps no state that changes after construction.
//
// Ownership: the object owns its descriptor and closes it on destruction.

#include <cstddef>
#include <cstdint>

#include "viz/viz_ip_endpoint.h"

class WS_UDP {
public:
    static constexpr size_t max_datagram = 1024;

    WS_UDP(bool broadcast, uint16_t local_port, const t_ip_address* local_ip = nullptr);
    ~WS_UDP();

    WS_UDP(const WS_UDP&) = delete;
    WS_UDP& operator=(const WS_UDP&) = delete;

    // Sets the receive buffer size; 0, or -1 when the size cannot be read back.
    int set_receive_buffer_size(unsigned size);
    // Sends one datagram (size at most 1024); the bytes sent, or 0 on failure.
    int sendto(const t_ip_endpoint& to, const void* data, size_t size);
    // sendto 255.255.255.255 and the port; needs the broadcast flag.
    int broadcast(uint16_t port, const void* data, size_t size);
    // True when a datagram can be read within the time-out (ms; -1 no limit).
    bool wait_readable(int timeout_ms);
    // Receives one datagram; the bytes received (the buffer size when the
    // datagram was larger and was cut), or 0 on failure. from, when given,
    // receives the sender.
    int recvfrom(t_ip_endpoint* from, void* buffer, size_t size);

    int handle() const { return socket_; }
    t_ip_endpoint local_endpoint() const { return local_; }

private:
    int socket_;
    bool broadcast_;
    t_ip_endpoint local_;
};
