/*
 * Holds the state that the service and its engine library exchange, and owns two resources that
 * come and go with engine runs: the TCP server and the loaded library. Values and flags live in
 * two maps behind one lock, with readers given copies, while the stop request, status handle,
 * paths, server and library have locks of their own. Setting a flag can also drive control flow,
 * since the engine's start flag fires a listener. The library has to be loaded before an entry
 * point can be looked up or the engine stopped, and modules can be registered only while a server
 * exists.
 */
#include "service/service_context.h"

#include <dlfcn.h>

#include <cstring>

#include "service/status_servants.h"
#include "service/vuro_tcp_server.h"
#include "viz/viz_exception.h"
#include "viz/viz_file.h"
#include "viz/viz_singleton.h"

namespace {

constexpr size_t kExpectedCount = 100;

// Section "engine" and key "config.filename" give "engine.config.filename", 6 + 1 + 15 = 22
// characters, which is the size reserved.
VIZ_String joined_key(const std::string& section, const std::string& key)
{
    std::string k;
    k.reserve(section.size() + 1 + key.size());
    k.append(section).append(1, '.').append(key);
    return VIZ_String(k.data(), k.size(), 0);
}

// A small ring of copies per thread: the pointer DoGetValue hands out stays
// valid while another thread replaces the value, and across a few nested
// reads on the same thread.
const char* keep_copy(const char* text, size_t length)
{
    constexpr int kSlots = 8;
    thread_local std::string ring[kSlots];
    thread_local int next = 0;
    std::string& slot = ring[next];
    // The index runs 0 to 7 and wraps, so the ninth copy on a thread overwrites the text returned
    // by the first.
    next = (next + 1) % kSlots;
    slot.assign(text, length);
    return slot.c_str();
}

} // namespace

ServiceContext* ServiceContext::instance()
{
    return VIZ_Singleton<ServiceContext>::instance();
}

ServiceContext::ServiceContext()
    : values_(kExpectedCount), flags_(kExpectedCount)
{
    // The file names are appended with no separator, so the directory text must already end in
    // one.
    const VIZ_String dir = VIZ_Get_File_Dir(VIZ_Get_Module_File_Name().c_str());
    program_path_ = VIZ_String((std::string(dir.c_str()) + kProgramFileName).c_str());
    settings_path_ = VIZ_String((std::string(dir.c_str()) + kSettingsFileName).c_str());
    engine_path_ = VIZ_String((std::string(dir.c_str()) + kEngineFileName).c_str());
    DoSetValue("engine", "config.filename", settings_path_.c_str());
}

ServiceContext::~ServiceContext()
{
    flags_.clear();
    values_.clear();
    // The server goes before the library is unloaded, because module definitions registered by the
    // engine may lie inside that library.
    delete server_;
    server_ = nullptr;
    FreeEngine();
}

bool ServiceContext::DoRegisterModule(const vuro_module_def* def)
{
    // Holding the lock through the call keeps another thread from deleting the server while the
    // module is being added.
    VIZ_Guard g(server_lock_);
    if (!server_)
        return false;
    server_->add_module_def(def);
    return true;
}

bool ServiceContext::DoGetFlag(const std::string& name)
{
    const VIZ_String k(name.data(), name.size(), 0);
    VIZ_Guard g(store_lock_);
    const bool* v = flags_.find_value(k);
    return v && *v;
}

void ServiceContext::DoSetFlag(const std::string& name, bool value)
{
    const VIZ_String k(name.data(), name.size(), 0);
    std::function<void()> started;
    {
        VIZ_Guard g(store_lock_);
        flags_.insert_or_assign(k, value);
        // Counts requests, not changes: setting the flag to true twice in a row adds two, and
        // clearing it leaves the count alone.
        if (value && name == "update")
            ++update_requests_;
        if (value && name == kEngineStartedFlag)
            started = start_listener_;
    }
    if (started)
        started();
}

uint64_t ServiceContext::UpdateRequests()
{
    VIZ_Guard g(store_lock_);
    return update_requests_;
}

void ServiceContext::DoSetValue(const std::string& section, const std::string& key,
                                const std::string& value)
{
    const VIZ_String k = joined_key(section, key);
    const VIZ_String v(value.data(), value.size(), 0);
    {
        VIZ_Guard g(store_lock_);
        values_.insert_or_assign(k, v);
    }
    // The comparison uses the joined key, so no split into section and key gets the password past
    // it.
    if (!VIZ_Debug_Output_Active() || k == kServicePasswordKey)
        return;
    const std::string joined(k.c_str(), k.length());
    const bool secret = !IsPrintableSetting(joined);
    // The mask has a fixed length, so it does not reveal how long the value is.
    std::string line = "[ServiceContext::DoSetValue] ";
    line.append(joined).append(" : '").append(secret ? "********" : value).append("'\n");
    VIZ_OS_Debug_Output(line.c_str());
}

void ServiceContext::SetStartListener(std::function<void()> listener)
{
    VIZ_Guard g(store_lock_);
    start_listener_ = std::move(listener);
}

const char* ServiceContext::DoGetValue(const std::string& section, const std::string& key)
{
    const VIZ_String k = joined_key(section, key);
    VIZ_Guard g(store_lock_);
    const VIZ_String* v = values_.find_value(k);
    if (!v)
        return "";
    // The copy is made before the guard releases the lock, so a concurrent overwrite cannot change
    // the text while it is read.
    return keep_copy(v->c_str(), v->length());
}

std::string ServiceContext::GetValue(const std::string& section, const std::string& key)
{
    const VIZ_String k = joined_key(section, key);
    VIZ_Guard g(store_lock_);
    const VIZ_String* v = values_.find_value(k);
    return v ? std::string(v->c_str(), v->length()) : std::string();
}

void ServiceContext::Stop(bool stop)
{
    VIZ_Guard g(stop_lock_);
    VIZ_OS_Debug_Print("[ServiceContext::Stop] in\n");
    // The flag starts as false, so Stop(false) on a new context also counts as a duplicate.
    if (stop == stop_) {
        VIZ_OS_Debug_Print("[ServiceContext::Stop] Duplicate request... ignored\n");
    } else {
        VIZ_OS_Debug_Print("[ServiceContext::Stop]\n");
        stop_ = stop;
    }
    VIZ_OS_Debug_Print("[ServiceContext::Stop] out\n");
}

bool ServiceContext::IsStopped()
{
    VIZ_Guard g(stop_lock_);
    return stop_;
}

void ServiceContext::SetStatusHandle(scm::SERVICE_STATUS_HANDLE handle)
{
    VIZ_Guard g(status_handle_lock_);
    status_handle_ = handle;
}

scm::SERVICE_STATUS_HANDLE ServiceContext::GetStatusHandle()
{
    VIZ_Guard g(status_handle_lock_);
    return status_handle_;
}

const char* ServiceContext::GetProgramPath()
{
    VIZ_Guard g(path_lock_);
    // The pointer outlives the lock, which works because the paths are assigned only in the
    // constructor. Changing them later would invalidate pointers already handed out.
    return program_path_.c_str();
}

const char* ServiceContext::GetSettingsPath()
{
    VIZ_Guard g(path_lock_);
    return settings_path_.c_str();
}

const char* ServiceContext::GetEnginePath()
{
    VIZ_Guard g(path_lock_);
    return engine_path_.c_str();
}

bool ServiceContext::CreateServer(uint16_t port)
{
    VIZ_Guard g(server_lock_);
    delete server_;
    // Cleared before the new server is constructed, because that can throw and the destructor
    // would otherwise delete the old server a second time.
    server_ = nullptr;
    // The list ends with a null entry. Modules registered with the previous server are not carried
    // over, so the engine must register its own again after each CreateServer.
    const vuro_module_def* modules[] = {IPC_DA_Status_module_def(), nullptr};
    server_ = new VURO_TCP_Server(port, modules,
                                  server_address_.version == 4 ? &server_address_ : nullptr);
    return true;
}

bool ServiceContext::DestroyServer()
{
    VIZ_Guard g(server_lock_);
    if (!server_)
        return false;
    delete server_;
    server_ = nullptr;
    return true;
}

void ServiceContext::SetServerAddress(const t_ip_address& address)
{
    VIZ_Guard g(server_lock_);
    server_address_ = address;
}

t_ip_address ServiceContext::GetServerAddress()
{
    VIZ_Guard g(server_lock_);
    return server_address_;
}

uint16_t ServiceContext::GetServerPort()
{
    VIZ_Guard g(server_lock_);
    return server_ ? server_->port() : 0;
}

bool ServiceContext::LoadEngine(const char* path, std::string* why)
{
    VIZ_Guard g(engine_lock_);
    // With a library already loaded this succeeds at once and ignores the path; loading a
    // different one needs FreeEngine first.
    if (engine_module_)
        return true;
    const char* file = path ? path : GetEnginePath();
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the library's symbols from resolving references in libraries loaded afterwards.
    engine_module_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!engine_module_) {
        // Reading dlerror also clears it, so the text is fetched once and used for both the debug
        // line and the caller.
        const char* error = ::dlerror();
        VIZ_OS_Debug_Print("[ServiceContext::LoadEngine] %s\n", error ? error : file);
        if (why)
            *why = error ? error : file;
    }
    return engine_module_ != nullptr;
}

bool ServiceContext::FreeEngine()
{
    VIZ_Guard g(engine_lock_);
    if (!engine_module_)
        return false;
    ::dlclose(engine_module_);
    // With the handle cleared, a second FreeEngine returns false and the next LoadEngine opens the
    // library afresh.
    engine_module_ = nullptr;
    return true;
}

void* ServiceContext::GetEngineProc(const char* name)
{
    VIZ_Guard g(engine_lock_);
    return engine_module_ ? ::dlsym(engine_module_, name) : nullptr;
}

bool ServiceContext::StopEngine()
{
    using StopProc = bool (*)(ServiceControlInterfaceEx*);
    void* p = GetEngineProc("StopEngineEx");
    if (!p)
        return false;
    // Called without the engine lock: the caller keeps the library loaded.
    reinterpret_cast<StopProc>(p)(this);
    // The engine's own result is dropped; true means only that the entry point was called.
    return true;
}
