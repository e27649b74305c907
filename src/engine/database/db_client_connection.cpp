/*
 * Keeps one TCP connection for calling a client's DBClient interface. Connect stacks a socket, an
 * adapter that gives socket I/O a timeout and a cancel event, an RPC connection and a stub, each
 * holding a raw pointer to the layer below. Verify and Send hold the same mutex for the whole
 * call, so their messages do not interleave. Once Send meets an RPC error or Drop is called, the
 * object counts as closed until the next Connect.
 */
#include "engine/database/db_client_connection.h"

#include "engine/database/db_server_log.h"
#include "viz/viz_socket_error.h"
#include "vuro/vuro_error.h"

int DefeasibleXRPCTCPSocketAdapter::read(void* buffer, int size)
{
    try {
        return static_cast<int>(socket_->recv(buffer, static_cast<size_t>(size), timeout_, cancel_));
    } catch (const Socket_Error& e) {
        // Kept before throwing, because Send reads it back to tell a timeout from other failures.
        last_error_ = e.error_code();
        throw_comm_error("VURO_TCP_Socket_Adapter::read", e.error_code());
    }
}

void DefeasibleXRPCTCPSocketAdapter::read_exact(void* buffer, int size)
{
    try {
        socket_->recv_exact(buffer, static_cast<size_t>(size), timeout_, cancel_);
    } catch (const Socket_Error& e) {
        last_error_ = e.error_code();
        throw_comm_error("VURO_TCP_Socket_Adapter::read_exact", e.error_code());
    }
}

void DefeasibleXRPCTCPSocketAdapter::write(const void* buffer, int size)
{
    try {
        socket_->send(buffer, static_cast<size_t>(size), timeout_, cancel_);
    } catch (const Socket_Error& e) {
        last_error_ = e.error_code();
        throw_comm_error("VURO_TCP_Socket_Adapter::write", e.error_code());
    }
}

DBClientConnection::~DBClientConnection()
{
    // Top layer first, so that no layer outlives the one it points to.
    stub_.reset();
    connection_.reset();
    adapter_.reset();
    socket_.reset();
}

void DBClientConnection::Connect(const t_ip_endpoint& to, const VIZ_Event* cancel, int connect_timeout_ms,
                                 int io_timeout_ms)
{
    std::lock_guard<std::mutex> g(lock_);
    stub_.reset();
    connection_.reset();
    adapter_.reset();
    socket_.reset();
    // Opened in a local: if open throws, the members stay empty and the object counts as closed.
    auto socket = std::make_unique<TCP_Socket>();
    socket->open(to, connect_timeout_ms, cancel);
    socket_ = std::move(socket);
    adapter_ = std::make_unique<DefeasibleXRPCTCPSocketAdapter>(socket_.get(), cancel, io_timeout_ms);
    connection_ = std::make_unique<VURO_TCP_Client_Connection>(adapter_.get());
    stub_ = std::make_unique<IPC_DA_DBClient::DBClient_client_stub>(connection_.get());
}

void DBClientConnection::Verify(IPC_DA_DBClient::TVerifyRsp* rsp, IPC_DA_DBClient::TVerifyReq* req)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!OpenLocked())
        throw VURO_Communication_Error();
    stub_->Verify(rsp, req);
}

void DBClientConnection::Send(const std::function<void(IPC_DA_DBClient::DBClient_client_stub&)>& message,
                              int timeout_ms)
{
    std::lock_guard<std::mutex> g(lock_);
    // On a closed connection the message is silently dropped, whereas Verify throws.
    if (!OpenLocked())
        return;
    // Restores the timeout on every way out. With 5000 ms set, a Send with 200 runs at 200 and
    // then returns to 5000; zero or less keeps 5000.
    struct Limit {
        Limit(DefeasibleXRPCTCPSocketAdapter& a, int ms) : adapter(a), saved(a.timeout())
        {
            if (ms > 0)
                adapter.set_timeout(ms);
        }
        ~Limit() { adapter.set_timeout(saved); }
        DefeasibleXRPCTCPSocketAdapter& adapter;
        int saved;
    } limit(*adapter_, timeout_ms);
    try {
        // Runs under lock_, which is not recursive: the message must not call this object's
        // locking methods.
        message(*stub_);
    } catch (const VURO_Error& e) {
        // Only the stub goes, which marks the connection closed; the adapter is still needed
        // below.
        stub_.reset();
        // The client decides when this happens: bounded lines.
        if (adapter_->last_error() == WSAETIMEDOUT)
            dbsrv_peer_lines().cut.Print("Callback timed out after %d ms\n", adapter_->timeout());
        dbsrv_peer_lines().cut.Print("Connection closed:: %s\n", e.what());
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(dbsrv_group(), 0, "Error: %s\n", e.what());
    }
}

void DBClientConnection::SetTimeout(int timeout_ms)
{
    std::lock_guard<std::mutex> g(lock_);
    if (adapter_)
        adapter_->set_timeout(timeout_ms);
}

void DBClientConnection::SendOneWay(vuro_uint32_t call_id, const void* argument, vuro_xdr_proc routine,
                                    int timeout_ms)
{
    // The client interface's signature hash.
    constexpr vuro_uint32_t kDBClientHash = 0xF334D2FCu;
    VURO_TCP_Client_Connection* connection = connection_.get();
    // Bypasses the stub but keeps Send's lock, open check, timeout and error handling.
    Send([&](IPC_DA_DBClient::DBClient_client_stub&) { connection->call(call_id, kDBClientHash, nullptr, XDR_void, argument, routine, true); },
         timeout_ms);
}

bool DBClientConnection::IsOpen()
{
    std::lock_guard<std::mutex> g(lock_);
    return OpenLocked();
}

void DBClientConnection::Drop()
{
    std::lock_guard<std::mutex> g(lock_);
    stub_.reset();
}

// The caller must hold lock_.
bool DBClientConnection::OpenLocked() const { return stub_ && socket_ && socket_->handle() != INVALID_SOCKET; }
