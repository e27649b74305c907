// Service control manager of our own: Win32-shaped calls over service
// records kept as files under one root directory.
//
// Root directory: $VIZ_SCM_ROOT, else /var/lib/sorvald/services. Each record
// is the folder <root>/<name>/ (config, status, the supervisor's lock and
// control socket, the service's working folder "work" and its output file
// "service.log"). StartService launches a per-service supervisor process
// (the "vizscm" program) that runs the service under its account, passes
// controls to the service's dispatcher and its status reports back, turns
// SIGTERM into the shutdown control and restarts a service that died
// without reporting stopped when its failure actions ask for it.
//
// Numbers (states, controls, access masks, error codes) are the Win32 ones.
// Every call that fails returns false or a null handle and sets the calling
// thread's last error (scm::GetLastError); a call that succeeds leaves it
// unchanged unless noted. Handles are owned by the caller and released with
// CloseServiceHandle; a handle may be used by several threads, but closed
// by one of them only once nothing else uses it. A log-on password is
// accepted by the calls that take one and is never stored or passed on.
//
// Who may do what: anybody may open the manager for connect/enumerate and
// a service for query; creating, locking the database, changing, starting,
// controlling and deleting need the root user or the record's owner (the
// owner of its folder), else error 5. The supervisor checks the peer of
// every control request again, so the rule does not rest on this library.
#pragma once

#include <cstdint>
#include <string>

namespace scm {

// ---- Last error -----------------------------------------------------------
uint32_t GetLastError();
void SetLastError(uint32_t code);
// The system's text for one of the error numbers below ("The service has
// not been started."), or nullptr for a number this layer has no text for.
const char* ErrorText(uint32_t code);

// ---- Error numbers --------------------------------------------------------
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_INVALID_LEVEL = 124;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_SERVICE_LOGON_FAILED = 1069;
inline constexpr uint32_t ERROR_INVALID_SERVICE_LOCK = 1071;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;

// ---- Service types, start types, error control ----------------------------
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;
inline constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFFu;

// ---- States ---------------------------------------------------------------
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// ---- Controls and the controls a service accepts --------------------------
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr uint32_t SERVICE_CONTROL_PRESHUTDOWN = 15;
// 128..255 are the service's own controls.

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;
inline constexpr uint32_t SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// ---- Access masks -----------------------------------------------------------
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
inline constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t DELETE = 0x10000;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// ---- ChangeServiceConfig2 / QueryServiceConfig2 levels ----------------------
inline constexpr uint32_t SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr uint32_t SERVICE_CONFIG_FAILURE_ACTIONS = 2;

enum SC_ACTION_TYPE : uint32_t {
    SC_ACTION_NONE = 0,
    SC_ACTION_RESTART = 1,
    SC_ACTION_REBOOT = 2,      // stored, carried out as none
    SC_ACTION_RUN_COMMAND = 3, // stored, carried out as none
};

struct SC_ACTION {
    SC_ACTION_TYPE Type;
    uint32_t Delay; // milliseconds
};

struct SERVICE_FAILURE_ACTIONS {
    uint32_t dwResetPeriod; // seconds without failure after which the count restarts
    char* lpRebootMsg;      // accepted, not used
    char* lpCommand;        // accepted, not used
    uint32_t cActions;
    SC_ACTION* lpsaActions;
};

struct SERVICE_DESCRIPTION {
    char* lpDescription;
};

struct SERVICE_STATUS {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
};

struct SERVICE_STATUS_PROCESS {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
    uint32_t dwProcessId;    // the service process, 0 when none runs
    uint32_t dwServiceFlags; // 0
};

// Strings point into the caller's buffer, after the structure.
struct QUERY_SERVICE_CONFIG {
    uint32_t dwServiceType;
    uint32_t dwStartType;
    uint32_t dwErrorControl;
    char* lpBinaryPathName;
    char* lpLoadOrderGroup;
    uint32_t dwTagId;
    char* lpDependencies;     // empty list: "\0\0"
    char* lpServiceStartName; // the account, "LocalSystem" for the system account
    char* lpDisplayName;
};

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SC_LOCK__;
using SC_LOCK = SC_LOCK__*;

// ---- Manager side -----------------------------------------------------------
// machine: null, "" or "localhost"; database: null or "ServicesActive" (1065).
// Create or lock access needs write access to the root directory (5); the
// root is made when missing and the caller may make it.
SC_HANDLE OpenSCManager(const char* machine, const char* database, uint32_t access);

// Only SERVICE_WIN32_OWN_PROCESS with start type auto, demand or disabled
// (87 otherwise). A name is 1..256 characters, no "/", "\", control
// character, and no leading "." (123). account: null or "LocalSystem" for the
// system account (root), else a local user name, optionally as ".\name"
// (1057 when unknown). Existing name: 1073. password is ignored.
SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* display_name,
                        uint32_t access, uint32_t service_type, uint32_t start_type,
                        uint32_t error_control, const char* binary_path,
                        const char* load_order_group, uint32_t* tag_id,
                        const char* dependencies, const char* account, const char* password);

// Missing: 1060; marked for deletion: 1072.
SC_HANDLE OpenService(SC_HANDLE manager, const char* name, uint32_t access);
bool CloseServiceHandle(SC_HANDLE handle);

// A running service is marked for deletion (OpenService then fails with 1072)
// and its record disappears when it stops; a stopped one goes at once.
bool DeleteService(SC_HANDLE service);

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
bool QueryServiceStatusEx(SC_HANDLE service, SERVICE_STATUS_PROCESS* status);

// Not running: 1062. Start or stop pending: 1061 (interrogate excepted).
// Not among the accepted controls: 1052. The handler did not return within
// the record's control time-out (30 s): 1053. status receives the service's
// latest status also when the control fails, once the service was reached.
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);

// Returns once the service process has connected its dispatcher (as on
// Windows, not once it reports running). argv are the start arguments; the
// service main receives the service name followed by them. Running: 1056;
// database locked: 1055; disabled: 1058; marked for deletion: 1072; program
// missing: 2; not executable: 5 or 193; account not usable: 1069; exited
// before connecting: 1067; no connection in the start time-out: 1053.
bool StartService(SC_HANDLE service, uint32_t argc, const char* const* argv);

// SERVICE_NO_CHANGE / null leave a field as it is. password is ignored.
bool ChangeServiceConfig(SC_HANDLE service, uint32_t service_type, uint32_t start_type,
                         uint32_t error_control, const char* binary_path,
                         const char* load_order_group, uint32_t* tag_id,
                         const char* dependencies, const char* account, const char* password,
                         const char* display_name);
// level SERVICE_CONFIG_DESCRIPTION (info: SERVICE_DESCRIPTION*, null text
// keeps, "" clears) or SERVICE_CONFIG_FAILURE_ACTIONS (SERVICE_FAILURE_ACTIONS*).
bool ChangeServiceConfig2(SC_HANDLE service, uint32_t level, const void* info);

// Fills the structure and its strings into buffer; too small: 122 with
// *bytes_needed set.
bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* buffer, uint32_t buffer_size,
                        uint32_t* bytes_needed);
bool QueryServiceConfig2(SC_HANDLE service, uint32_t level, void* buffer, uint32_t buffer_size,
                         uint32_t* bytes_needed);

// Our own: one variable of the extra environment the service process starts
// with (what `vizscm config NAME env.VAR=VALUE` sets). Query: false with 2
// when the record sets none. Change: a null or empty value removes it; 87
// for a name that is not a variable name.
bool QueryServiceEnvironment(SC_HANDLE service, const char* name, std::string* value);
bool ChangeServiceEnvironment(SC_HANDLE service, const char* name, const char* value);

// Held by one holder at a time (1055 otherwise); StartService fails with
// 1055 while anybody holds it. Ends with UnlockServiceDatabase or the
// holder's process.
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
bool UnlockServiceDatabase(SC_LOCK lock);

// ---- Service side -----------------------------------------------------------
using LPSERVICE_MAIN_FUNCTION = void (*)(uint32_t argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);
using LPHANDLER_FUNCTION_EX = uint32_t (*)(uint32_t control, uint32_t event_type,
                                           void* event_data, void* context);

struct SERVICE_TABLE_ENTRY {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Connects to the supervisor that started this process, runs the first
// table entry's service main on a thread of its own with the start
// arguments, and runs every control's handler on the calling thread (the
// dispatcher thread). SIGTERM and SIGINT are blocked on the calling thread
// and become the shutdown control; threads made before this call should
// block them too. Returns true once the service reported stopped and its
// main returned. A process not started by the supervisor fails at once with
// 1063; a second call in one process fails with 1056.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// Only while the dispatcher runs (1063 otherwise). The handler runs on the
// dispatcher thread.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context);

// Any thread. Bad handle or a lost supervisor: 6; state outside 1..7: 13.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

} // namespace scm
