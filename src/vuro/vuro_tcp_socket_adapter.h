// VURO_TCP_Socket_Adapter: the VURO byte stream over a TCP_Socket, as the
// client connections to a QV system's applications use it.
//
// Every operation runs under the adapter's lock and passes no cancel object
// to the socket, so a call made on a VIZ_Thread ends when that thread is
// asked to stop. The adapter's time-out (milliseconds; -1 for the calling
// thread's default, no limit) bounds a whole request: begin_call starts its
// deadline, and every read and write until the next begin_call shares it,
// so a peer that sends a byte now and then fails like one that sends
// nothing (WSAETIMEDOUT, 10060). Before the first begin_call each
// operation has the whole time-out.
//
// Failure: the first Socket_Error (or the deadline) clears the valid flag
// and becomes throw_comm_error(<operation>, <Winsock code>)
// (VURO_Communication_Error, whose cause is that code and the socket's
// peer port). From then on every call fails at once with
// throw_comm_error("<operation>, not valid", 10057) without touching the
// socket, its exception carrying the first failure's cause; the owner
// drops the connection and makes a new one.
//
// Ownership: the socket is not owned; it must outlive the adapter.
#pragma once

#include <chrono>

#include "viz/viz_critical_section.h"
#include "vuro/vuro_error.h"
#include "vuro/vuro_tcp_stream.h"

class TCP_Socket;

class VURO_TCP_Socket_Adapter : public VURO_TCP_Socket {
public:
    VURO_TCP_Socket_Adapter(TCP_Socket* socket, int timeout);
    ~VURO_TCP_Socket_Adapter() override;

    void release() override {}
    int read(void* buffer, int size) override;
    int read_wanting(void* buffer, int size, int wanted) override;
    void read_exact(void* buffer, int size) override;
    void write(const void* buffer, int size) override;
    void write_more(const void* buffer, int size) override;

    bool valid() const;
    void begin_call();

private:
    // What is left of the deadline for the next socket operation (-1: no
    // limit); throws the time-out when nothing is left.
    int remaining(const char* operation);
    // Clears the valid flag, keeps the cause and throws it.
    [[noreturn]] void fail(const char* operation, int code);
    // Throws the first failure's cause again once the adapter is not valid.
    void check_valid(const char* operation) const;
    void send(const void* buffer, int size, bool more);

    mutable VIZ_Critical_Section lock_;
    TCP_Socket* socket_;
    int timeout_;
    bool valid_;
    VURO_Comm_Cause failure_;
    bool deadline_set_ = false;
    std::chrono::steady_clock::time_point deadline_;
};
