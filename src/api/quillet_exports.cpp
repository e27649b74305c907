// The exported entry points of libQuillet.so. Each one catches everything:
// an exception reaching a C caller would end the configuration program.
//
// One library lock serialises the calls that use the runtime and the
// settings (start and stop of the runtime, settings, entry lists), so that
// a caller that breaks the one-thread rule gets serialised calls instead of
// a damaged heap. The status query's network wait, the service commands and
// the log-on account run outside it. Those calls refuse (false, NULL) while
// no session runs: a settings copy made outside InitApi..DoneApi would
// outlive every later session.
#include "api/quillet.h"

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/api_context.h"
#include "api/service_control.h"
#include "api/service_query.h"
#include "settings/settings.h"
#include "settings/settings_debug.h"
#include "viz/lib_c_global.h"
#include "viz/viz_exception.h"
#include "viz/viz_object_manager.h"
#include "viz/viz_singleton.h"

namespace {

// A command thread or a late caller may still hold it while the process
// ends; a lock without a destructor cannot be destroyed under it.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex g_library_lock;

using Hold = std::lock_guard<std::mutex>;

// Only under the library lock, inside a session.
ApiContext& Context() { return *VIZ_Singleton<ApiContext>::instance(); }

bool InSession() { return VIZ_Object_Manager::active(); }

// GetValue's result: one text for all calls, overwritten by each.
std::string& ResultText()
{
    static std::string text;
    return text;
}

// Why the last refused or failed call answered false or NULL (domain
// "error" of GetValue); under the library lock.
std::string& Reason()
{
    static std::string text;
    return text;
}

// Notes why and answers false. Every false or NULL of the library notes
// its own reason, so that the reason read afterwards is never an older
// call's.
bool Refuse(std::string why)
{
    Reason() = std::move(why);
    return false;
}

// For a call that failed outside the library lock (an exception).
bool RefuseUnlocked(std::string why)
{
    try {
        const Hold hold(g_library_lock);
        return Refuse(std::move(why));
    } catch (...) {
        return false;
    }
}

constexpr const char kInternalFailure[] = "an internal failure (out of memory?)";

constexpr const char kNoSession[] = "no session: InitApi comes first";

// "<tag>key:value", without a line end; the value only when it may be
// printed.
void TraceValue(const char* tag, const std::string& key, const std::string& value)
{
    std::string line = tag + key + ":";
    if (IsPrintableSetting(key))
        line += value;
    VIZ_OS_Debug_Output(line.c_str());
}

bool StartRuntime()
{
    // A second start would only nest the runtime; refused instead.
    if (InSession())
        return Refuse("a session is open already: DoneApi ends it first");
    LibCGlobalInit();
    SetSettingsDebugOutput(&VIZ_OS_Debug_Output);
    return true;
}

void StopRuntime()
{
    if (InSession())
        LibCGlobalDone();
}

// A list export: the change under the lock, inside a session only; the
// change answers false with why.
template <class Change>
bool EditList(const char* qv_url, Change change)
{
    try {
        const Hold hold(g_library_lock);
        if (!InSession())
            return Refuse(kNoSession);
        std::string why;
        if (qv_url && !change(Context(), std::string(qv_url), why))
            return Refuse(why);
        return true;
    } catch (...) {
        return RefuseUnlocked(kInternalFailure);
    }
}

} // namespace

extern "C" {

bool InitApi(void)
{
    try {
        const Hold hold(g_library_lock);
        return StartRuntime();
    } catch (...) {
        return RefuseUnlocked(kInternalFailure);
    }
}

bool DoneApi(void)
{
    try {
        const Hold hold(g_library_lock);
        StopRuntime();
    } catch (...) {
    }
    return true;
}

bool LoadParams(void)
{
    try {
        const Hold hold(g_library_lock);
        if (!InSession())
            return Refuse(kNoSession);
        std::string why;
        return Context().LoadParams(why) || Refuse(why);
    } catch (...) {
        return RefuseUnlocked(kInternalFailure);
    }
}

// A save that did not reach the disk answers false: a configuration program
// must not tell its user that settings were kept when they were not.
bool SaveParams(void)
{
    try {
        const Hold hold(g_library_lock);
        if (!InSession())
            return Refuse(kNoSession);
        std::string why;
        return Context().SaveParams(why) || Refuse(why);
    } catch (...) {
        return RefuseUnlocked(kInternalFailure);
    }
}

const char* GetValue(const char* key, const char* domain)
{
    try {
        std::unique_lock<std::mutex> hold(g_library_lock);
        std::string& result = ResultText();
        if (domain && std::string_view(domain) == "error") {
            if (Reason().empty())
                return nullptr;
            result = Reason();
            return result.c_str();
        }
        if (!InSession()) {
            Refuse(kNoSession);
            return nullptr;
        }
        result.clear();
        if (!key || !domain)
            return result.c_str();
        const std::string_view which = domain;
        if (which == "flags") {
            result = Context().flag(key) ? "true" : "false";
            return result.c_str();
        }
        if (which == "status") {
            // Only this domain reaches the running service, and unlogged;
            // other calls go on while it waits for the answer.
            const std::string port = Context().settings().service_port;
            hold.unlock();
            const auto value = QueryServiceValue(port, domain, key);
            hold.lock();
            if (!value) {
                Refuse("the service did not answer on port " + std::to_string(ServicePortOf(port)) +
                       " (is it running?) or has no status value " + key);
                return nullptr;
            }
            result = *value;
            return result.c_str();
        }
        if (which != "params") {
            Refuse("no domain is named " + std::string(which) + " (params, flags, status, error)");
            return nullptr;
        }
        // The service password is only ever set here, never given out.
        const bool found = std::string_view(key) != "service_password" && Context().GetParam(key, result);
        TraceValue("[ApiGetValue] ", key, result);
        if (!found)
            Refuse(std::string_view(key) == "service_password" ? "service_password is never given out"
                                                               : "no key is named " + std::string(key));
        return found ? result.c_str() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool SetValue(const char* key, const char* value, const char* domain)
{
    try {
        const Hold hold(g_library_lock);
        if (!InSession())
            return Refuse(kNoSession);
        if (!key || !domain)
            return Refuse("a key and a domain are needed");
        if (std::string_view(domain) != "params")
            return Refuse("only the domain params is set, not " + std::string(domain));
        const std::string text = value ? value : "";
        TraceValue("[ApiSetValue] ", key, text);
        std::string why;
        return Context().SetParam(key, text, why) || Refuse(why);
    } catch (...) {
        return RefuseUnlocked(kInternalFailure);
    }
}

bool AddArchive(const char* qv_url)
{
    return EditList(qv_url,
                    [](ApiContext& context, const std::string& url, std::string& why) { return context.AddArchive(url, why); });
}

bool DelArchive(const char* qv_url)
{
    return EditList(qv_url, [](ApiContext& context, const std::string& url, std::string&) {
        context.DelArchive(url);
        return true;
    });
}

bool AddCdr(const char* qv_cdr_url)
{
    return EditList(qv_cdr_url,
                    [](ApiContext& context, const std::string& url, std::string& why) { return context.AddCdr(url, why); });
}

bool DelCdr(const char* qv_cdr_url)
{
    return EditList(qv_cdr_url, [](ApiContext& context, const std::string& url, std::string&) {
        context.DelCdr(url);
        return true;
    });
}

bool IsServiceInstalled(void)
{
    try {
        return CmdIsServiceInstalled();
    } catch (...) {
        return false;
    }
}

// False also when the state cannot be read; the reason then says why (a
// service that is not installed, for one), so that false alone means
// "not stopped".
bool IsServiceStopped(void)
{
    try {
        {
            const Hold hold(g_library_lock);
            Reason().clear();
        }
        std::string why;
        if (CmdQueryServiceStatus(&why))
            return true;
        if (!why.empty()) {
            const Hold hold(g_library_lock);
            Refuse(why);
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool StartServiceAsync(void)
{
    try {
        RunCommandAsync(ServiceCommand::Start);
    } catch (...) {
    }
    return true;
}

bool StopServiceAsync(void)
{
    try {
        RunCommandAsync(ServiceCommand::Stop);
    } catch (...) {
    }
    return true;
}

bool RestartServiceAsync(void)
{
    try {
        RunCommandAsync(ServiceCommand::Restart);
    } catch (...) {
    }
    return true;
}

bool WaitServiceCommands(unsigned int timeout_ms)
{
    try {
        std::string why;
        if (WaitForCommands(timeout_ms, &why))
            return true;
        const Hold hold(g_library_lock);
        return Refuse(why);
    } catch (...) {
        return false;
    }
}

const char* GetServiceLogOn(void)
{
    try {
        // One text for all calls, apart from GetValue's.
        static std::string account;
        const auto name = CmdGetServiceLogOn();
        if (!name) {
            RefuseUnlocked(std::string("the account of the service ") + kQuilletServiceName +
                           " cannot be read (is it installed?)");
            return nullptr;
        }
        account = *name;
        return account.c_str();
    } catch (...) {
        return nullptr;
    }
}

bool SetServiceLogOn(const char* account, const char* password)
{
    try {
        std::string why;
        if (CmdSetServiceLogOn(account, password, &why))
            return true;
        const Hold hold(g_library_lock);
        return Refuse(why);
    } catch (...) {
        return false;
    }
}

// A whole session of its own: start, settings, the database self test,
// stop. Inside a caller's session it runs the self test alone, so that the
// caller's runtime and unsaved settings survive it.
bool DebugApi(void)
{
    try {
        std::unique_lock<std::mutex> hold(g_library_lock);
        const bool own_session = StartRuntime();
        std::string why;
        if (own_session)
            Context().LoadParams(why);
        const std::string port = Context().settings().service_port;
        hold.unlock();
        DBSelfTest(port);
        hold.lock();
        if (own_session)
            StopRuntime();
    } catch (...) {
    }
    return true;
}

} // extern "C"
