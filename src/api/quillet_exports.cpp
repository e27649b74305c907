// The exported entry points of libQuillet.so. Each one catches everything:
// an exception reaching a C caller would end the configuration program.
#include "api/quillet.h"

#include <string>
#include <string_view>

#include "api/api_context.h"
#include "api/service_control.h"
#include "api/service_query.h"
#include "engine/control/settings/settings_debug.h"
#include "viz/lib_c_global.h"
#include "viz/viz_exception.h"
#include "viz/viz_object_manager.h"
#include "viz/viz_singleton.h"

namespace {

ApiContext& Context() { return *VIZ_Singleton<ApiContext>::instance(); }

// GetValue's result: one text for all calls, overwritten by each.
std::string& ResultText()
{
    static std::string text;
    return text;
}

// Keys whose values never reach the debugger output: passwords and the
// account word of the CDR databases.
bool IsSecretKey(std::string_view key)
{
    return key.ends_with("password") || key.ends_with("cdr_db_account");
}

// "<tag>key:value", without a line end; a secret value is left out.
void TraceValue(const char* tag, const std::string& key, const std::string& value)
{
    std::string line = tag + key + ":";
    if (!IsSecretKey(key))
        line += value;
    VIZ_OS_Debug_Output(line.c_str());
}

} // namespace

extern "C" {

bool InitApi(void)
{
    try {
        // A second start would only nest the runtime; refused instead.
        if (VIZ_Object_Manager::active())
            return false;
        LibCGlobalInit();
        SetSettingsDebugOutput(&VIZ_OS_Debug_Output);
        return true;
    } catch (...) {
        return false;
    }
}

bool DoneApi(void)
{
    try {
        if (VIZ_Object_Manager::active())
            LibCGlobalDone();
    } catch (...) {
    }
    return true;
}

bool LoadParams(void)
{
    try {
        Context().LoadParams();
    } catch (...) {
    }
    return true;
}

// A save that did not reach the disk answers false: a configuration program
// must not tell its user that settings were kept when they were not.
bool SaveParams(void)
{
    try {
        return Context().SaveParams();
    } catch (...) {
        return false;
    }
}

const char* GetValue(const char* key, const char* domain)
{
    try {
        std::string& result = ResultText();
        result.clear();
        if (!key || !domain)
            return result.c_str();
        const std::string_view which = domain;
        if (which == "flags") {
            result = Context().flag(key) ? "true" : "false";
            return result.c_str();
        }
        if (which == "status") {
            // Only this domain reaches the running service, and unlogged.
            const auto value = QueryServiceValue(Context().settings().service_port, domain, key);
            if (!value)
                return nullptr;
            result = *value;
            return result.c_str();
        }
        if (which != "params")
            return nullptr;
        // The service password is only ever set here, never given out.
        const bool found = std::string_view(key) != "service_password" && Context().GetParam(key, result);
        TraceValue("[ApiGetValue] ", key, result);
        return found ? result.c_str() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool SetValue(const char* key, const char* value, const char* domain)
{
    try {
        if (!key || !domain || std::string_view(domain) != "params")
            return false;
        const std::string text = value ? value : "";
        TraceValue("[ApiSetValue] ", key, text);
        return Context().SetParam(key, text);
    } catch (...) {
        return false;
    }
}

bool AddArchive(const char* qv_url)
{
    try {
        if (qv_url)
            Context().AddArchive(qv_url);
    } catch (...) {
    }
    return true;
}

bool DelArchive(const char* qv_url)
{
    try {
        if (qv_url)
            Context().DelArchive(qv_url);
    } catch (...) {
    }
    return true;
}

bool AddCdr(const char* qv_cdr_url)
{
    try {
        if (qv_cdr_url)
            Context().AddCdr(qv_cdr_url);
    } catch (...) {
    }
    return true;
}

bool DelCdr(const char* qv_cdr_url)
{
    try {
        if (qv_cdr_url)
            Context().DelCdr(qv_cdr_url);
    } catch (...) {
    }
    return true;
}

bool IsServiceInstalled(void)
{
    try {
        return CmdIsServiceInstalled();
    } catch (...) {
        return false;
    }
}

bool IsServiceStopped(void)
{
    try {
        return CmdQueryServiceStatus();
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

const char* GetServiceLogOn(void)
{
    try {
        // One text for all calls, apart from GetValue's.
        static std::string account;
        const auto name = CmdGetServiceLogOn();
        if (!name)
            return nullptr;
        account = *name;
        return account.c_str();
    } catch (...) {
        return nullptr;
    }
}

bool SetServiceLogOn(const char* account, const char* password)
{
    try {
        return CmdSetServiceLogOn(account, password);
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
        const bool own_session = InitApi();
        if (own_session)
            Context().LoadParams();
        DBSelfTest(Context().settings().service_port);
        if (own_session)
            DoneApi();
    } catch (...) {
    }
    return true;
}

} // extern "C"
