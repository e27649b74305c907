#include "api/service_query.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>

#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/ipc_da_dbserver.h"
#include "vuro/ipc/ipc_da_status.h"
#include "vuro/vuro_client.h"
#include "vuro/vuro_tcp_socket_adapter.h"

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

// One connection to the service port: socket, byte stream and calls,
// released in reverse order.
class ServiceConnection {
public:
    explicit ServiceConnection(uint16_t port)
    {
        socket_.open(ServiceAddress(), port, kServiceConnectTimeoutMs);
        stream_ = std::make_unique<VURO_TCP_Socket_Adapter>(&socket_, kServiceReplyTimeoutMs);
        calls_ = std::make_unique<VURO_TCP_Client_Connection>(stream_.get());
    }
    VURO_Client_Connection* calls() { return calls_.get(); }

private:
    TCP_Socket socket_;
    std::unique_ptr<VURO_TCP_Socket_Adapter> stream_;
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

std::optional<uint16_t> ServicePortOf(const std::string& service_port)
{
    uint32_t port = 0;
    for (char c : service_port) {
        if (c < '0' || c > '9')
            break;
        port = port * 10 + uint32_t(c - '0');
        if (port > 65535)
            return std::nullopt;
    }
    if (port == 0)
        return std::nullopt;
    return uint16_t(port);
}

std::optional<std::string> QueryServiceValue(const std::string& service_port, const char* section, const char* key)
{
    const auto port = ServicePortOf(service_port);
    if (!port)
        return std::nullopt;
    try {
        ServiceConnection connection(*port);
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
    const auto port = ServicePortOf(service_port);
    if (!port)
        return;
    try {
        ServiceConnection connection(*port);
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
