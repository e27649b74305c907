#include "engine/archiving/vivizuruvod_connection.h"

#include <atomic>

#include "vuro/ipc/ipc_app_types.h"

namespace {

std::atomic<int> g_call_timeout_ms{0};

int CallTimeout()
{
    const int ms = g_call_timeout_ms.load();
    return ms > 0 ? ms : ViviZuruvodConnection::kCallTimeoutMs;
}

} // namespace

void ViviZuruvodConnection::SetCallTimeout(int ms) { g_call_timeout_ms.store(ms); }

ViviZuruvodConnection::ViviZuruvodConnection(const t_ip_address& address) : table_(address, false, CallTimeout()) {}

ViviZuruvodConnection::~ViviZuruvodConnection()
{
    get_.reset();
    auth_.reset();
}

void ViviZuruvodConnection::Connect()
{
    table_.Reconnect();
    auth_ = std::make_unique<IPC_DA_External::Auth_client_stub>(table_.Get(AT_VIVIZURUVOD));
    get_ = std::make_unique<IPC_DA_External::Get_client_stub>(table_.Get(AT_VIVIZURUVOD));
}
