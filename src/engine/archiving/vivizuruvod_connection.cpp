/*
 * Connects to the archive application through the connection table and fetches a record's further
 * blocks with one request sent ahead. Connect must come first, since the stubs and the block calls
 * share the connection it obtains. AskBlock starts the series, and each TakeBlock may send the
 * next request itself.
 */
#include "engine/archiving/vivizuruvod_connection.h"

#include <atomic>
#include <cstddef>

#include "vuro/ipc/ipc_app_types.h"
#include "vuro/ipc/vuro_ipc_support.h"

namespace {

std::atomic<int> g_call_timeout_ms{0};

// The largest data block a ReadData answer may carry.
constexpr vuro_uint32_t kMaxBlockBytes = 100000;

int CallTimeout()
{
    // Zero or a negative value selects the default.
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
    // The stubs call through the table's connection, so they go before Reconnect replaces it.
    get_.reset();
    auth_.reset();
    connection_ = nullptr;
    table_.Reconnect();
    connection_ = table_.Get(AT_VIVIZURUVOD);
    auth_ = std::make_unique<IPC_DA_External::Auth_client_stub>(connection_);
    get_ = std::make_unique<IPC_DA_External::Get_client_stub>(connection_);
}

void ViviZuruvodConnection::AskBlock()
{
    asked_ = connection_->send_call(IPC_DA_External::Get_ReadData_id, IPC_DA_External::Get_hash, nullptr, XDR_void);
}

void ViviZuruvodConnection::TakeBlock(IPC_DA_External::t_da_read_rsp* block)
{
    using IPC_DA_External::t_da_read_rsp;
    // The fields of a ReadData answer as its encoding routine has them:
    // the head (result, more), then the bytes.
    connection_->take_head(asked_, block, [](XDR_Stream* xdrs, void* p) {
        XDR_enum(xdrs, vuro_field<int32_t>(p, offsetof(t_da_read_rsp, result)));
        XDR_bool(xdrs, vuro_field<bool>(p, offsetof(t_da_read_rsp, more)));
    });
    // This overwrites asked_, which is no longer needed: the head has been taken, and take_rest
    // goes on with that same answer. A failed or last block sends nothing.
    if (block->result == 0 && block->more)
        AskBlock();
    connection_->take_rest(block, [](XDR_Stream* xdrs, void* p) {
        XDR_bytes(xdrs, vuro_field<void*>(p, offsetof(t_da_read_rsp, data) + 4),
                  vuro_field<vuro_uint32_t>(p, offsetof(t_da_read_rsp, data)), kMaxBlockBytes);
    });
}
