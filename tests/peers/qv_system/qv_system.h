// A simulated QV system for tests: a system controller on one loopback
// address (127.0.0.N, port 7100 unless told otherwise) served by our own
// VURO server, with a scriptable state and registration list, applications
// served on further ports of the same address, and faults on the system
// controller's answers.
//
// The system controller serves IPC_SC::Application_Management members 4
// (GetAppRegList) and 7 (GetAppStatusList); any other member gets
// INVALID_MEMBER. Every server of the system (controller and applications)
// also serves the probe module (qv_sim_identify), which answers the
// application type that the server stands for, so a test can tell where a
// connection really went.
//
// Registration list: every entry starts unset (no address, port 0) except
// the system controller's own (its address, its port); serve_app and
// set_entry fill entries. The state (9 when ready) is the status word of
// both lists.
//
// Faults, per member (4 or 7), for the next `times` calls (-1: every call):
// drop (the connection is closed without an answer), raw (the answer's
// result is the given words, e.g. a list cut short), delay (the normal
// answer after a pause). A hook may edit each outgoing registration list.
// A wrong interface hash is set with set_sc_hash before start. Faults under
// the RPC layer (odd fragment sizes, cuts, absurd record marks) come from
// Fault_Relay (fault_relay.h).
//
// Threads: configure and start/stop from one thread; the scripted state may
// be changed while clients call (one lock guards it). stop() ends every
// server and joins their threads; the scripted state and the ports of the
// applications survive, so start() brings the same system back, as a
// restarted QV system would come back.
//
// Needs the runtime (LibCGlobalInit) for its servers' threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "service/vuro_tcp_server.h"
#include "viz/viz_ip_endpoint.h"
#include "vuro/ipc/ipc_app_types.h"
#include "vuro/ipc/ipc_sc.h"
#include "vuro/vuro_client.h"

// The probe module every server of the simulated system serves.
constexpr int QV_SIM_PROBE_MODULE = 250;
constexpr vuro_uint32_t QV_SIM_PROBE_HASH = 0x51A0B0E1u;
const vuro_module_def* qv_sim_probe_module_def();
// Calls the probe: the application type of the server at the other end.
// Throws the VURO errors of the call.
uint32_t qv_sim_identify(VURO_Client_Connection* connection);

// The interface hash the system controller serves by default.
constexpr vuro_uint32_t QV_SC_APPLICATION_MANAGEMENT_HASH = 0x6DBF32F8u;

class Qv_System_Sim {
public:
    enum class Reply { normal,
                       drop,
                       raw,
                       delay };
    struct Reply_Script {
        Reply kind = Reply::normal;
        std::vector<uint32_t> words; // raw: the result's words
        int delay_ms = 0;            // delay
    };
    using Reg_List_Hook = std::function<void(unsigned call, IPC_SC::t_app_reg_list& list)>;

    // address: IPv4, host byte order (127.0.0.N). Nothing is served yet.
    explicit Qv_System_Sim(uint32_t address, uint16_t sc_port = 7100);
    ~Qv_System_Sim();
    Qv_System_Sim(const Qv_System_Sim&) = delete;
    Qv_System_Sim& operator=(const Qv_System_Sim&) = delete;

    // Serves the system controller and every application added so far.
    // Throws Socket_Error when a port cannot be bound.
    void start();
    // Ends every server of the system; clients see their connections close.
    void stop();
    bool running() const { return sc_server_ != nullptr; }

    uint32_t address() const { return address_; }
    t_ip_address ip() const { return t_ip_address::v4(address_); }
    uint16_t sc_port() const { return sc_port_; }

    // ---- scripted state (any thread) ----
    void set_state(int32_t state);
    int32_t state() const;
    // The entry of a type: the port, at the system's own address (address 0)
    // or at another address.
    void set_entry(int app, uint16_t port, uint32_t address = 0);
    // The entry unset: no address, port 0.
    void clear_entry(int app);
    // The port the entry of a type names (0: unset).
    uint16_t entry_port(int app) const;
    // Takes effect at the next start().
    void set_sc_hash(vuro_uint32_t hash);

    // ---- applications (the configuring thread) ----
    // Serves an application on the system's address: on the port (0: a free
    // one, kept across stop/start) with the given modules and the probe
    // module; its entry is set to that port unless register_entry is false.
    // Returns the port.
    uint16_t serve_app(int app, const std::vector<const vuro_module_def*>& modules = {},
                       uint16_t port = 0, bool register_entry = true);
    // Ends the application's server for good (its entry stays).
    void stop_app(int app);
    uint16_t app_port(int app) const;

    // ---- faults (any thread) ----
    void script_reply(int member, const Reply_Script& script, int times = -1);
    void clear_scripts();
    void on_reg_list(Reg_List_Hook hook);

    // ---- what the system saw (any thread) ----
    // Calls of a member (4 or 7) so far.
    unsigned calls(int member) const;
    // Connections that called the system controller.
    unsigned sc_connections() const;
    // Probe calls answered per application type.
    unsigned probes(int app) const;

    // For the servants (connection threads).
    void serve_sc_member(VURO_Server_Connection* connection, int member);
    void sc_connected();
    void probed(int app);

private:
    struct App {
        std::vector<const vuro_module_def*> modules; // null-terminated, probe included
        uint16_t port = 0;
        std::unique_ptr<VURO_TCP_Server> server;
    };
    struct Script_Entry {
        Reply_Script script;
        int times = -1;
    };

    void start_app(int app, App& a);
    void end_server(std::unique_ptr<VURO_TCP_Server>& server, uint16_t port);

    const uint32_t address_;
    const uint16_t sc_port_;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    int32_t state_ = 9;
    IPC_SC::t_app_reg_list reg_list_;
    std::map<int, Script_Entry> scripts_;
    Reg_List_Hook reg_list_hook_;
    unsigned calls_[8] = {};
    unsigned sc_connections_ = 0;
    unsigned probes_[AT_TOTAL] = {};
    // The per-application states of the status list: 9 while served.
    int32_t app_states_[AT_TOTAL] = {};

    vuro_uint32_t sc_hash_ = QV_SC_APPLICATION_MANAGEMENT_HASH;
    vuro_interface_def sc_interfaces_[4];
    vuro_module_def sc_module_;
    const vuro_module_def* sc_modules_[3] = {};
    std::unique_ptr<VURO_TCP_Server> sc_server_;
    std::map<int, App> apps_;
};
