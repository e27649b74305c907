/*
 * Serves one or more simulated QV systems over real VURO TCP servers and lets a test script what
 * the system controller answers. Starting a server binds it to a port and records its local
 * endpoint in a process-wide registry. When a connection reaches a servant factory, the factory
 * looks that endpoint up and hands the servant its simulation, and calls then flow from the
 * servant back into that object. Connection threads and the test's thread meet in two places, the
 * registry and the scripted state, each under its own mutex, and neither mutex is taken while the
 * other is held.
 */
#include "peers/qv_system/qv_system.h"

#include <chrono>
#include <cstring>

#include "viz/viz_exception.h"
#include "viz/viz_thread.h"
#include "vuro/ipc/vuro_ipc_support.h"

namespace {

// ---- which simulated server a connection thread belongs to -----------------
//
// Servant factories get no context, so each server of each simulated system
// is registered by its local endpoint; a servant finds its system through
// the local endpoint of the connection thread it runs on.

struct Owner {
    Qv_System_Sim* sim;
    int app;
};

std::mutex g_registry_mutex;
std::map<uint64_t, Owner> g_registry;

uint64_t key(uint32_t address, uint16_t port) { return (uint64_t(address) << 16) | port; }

void register_server(uint32_t address, uint16_t port, Qv_System_Sim* sim, int app)
{
    std::lock_guard<std::mutex> l(g_registry_mutex);
    g_registry[key(address, port)] = Owner{sim, app};
}

void unregister_server(uint32_t address, uint16_t port)
{
    std::lock_guard<std::mutex> l(g_registry_mutex);
    g_registry.erase(key(address, port));
}

// Works only on a connection's own thread. On another thread, for a non-IPv4 local address or for
// an unregistered endpoint it returns false and leaves *owner untouched, so callers must test the
// result before reading it.
bool owner_of_current_connection(Owner* owner)
{
    auto* c = dynamic_cast<VURO_TCP_Connection*>(VIZ_Thread::current());
    if (!c)
        return false;
    const t_ip_endpoint local = c->id().local;
    if (local.addr.version != 4)
        return false;
    std::lock_guard<std::mutex> l(g_registry_mutex);
    auto it = g_registry.find(key(local.addr.ip4, local.port));
    if (it == g_registry.end())
        return false;
    *owner = it->second;
    return true;
}

// ---- servants ----------------------------------------------------------------

class Sc_Servant final : public VURO_Interface {
public:
    // The connection is counted here, when the factory builds the servant, so a connection whose
    // owner is not found does not count.
    explicit Sc_Servant(Qv_System_Sim* sim) : sim(sim) { sim->sc_connected(); }
    // The factory allocates the servant with new, so release() is its one end; nothing else may
    // delete it.
    void release() override { delete this; }
    Qv_System_Sim* sim;
};

VURO_Interface* make_sc_servant(VURO_Server_Connection*)
{
    Owner o;
    if (!owner_of_current_connection(&o))
        return nullptr;
    return new Sc_Servant(o.sim);
}

void sc_get_app_reg_list(VURO_Server_Connection* c, VURO_Interface* s)
{
    static_cast<Sc_Servant*>(s)->sim->serve_sc_member(c, 4);
}

void sc_get_app_status_list(VURO_Server_Connection* c, VURO_Interface* s)
{
    static_cast<Sc_Servant*>(s)->sim->serve_sc_member(c, 7);
}

// Members 1 .. 25 by number (there is no 17, but the slots are by number);
// only 4 and 7 are served.
const vuro_member_def kScMembers[26] = {
    {nullptr, 0, nullptr},
    {nullptr, 0, "Member1"},
    {nullptr, 0, "Member2"},
    {nullptr, 0, "Member3"},
    {&sc_get_app_reg_list, 0, "GetAppRegList"},
    {nullptr, 0, "Member5"},
    {nullptr, 0, "Member6"},
    {&sc_get_app_status_list, 0, "GetAppStatusList"},
};

class Probe_Servant final : public VURO_Interface {
public:
    Probe_Servant(Qv_System_Sim* sim, int app) : sim(sim), app(app) {}
    void release() override { delete this; }
    Qv_System_Sim* sim;
    int app;
};

VURO_Interface* make_probe_servant(VURO_Server_Connection*)
{
    Owner o;
    if (!owner_of_current_connection(&o))
        return nullptr;
    return new Probe_Servant(o.sim, o.app);
}

// The count goes up before the reply is sent, so a client that has its answer already finds the
// call in probes().
void probe_identify(VURO_Server_Connection* c, VURO_Interface* s)
{
    auto* p = static_cast<Probe_Servant*>(s);
    p->sim->probed(p->app);
    uint32_t app = uint32_t(p->app);
    c->send_reply(&app, &vuro_ipc_uint32);
}

const vuro_member_def kProbeMembers[2] = {{nullptr, 0, nullptr}, {&probe_identify, 0, "Identify"}};
const vuro_interface_def kProbeInterfaces[2] = {
    {0, nullptr, nullptr, 0, nullptr},
    {2, &make_probe_servant, kProbeMembers, QV_SIM_PROBE_HASH, "Probe"}};
const vuro_module_def kProbeModule = {VURO_MODULE_DEF_MAGIC, QV_SIM_PROBE_MODULE, 2, kProbeInterfaces,
                                      "QvSim_Probe", 0, 0};

// Encoder for raw replies: p must point to a std::vector<uint32_t>. No length is written ahead of
// the words, so the script alone decides how many words the result has, even fewer than a list
// needs.
void put_words(XDR_Stream* xdrs, void* p)
{
    for (uint32_t w : *static_cast<const std::vector<uint32_t>*>(p))
        xdrs->put_int32(w);
}

} // namespace

const vuro_module_def* qv_sim_probe_module_def()
{
    return &kProbeModule;
}

uint32_t qv_sim_identify(VURO_Client_Connection* connection)
{
    // Preset to a value that is no application type, so a result that was never filled in cannot
    // pass for type 0.
    uint32_t app = 0xFFFFFFFFu;
    // The two ones are the interface slot and the member slot of Identify in the probe tables
    // above; they must change together.
    connection->call(vuro_method_id(QV_SIM_PROBE_MODULE, 1, 1), QV_SIM_PROBE_HASH, &app, &vuro_ipc_uint32,
                     nullptr, &XDR_void, false);
    return app;
}

// ---- Qv_System_Sim -------------------------------------------------------------

Qv_System_Sim::Qv_System_Sim(uint32_t address, uint16_t sc_port) : address_(address), sc_port_(sc_port)
{
    vuro_clear(&reg_list_);
    // Each entry carries its type from the beginning, even while its endpoint is unset.
    for (int app = 0; app < AT_TOTAL; ++app)
        reg_list_.entries[app].type = t_app_type(app);
    reg_list_.entries[0].address.endpoint = t_ip_endpoint(ip(), sc_port_);
    app_states_[0] = 9;
    std::memset(sc_interfaces_, 0, sizeof sc_interfaces_);
}

Qv_System_Sim::~Qv_System_Sim()
{
    stop();
    for (auto& [app, a] : apps_)
        end_server(a.server, a.port);
}

void Qv_System_Sim::start()
{
    if (sc_server_)
        return;
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = false;
    }
    sc_interfaces_[3] = vuro_interface_def{26, &make_sc_servant, kScMembers, sc_hash_, "Application_Management"};
    // The server is given pointers to tables that live inside this object, so they must stay in
    // place and unchanged while it runs.
    sc_module_ = vuro_module_def{VURO_MODULE_DEF_MAGIC, 0, 4, sc_interfaces_, "IPC_SC", 0, 0};
    sc_modules_[0] = &sc_module_;
    sc_modules_[1] = &kProbeModule;
    sc_modules_[2] = nullptr;
    // Registered before the server exists, so that even the first connection finds its owner. This
    // is possible because the controller's port is fixed beforehand.
    register_server(address_, sc_port_, this, AT_SC);
    const t_ip_address local = ip();
    try {
        sc_server_ = std::make_unique<VURO_TCP_Server>(sc_port_, sc_modules_, &local);
        // Applications served before start() already have a server and are skipped; those left by
        // an earlier stop() have none and come back on their stored port.
        for (auto& [app, a] : apps_)
            if (!a.server)
                start_app(app, a);
    } catch (...) {
        // The controller's endpoint was registered before the bind, so a failure would leave it
        // behind; stop() removes it and ends any application already started.
        stop();
        throw;
    }
}

void Qv_System_Sim::stop()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;
    }
    // Must come before the servers are ended: their threads are joined, and one paused in a delay
    // reply would otherwise hold the join until its pause ran out.
    stopping_cv_.notify_all();
    end_server(sc_server_, sc_port_);
    for (auto& [app, a] : apps_)
        end_server(a.server, a.port);
}

void Qv_System_Sim::end_server(std::unique_ptr<VURO_TCP_Server>& server, uint16_t port)
{
    // Deleting the server joins its connection threads, which may still be
    // looking themselves up; unregister only afterwards.
    server.reset();
    unregister_server(address_, port);
}

void Qv_System_Sim::start_app(int app, App& a)
{
    const t_ip_address local = ip();
    a.server = std::make_unique<VURO_TCP_Server>(a.port, a.modules.data(), &local);
    // Port 0 lets the system choose, so the real port is read back. It is needed for the registry
    // key, and storing it makes a later start() bind the same one.
    a.port = a.server->port();
    register_server(address_, a.port, this, app);
}

uint16_t Qv_System_Sim::serve_app(int app, const std::vector<const vuro_module_def*>& modules,
                                  uint16_t port, bool register_entry)
{
    App& a = apps_[app];
    // The old server holds a pointer into a.modules, so it must be gone before the vector is
    // replaced. For a new application there is no server and this does nothing.
    end_server(a.server, a.port);
    a.modules = modules;
    a.modules.push_back(&kProbeModule);
    a.modules.push_back(nullptr);
    a.port = port;
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = false;
    }
    start_app(app, a);
    if (register_entry)
        set_entry(app, a.port);
    // A type outside the table is still served and probed under its number; it just has no state
    // slot, and set_entry ignores it too.
    if (app >= 0 && app < AT_TOTAL) {
        std::lock_guard<std::mutex> l(mutex_);
        app_states_[app] = 9;
    }
    return a.port;
}

void Qv_System_Sim::stop_app(int app)
{
    auto it = apps_.find(app);
    if (it == apps_.end())
        return;
    end_server(it->second.server, it->second.port);
    // Dropping the record is what sets this apart from stop(): the next start() no longer knows
    // the application, and app_port() returns 0.
    apps_.erase(it);
    if (app >= 0 && app < AT_TOTAL) {
        std::lock_guard<std::mutex> l(mutex_);
        app_states_[app] = 0;
    }
}

uint16_t Qv_System_Sim::app_port(int app) const
{
    auto it = apps_.find(app);
    return it == apps_.end() ? 0 : it->second.port;
}

void Qv_System_Sim::set_state(int32_t state)
{
    std::lock_guard<std::mutex> l(mutex_);
    state_ = state;
}

int32_t Qv_System_Sim::state() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return state_;
}

void Qv_System_Sim::set_entry(int app, uint16_t port, uint32_t address)
{
    if (app < 0 || app >= AT_TOTAL)
        return;
    std::lock_guard<std::mutex> l(mutex_);
    reg_list_.entries[app].address.endpoint = t_ip_endpoint(t_ip_address::v4(address ? address : address_), port);
}

void Qv_System_Sim::clear_entry(int app)
{
    if (app < 0 || app >= AT_TOTAL)
        return;
    std::lock_guard<std::mutex> l(mutex_);
    reg_list_.entries[app].address.endpoint = t_ip_endpoint();
}

uint16_t Qv_System_Sim::entry_port(int app) const
{
    if (app < 0 || app >= AT_TOTAL)
        return 0;
    std::lock_guard<std::mutex> l(mutex_);
    return reg_list_.entries[app].address.endpoint.port;
}

void Qv_System_Sim::set_sc_hash(vuro_uint32_t hash)
{
    sc_hash_ = hash;
}

// Replaces an earlier script for the same member, along with what was left of its count.
void Qv_System_Sim::script_reply(int member, const Reply_Script& script, int times)
{
    std::lock_guard<std::mutex> l(mutex_);
    scripts_[member] = Script_Entry{script, times};
}

void Qv_System_Sim::clear_scripts()
{
    std::lock_guard<std::mutex> l(mutex_);
    scripts_.clear();
}

void Qv_System_Sim::on_reg_list(Reg_List_Hook hook)
{
    std::lock_guard<std::mutex> l(mutex_);
    reg_list_hook_ = std::move(hook);
}

unsigned Qv_System_Sim::calls(int member) const
{
    std::lock_guard<std::mutex> l(mutex_);
    return member >= 0 && member < 8 ? calls_[member] : 0;
}

unsigned Qv_System_Sim::sc_connections() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return sc_connections_;
}

unsigned Qv_System_Sim::probes(int app) const
{
    std::lock_guard<std::mutex> l(mutex_);
    return app >= 0 && app < AT_TOTAL ? probes_[app] : 0;
}

void Qv_System_Sim::sc_connected()
{
    std::lock_guard<std::mutex> l(mutex_);
    ++sc_connections_;
}

void Qv_System_Sim::probed(int app)
{
    std::lock_guard<std::mutex> l(mutex_);
    if (app >= 0 && app < AT_TOTAL)
        ++probes_[app];
}

// Runs on the connection's thread. Everything the answer needs is copied under the lock, and the
// lock is released before replying, so a slow client cannot block the setters or other
// connections.
void Qv_System_Sim::serve_sc_member(VURO_Server_Connection* c, int member)
{
    Reply_Script script;
    unsigned call;
    Reg_List_Hook hook;
    IPC_SC::t_app_reg_list reg;
    IPC_SC::t_app_status_list status;
    {
        std::unique_lock<std::mutex> l(mutex_);
        // Used as an index without a check, so member must be 0 to 7; the servants pass 4 or 7.
        // Dropped and raw calls count as well.
        call = ++calls_[member];
        auto it = scripts_.find(member);
        if (it != scripts_.end()) {
            script = it->second.script;
            // With times 2, the first call leaves 1 and the second reaches 0 and erases the
            // script, whose copy still applies to that call. A count that is not positive never
            // runs down and lasts until clear_scripts() or a new script.
            if (it->second.times > 0 && --it->second.times == 0)
                scripts_.erase(it);
        }
        // The wait gives up the mutex, so other calls and setters go on meanwhile. The lists are
        // copied only afterwards, so a delayed answer shows the state at the end of the pause.
        if (script.kind == Reply::delay)
            stopping_cv_.wait_for(l, std::chrono::milliseconds(script.delay_ms), [this] { return stopping_; });
        std::memcpy(static_cast<void*>(&reg), &reg_list_, sizeof reg);
        reg.status = state_;
        vuro_clear(&status);
        status.status = state_;
        for (int app = 0; app < AT_TOTAL; ++app)
            status.states[app] = app_states_[app];
        hook = reg_list_hook_;
    }
    switch (script.kind) {
    case Reply::drop:
        // Escapes the dispatcher: the server closes the connection unanswered.
        throw VIZ_Exception("connection dropped by the simulated QV system");
    case Reply::raw:
        c->send_reply(&script.words, &put_words);
        return;
    case Reply::normal:
    case Reply::delay:
        break;
    }
    if (member == 4) {
        // Called without the lock, so a hook may use setters such as set_state without deadlock.
        // It edits this answer's copy only, and call counts from 1.
        if (hook)
            hook(call, reg);
        c->send_reply(&reg, vuro_record_traits<IPC_SC::t_app_reg_list>::proc);
    } else {
        c->send_reply(&status, vuro_record_traits<IPC_SC::t_app_status_list>::proc);
    }
}
