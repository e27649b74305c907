#include "api/service_query.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "settings/settings.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/ipc_da_dbserver.h"
#include "vuro/ipc/ipc_da_status.h"
#include "vuro/vuro_client.h"
#include "vuro/vuro_error.h"
#include "vuro/vuro_tcp_stream.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

uint32_t ServiceAddress()
{
    const char* text = std::getenv(kQuilletServiceAddressEnv);
    in_addr in{};
    if (text && *text && ::inet_pton(AF_INET, text, &in) == 1) {
        const uint32_t address = ntohl(in.s_addr);
        if ((address >> 24) == 127)
            return address;
    }
    return kLoopback;
}

// The byte stream of one query: every read and write is bounded by what is
// left of one deadline, so a peer that drips a byte now and then cannot
// stretch the query beyond it.
class DeadlineStream : public VURO_TCP_Socket {
public:
    DeadlineStream(TCP_Socket* socket, int limit_ms)
        : socket_(socket), deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms))
    {
    }
    void release() override {}
    int read(void* buffer, int size) override
    {
        try {
            return static_cast<int>(socket_->recv(buffer, static_cast<size_t>(size), Left("read")));
        } catch (const Socket_Error& e) {
            throw_comm_error("service query, read", e.error_code());
        }
    }
    void read_exact(void* buffer, int size) override
    {
        auto* at = static_cast<char*>(buffer);
        for (int got = 0; got < size;)
            got += read(at + got, size - got);
    }
    void write(const void* buffer, int size) override
    {
        try {
            socket_->send(buffer, static_cast<size_t>(size), Left("write"));
        } catch (const Socket_Error& e) {
            throw_comm_error("service query, write", e.error_code());
        }
    }

private:
    // The milliseconds left; past the deadline the query ends.
    int Left(const char* what) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw_comm_error(what, kTimedOut);
        return static_cast<int>(left.count());
    }
    static constexpr int kTimedOut = 10060;
    TCP_Socket* socket_;
    std::chrono::steady_clock::time_point deadline_;
};

// One connection to the service port: socket, byte stream and calls,
// released in reverse order.
class ServiceConnection {
public:
    explicit ServiceConnection(uint16_t port)
    {
        socket_.open(ServiceAddress(), port, kServiceConnectTimeoutMs);
        stream_ = std::make_unique<DeadlineStream>(&socket_, kServiceReplyTimeoutMs);
        calls_ = std::make_unique<VURO_TCP_Client_Connection>(stream_.get());
    }
    VURO_Client_Connection* calls() { return calls_.get(); }

private:
    TCP_Socket socket_{TCP_Socket::for_connect};
    std::unique_ptr<DeadlineStream> stream_;
    std::unique_ptr<VURO_TCP_Client_Connection> calls_;
};

// Frees a decoded reply's contents when the query ends, however it ends.
template <class Record, void (*Free)(Record*)>
struct Reply {
    Record record{};
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { Free(&record); }
};

} // namespace

std::optional<std::string> QueryServiceValue(const std::string& service_port, const char* section, const char* key)
{
    try {
        ServiceConnection connection(ServicePortOf(service_port));
        IPC_DA_Status::Control_client_stub control(connection.calls());
        IPC_DA_Status::t_get_req request{const_cast<char*>(section), const_cast<char*>(key)};
        Reply<IPC_DA_Status::t_get_res, &IPC_DA_Status::t_get_res_Free> reply;
        control.get(&reply.record, &request);
        if (!reply.record.found)
            return std::nullopt;
        return std::string(reply.record.value ? reply.record.value : "");
    } catch (...) {
        return std::nullopt;
    }
}

void DBSelfTest(const std::string& service_port)
{
    try {
        ServiceConnection connection(ServicePortOf(service_port));
        IPC_DA_DBServer::DBServer_client_stub server(connection.calls());
        // The test serves no callback: port 0 makes the server's call back
        // fail at once instead of dialling anything.
        IPC_DA_DBServer::TInitialize hello{kLoopback, 0};
        Reply<IPC_DA_DBServer::TInitializeResult, &IPC_DA_DBServer::TInitializeResult_Free> answer;
        server.Initialize(&answer.record, &hello);
        IPC_DA_DBServer::TSQLExecute query{0, const_cast<char*>(kSelfTestStatement)};
        server.SQLExecute(&query);
    } catch (...) {
    }
}
