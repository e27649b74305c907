#include "engine/archiving/vivizuruvod_connection.h"

#include "vuro/ipc/ipc_app_types.h"

ViviZuruvodConnection::ViviZuruvodConnection(const t_ip_address& address) : table_(address, false) {}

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
