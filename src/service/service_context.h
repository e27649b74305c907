// ServiceContext: the one object of Sorvald through which its parts and the
// engine library share state: text values by section and key, named flags,
// the service's stop request, the service status handle, the VURO server of
// the current engine run and the loaded engine library.
//
// Ownership: a VIZ_Singleton, created on first use and destroyed when
// Sorvald stops its runtime; it owns the server it created and the engine
// library it loaded.
//
// Threads: every operation may be called from any thread. Each accessor
// takes one of the context's locks for the access only and never holds two
// of them at once; the engine's entry points are never called under one of
// them. The engine lock is held across dlopen and dlclose, which run the
// library's constructors and destructors; these cannot call back into the
// context (the engine receives it only through its entry points).
// DoRegisterModule holds the server lock while the server takes its own
// lock (never the other order). Debugger-output lines are written after the
// store lock has been released.
//
// Values: the store key is section "." key, so only the joined text decides
// which value is addressed ("a.b"/"c" and "a"/"b.c" are one value). The
// service password is never written to the debugger output, whichever split
// names it, and any other value whose key names a password or an account is
// written masked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "settings/settings.h"
#include "platform/scm/scm.h"
#include "service/service_control_interface.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_hash_map.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_string.h"

class VURO_TCP_Server;

// File names of the deliverables, beside the program.
inline constexpr const char kProgramFileName[] = "Sorvald";
inline constexpr const char kEngineFileName[] = "libVelmora.so";

// The joined key of the service password.
inline constexpr const char kServicePasswordKey[] = "params.service.password";

class ServiceContext final : public ServiceControlInterfaceEx {
public:
    ServiceContext();
    ~ServiceContext();
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    static ServiceContext* instance();

    // ServiceControlInterfaceEx
    bool DoRegisterModule(const vuro_module_def* def) override;
    bool DoGetFlag(const std::string& name) override;
    void DoSetFlag(const std::string& name, bool value) override;
    void DoSetValue(const std::string& section, const std::string& key,
                    const std::string& value) override;
    const char* DoGetValue(const std::string& section, const std::string& key) override;

    // The value as a copy (for Sorvald's own parts).
    std::string GetValue(const std::string& section, const std::string& key);
    // Called on the setting thread, outside the store's lock, whenever the
    // engine sets the flag kEngineStartedFlag (its start is complete).
    // Empty: none.
    void SetStartListener(std::function<void()> listener);

    // The stop request: false until the first Stop(true), then true for
    // good. A repeated request only writes the duplicate line.
    void Stop(bool stop);
    bool IsStopped();

    void SetStatusHandle(scm::SERVICE_STATUS_HANDLE handle);
    scm::SERVICE_STATUS_HANDLE GetStatusHandle();

    // Program folder followed by the program, settings and engine names.
    const char* GetProgramPath();
    const char* GetSettingsPath();
    const char* GetEnginePath();

    // The service settings; the main routine's alone, before the engine runs.
    ViviZuruvodSettings& settings() { return settings_; }

    // Replaces the server of the previous run by a new VURO server on the
    // port, serving the status and control module. The old server is
    // deleted first, so that the new one can bind the same port (Linux lets
    // no two sockets listen on one port, reuse or not). A port that cannot
    // be bound throws the Socket_Error of the socket, and no server is left.
    bool CreateServer(uint16_t port);
    // Deletes the server (its listening and connection threads end); false
    // when there was none.
    bool DestroyServer();
    // Address that servers created from now on bind (default: every local
    // IPv4 address); tests use a 127.0.0.x address.
    void SetServerAddress(const t_ip_address& address);
    t_ip_address GetServerAddress();
    // The port the current server listens on (useful with port 0); 0
    // without a server.
    uint16_t GetServerPort();

    bool IsUpdateRequested() { return DoGetFlag("update"); }
    void ClearUpdateRequest() { DoSetFlag("update", false); }
    // How many times the engine has asked for an update: the monitoring
    // thread may take a request and clear it (a download that failed)
    // before the main routine sees the flag after the run that asked.
    uint64_t UpdateRequests();

    // The engine library: loaded from the engine path (or the given path),
    // unloaded by FreeEngine. GetEngineProc gives an exported entry point,
    // null when not exported or not loaded; the address is valid only
    // until FreeEngine, so entry points that another thread may call while
    // the main routine unloads the library go through StopEngine. A load that
    // fails gives the loader's reason in `why` (optional).
    bool LoadEngine(const char* path = nullptr, std::string* why = nullptr);
    bool FreeEngine();
    void* GetEngineProc(const char* name);
    // Calls the engine's StopEngineEx with this context when a library is
    // loaded and exports it, without holding a lock; the caller keeps the
    // library loaded until it returns (EngineRunner does). False when
    // nothing was called.
    bool StopEngine();

private:
    VIZ_String program_path_;
    VIZ_String settings_path_;
    VIZ_String engine_path_;
    bool stop_ = false;
    ViviZuruvodSettings settings_;

    VIZ_Critical_Section path_lock_;
    VIZ_Critical_Section status_handle_lock_;
    VIZ_Critical_Section store_lock_;
    std::function<void()> start_listener_; // under store_lock_
    VIZ_Critical_Section server_lock_;
    VIZ_Critical_Section stop_lock_;
    // Held across the unload and across StopEngineEx calls.
    VIZ_Critical_Section engine_lock_;

    scm::SERVICE_STATUS_HANDLE status_handle_ = nullptr;
    VURO_TCP_Server* server_ = nullptr;
    t_ip_address server_address_;
    void* engine_module_ = nullptr;

    VIZ_Hash_Map<VIZ_String, VIZ_String> values_;
    VIZ_Hash_Map<VIZ_String, bool> flags_;
    uint64_t update_requests_ = 0;
};
