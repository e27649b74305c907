// VURO_TCP_Socket_Adapter: the VURO byte stream over a TCP_Socket, as the
// client connections to a QV system's applications use it.
//
// Every call runs under the adapter's lock and passes the adapter's
// time-out (milliseconds; -1 for the calling thread's default, no limit)
// and no cancel object to the socket, so a call made on a VIZ_Thread ends
// when that thread is asked to stop.
//
// Failure: the first Socket_Error clears the valid flag and becomes
// throw_comm_error(<operation>, <Winsock code>) (VURO_Communication_Error).
// From then on every call fails at once with
// throw_comm_error("<operation>, not valid", 10057) without touching the
// socket; the owner drops the connection and makes a new one.
//
// Ownership: the socket is not owned; it must outlive the adapter.
#pragma once

#include "viz/viz_critical_section.h"
#include "vuro/vuro_tcp_stream.h"

class TCP_Socket;

class VURO_TCP_Socket_Adapter : public VURO_TCP_Socket {
public:
    VURO_TCP_Socket_Adapter(TCP_Socket* socket, int timeout);
    ~VURO_TCP_Socket_Adapter() override;

    void release() override {}
    int read(void* buffer, int size) override;
    void read_exact(void* buffer, int size) override;
    void write(const void* buffer, int size) override;

    bool valid() const;

private:
    mutable VIZ_Critical_Section lock_;
    TCP_Socket* socket_;
    int timeout_;
    bool valid_;
};
