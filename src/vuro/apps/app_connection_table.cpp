/*
 * Opens, keeps and drops one VURO connection per application type, using ports learned from the
 * system controller. ConnectSC fills the AT_SC slot, checks the reported state and loads
 * reg_list_; Get then takes a port from that list, and CreateConnection connects and stores the
 * item for reuse. Get throws while the AT_SC slot is empty, so ConnectSC comes first. The
 * connection classes stack socket, adapter and client, and start the time-out afresh before a
 * request is sent.
 */
#include "vuro/apps/app_connection_table.h"

#include <cstdlib>
#include <cstring>

#include "viz/viz_exception.h"
#include "viz/viz_printf.h"
#include "viz/viz_singleton.h"
#include "vuro/resolve_host_address.h"
#include "vuro/vuro_error.h"

namespace {

// The maximum level starts at 1, so the level 2 lines of call and send_call stay silent until it
// is raised.
struct Lxtcp_Group : VIZ_Debug_Group {
    Lxtcp_Group() : VIZ_Debug_Group("lxtcp", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct Win_Tcp_Client_Group : VIZ_Debug_Group {
    Win_Tcp_Client_Group() : VIZ_Debug_Group("win_tcp_client", true, 1, VIZ_Debug_Settings::default_flags) {}
};

// The UTC application may live elsewhere than the system controller; its
// address then comes from the environment and its port is fixed.
constexpr uint16_t kUtcPort = QV_SC_PORT + AT_UTC;

bool valid_type(int app) { return app >= 0 && app < AT_TOTAL; }

} // namespace

VIZ_Debug_Group& lxtcp_debug_group()
{
    return *VIZ_Singleton<Lxtcp_Group>::instance();
}

VIZ_Debug_Group& win_tcp_client_debug_group()
{
    return *VIZ_Singleton<Win_Tcp_Client_Group>::instance();
}

// ---- VURO_LX_TCP_Client_Connection -----------------------------------------

VURO_LX_TCP_Client_Connection::VURO_LX_TCP_Client_Connection(const t_ip_endpoint& remote, int timeout)
    : socket_(new TCP_Socket(TCP_Socket::for_connect)), adapter_(socket_.get(), timeout), connection_(&adapter_)
{
    // Connects only after the adapter and the client connection exist; if open throws, the members
    // are destroyed in reverse order and the destructor body never runs.
    socket_->open(remote, timeout, nullptr);
}

VURO_LX_TCP_Client_Connection::VURO_LX_TCP_Client_Connection(uint32_t ip, uint16_t port, int timeout)
    : VURO_LX_TCP_Client_Connection(t_ip_endpoint(t_ip_address::v4(ip), port), timeout)
{
}

VURO_LX_TCP_Client_Connection::~VURO_LX_TCP_Client_Connection() = default;

void VURO_LX_TCP_Client_Connection::call(vuro_uint32_t call_id, vuro_uint32_t hash, void* result,
                                         vuro_xdr_proc result_routine, const void* argument,
                                         vuro_xdr_proc argument_routine, bool one_way)
{
    VIZ_Debug_Print(lxtcp_debug_group(), 2, "call(0x%x, hash 0x%x)\n", call_id, hash);
    // The time-out bounds the whole call, a reply of many pieces included.
    adapter_.begin_call();
    connection_.call(call_id, hash, result, result_routine, argument, argument_routine, one_way);
}

VURO_TCP_Client_Connection::Sent_Call VURO_LX_TCP_Client_Connection::send_call(vuro_uint32_t call_id,
                                                                               vuro_uint32_t hash,
                                                                               const void* argument,
                                                                               vuro_xdr_proc argument_routine)
{
    VIZ_Debug_Print(lxtcp_debug_group(), 2, "send_call(0x%x, hash 0x%x)\n", call_id, hash);
    adapter_.begin_call();
    return connection_.send_call(call_id, hash, argument, argument_routine);
}

// ---- WinTCPClientConnection ------------------------------------------------

WinTCPClientConnection::WinTCPClientConnection(const t_ip_endpoint& remote, int timeout)
    : VURO_LX_TCP_Client_Connection(remote, timeout)
{
    // The base constructor has already connected, so the option is set on an open socket, and a
    // failed connect never gets as far as the log line below.
    keep_alive();
    const t_ip_endpoint ep(remote);
    if (ep.addr.version == 4)
        VIZ_Debug_Print(win_tcp_client_debug_group(), 2,
                        "WinTCPClientConnection: connecting to port %d at %pa\n", int(ep.port),
                        VIZ_IP4(ep.addr.ip4));
    else
        VIZ_Debug_Print(win_tcp_client_debug_group(), 2,
                        "WinTCPClientConnection: connecting to port %d at XXXX\n", int(ep.port));
}

WinTCPClientConnection::WinTCPClientConnection(const t_ip_address& address, t_app_type type, int timeout)
    : VURO_LX_TCP_Client_Connection(t_ip_endpoint(address, uint16_t(QV_SC_PORT + int(type))), timeout)
{
    keep_alive();
    const t_ip_address a(address);
    if (a.version == 4)
        VIZ_Debug_Print(win_tcp_client_debug_group(), 2, "WinTCPClientConnection: connecting to %s at %pa\n",
                        t_app_type_display_name(type), VIZ_IP4(a.ip4));
    else
        VIZ_Debug_Print(win_tcp_client_debug_group(), 2, "WinTCPClientConnection: connecting to %s at XXXX\n",
                        t_app_type_display_name(type));
}

void WinTCPClientConnection::keep_alive()
{
    // A dead peer is noticed after about 60 + 6 * 10 = 120 seconds of silence. Failing to set the
    // option is only logged; the connection stays in use without it.
    if (!tcp_socket().set_keep_alive(kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes))
        VIZ_Debug_Print(win_tcp_client_debug_group(), 1, "WinTCPClientConnection: keep-alive not set\n");
}

// ---- AppConnectionTable ----------------------------------------------------

AppConnectionTable::AppConnectionTable(const t_ip_address& sc_address, bool direct, int timeout)
    : address_(sc_address), direct_(direct), timeout_(timeout)
{
    // The array has no initialiser and delete_item deletes whatever pointer it finds, so each slot
    // must be null before the first Reset or CreateConnection.
    for (auto*& item : items_)
        item = nullptr;
    // Every entry unset: no address (version 0), port 0, no Ethernet
    // address, process 0.
    vuro_clear(&reg_list_);
}

AppConnectionTable::~AppConnectionTable()
{
    Reset();
}

void AppConnectionTable::delete_item(int app)
{
    // The slot is emptied before the delete, so the table never points at a connection being
    // destroyed. An empty slot is fine, as deleting null does nothing.
    VURO_LX_TCP_Client_Connection* c = items_[app];
    items_[app] = nullptr;
    delete c;
}

void AppConnectionTable::Reset()
{
    for (int app = 0; app < AT_TOTAL; ++app)
        delete_item(app);
    // Only the status is cleared; the entries keep their old ports until the next load. Pointers
    // that Get handed out earlier are now dangling.
    reg_list_.status = 0;
}

void AppConnectionTable::Reconnect()
{
    Reset();
    ConnectSC();
}

void AppConnectionTable::ConnectSC()
{
    VIZ_ASSERT(!items_[AT_SC]);
    CreateConnection(AT_SC, address_, QV_SC_PORT);

    // Direct mode never asks, so it counts as ready from the start.
    int32_t state = QV_SC_STATE_READY;
    if (!direct_) {
        VIZ_ASSERT(items_[AT_SC]);
        IPC_SC::Application_Management_client_stub sc(items_[AT_SC]);
        IPC_SC::t_app_status_list list;
        vuro_clear(&list);
        sc.GetAppStatusList(&list);
        state = list.status;
        IPC_SC::t_app_status_list_Free(&list);
    }
    // The slot is emptied before throwing, so a later Get fails at its AT_SC check instead of
    // using a controller that is not ready.
    if (state != QV_SC_STATE_READY) {
        delete_item(AT_SC);
        throw VURO_Communication_Error(VURO_Comm_Cause{0, QV_SC_PORT, "not ready"});
    }
    LoadRegistrationList();
}

void AppConnectionTable::LoadRegistrationList()
{
    if (direct_) {
        for (int app = 0; app < AT_TOTAL; ++app) {
            reg_list_.entries[app].address.endpoint.addr = address_;
            // Type 0 gets 7100 and type 21 gets 7121; the 71 types end at 7170, well inside 16
            // bits.
            reg_list_.entries[app].address.endpoint.port = uint16_t(QV_SC_PORT + app);
        }
        reg_list_.status = QV_SC_STATE_READY;
        return;
    }

    VIZ_ASSERT(items_[AT_SC]);
    if (!items_[AT_SC])
        throw VURO_Communication_Error();
    // Decoded aside, so a reply that breaks off leaves the table's list as
    // it was instead of half old, half new.
    IPC_SC::t_app_reg_list fresh;
    // Zeroed first, so that the Free in the handler finds no garbage in fields the decoder never
    // reached.
    vuro_clear(&fresh);
    IPC_SC::Application_Management_client_stub sc(items_[AT_SC]);
    try {
        sc.GetAppRegList(&fresh);
    } catch (...) {
        IPC_SC::t_app_reg_list_Free(&fresh);
        throw;
    }
    // Overwrites the address even where the reply left it unset, so after this a missing entry
    // shows by its port 0.
    for (IPC_SC::t_app_reg_info& e : fresh.entries)
        e.address.endpoint.addr = address_;
    // Copies the bytes, pointers included if there are some, so fresh must not be freed on this
    // path.
    std::memcpy(static_cast<void*>(&reg_list_), &fresh, sizeof reg_list_);
}

bool AppConnectionTable::LookupEndpoint(t_app_type app, IPC_SC::t_app_address* endpoint)
{
    VIZ_ASSERT(app < AT_TOTAL);
    VIZ_ASSERT(items_[AT_SC]);
    std::memcpy(static_cast<void*>(endpoint), &reg_list_.entries[app].address, sizeof *endpoint);
    // Reloads at most once per lookup, which picks up an application that registered after the
    // last load. Errors of the reload pass to the caller.
    if (endpoint->endpoint.addr.version == 0 || endpoint->endpoint.port == 0) {
        LoadRegistrationList();
        std::memcpy(static_cast<void*>(endpoint), &reg_list_.entries[app].address, sizeof *endpoint);
    }
    return endpoint->endpoint.addr.version == 4;
}

VURO_LX_TCP_Client_Connection* AppConnectionTable::Get(t_app_type app)
{
    VIZ_ASSERT(app < AT_TOTAL);
    VIZ_ASSERT(items_[AT_SC]);
    // Checked, not only asserted: an assertion that is ignored must not
    // index outside the table or call a system controller that is not there.
    if (!valid_type(app) || !items_[AT_SC])
        throw VURO_Communication_Error();
    if (!items_[app]) {
        IPC_SC::t_app_address endpoint;
        LookupEndpoint(app, &endpoint);
        CreateConnection(app, address_, endpoint.endpoint.port);
    }
    // The table still owns the result, which lasts until Reset, either Reconnect or the table's
    // end. An existing item is returned without asking usable(), so after a failed call use
    // Reconnect(app).
    return items_[app];
}

VURO_LX_TCP_Client_Connection* AppConnectionTable::Reconnect(t_app_type app)
{
    // Must precede delete_item, which indexes the array unchecked; the same test in Get would come
    // too late.
    if (!valid_type(app))
        throw VURO_Communication_Error();
    delete_item(app);
    return Get(app);
}

void AppConnectionTable::CreateConnection(t_app_type app, const t_ip_address& address, uint16_t port)
{
    VIZ_ASSERT(!items_[app]);
    try {
        // Starts as the given address, which remains the target if QV_UTC does not resolve; the
        // port changes to 7121 either way.
        t_ip_address target(address);
        if (app == AT_UTC) {
            if (const char* utc = std::getenv("QV_UTC")) {
                resolve_host_address(utc, &target);
                port = kUtcPort;
            }
        }
        auto* c = new WinTCPClientConnection(t_ip_endpoint(target, port), timeout_);
        // Runs only once the new connection stands, so a failed connect leaves the slot untouched.
        delete_item(app);
        items_[app] = c;
    } catch (const VIZ_Exception& e) {
        VIZ_OS_Debug_Print("Can not communicate with app %d, (%s)\n", int(app), e.what());
        // Only a Socket_Error carries a code; other exceptions are reported with 0. The port is
        // the one actually tried, so 7121 when QV_UTC is set for AT_UTC.
        const auto* socket_error = dynamic_cast<const Socket_Error*>(&e);
        throw VURO_Communication_Error(VURO_Comm_Cause{socket_error ? socket_error->error_code() : 0, port});
    }
}
