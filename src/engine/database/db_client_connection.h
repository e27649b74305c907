// The query server's callback connection to one client: the TCP socket to
// the address the client serves, the VURO stream and client connection over
// it, and the stub of the client's IPC_DA_DBClient::DBClient interface.
//
// DefeasibleXRPCTCPSocketAdapter: the VURO byte stream over that socket.
// Every read and write waits at most the given time and ends at once when
// the servant's cancel event is signalled, so a client that stops reading
// holds a job for a bounded time only, and not at all once its connection
// to the server has ended.
//
// Ownership: DBClientConnection owns the socket, adapter, connection and
// stub; Connect replaces them, Drop deletes the stub only.
//
// Threads: Connect and Verify run on the server's connection thread while
// the servant has no jobs; Send runs on pool threads, serialised by the
// connection's lock.
//
// Failures: Connect and Verify throw VIZ_Exception (Socket_Error, VURO
// errors). Send never throws: a VURO failure drops the connection, every
// other failure is logged; no later message is sent after a drop. A drop
// because the client took nothing for the message's time limit logs that
// limit first ("Callback timed out after <ms> ms" on "dbsrv", level 0), so
// the log tells which limit cut a client that stopped reading. Both lines
// are the client's doing and go through the bounded peer lines.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "viz/viz_event.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/ipc_da_dbclient.h"
#include "vuro/vuro_client.h"
#include "vuro/vuro_tcp_stream.h"

class DefeasibleXRPCTCPSocketAdapter : public VURO_TCP_Socket {
public:
    DefeasibleXRPCTCPSocketAdapter(TCP_Socket* socket, const VIZ_Event* cancel, int timeout_ms)
        : socket_(socket), cancel_(cancel), timeout_(timeout_ms)
    {
    }
    void release() override {}
    // Replaces the time limit of each read and write.
    void set_timeout(int timeout_ms) { timeout_ = timeout_ms; }
    int timeout() const { return timeout_; }
    // The Winsock code of the last failed read or write (0 before any).
    int last_error() const { return last_error_; }
    int read(void* buffer, int size) override;
    void read_exact(void* buffer, int size) override;
    void write(const void* buffer, int size) override;

private:
    TCP_Socket* socket_;
    const VIZ_Event* cancel_;
    int timeout_;
    int last_error_ = 0;
};

class DBClientConnection {
public:
    DBClientConnection() = default;
    ~DBClientConnection();
    DBClientConnection(const DBClientConnection&) = delete;
    DBClientConnection& operator=(const DBClientConnection&) = delete;

    // Builds a new connection to `to`, replacing the old one.
    void Connect(const t_ip_endpoint& to, const VIZ_Event* cancel, int connect_timeout_ms, int io_timeout_ms);
    // The challenge call; throws on failure.
    void Verify(IPC_DA_DBClient::TVerifyRsp* rsp, IPC_DA_DBClient::TVerifyReq* req);
    // One callback message under the connection's lock (see above); with
    // timeout_ms, each write waits at most that long instead of the
    // connection's own limit.
    void Send(const std::function<void(IPC_DA_DBClient::DBClient_client_stub&)>& message, int timeout_ms = 0);
    // One one-way message of the client's interface encoded by `routine`
    // (a routine of the member's own wire form), as Send sends it.
    void SendOneWay(vuro_uint32_t call_id, const void* argument, vuro_xdr_proc routine, int timeout_ms = 0);
    // The connection's own limit for each read and write from now on.
    void SetTimeout(int timeout_ms);
    bool IsOpen();
    void Drop();

private:
    bool OpenLocked() const;

    std::mutex lock_;
    std::unique_ptr<TCP_Socket> socket_;
    std::unique_ptr<DefeasibleXRPCTCPSocketAdapter> adapter_;
    std::unique_ptr<VURO_TCP_Client_Connection> connection_;
    std::unique_ptr<IPC_DA_DBClient::DBClient_client_stub> stub_;
};
