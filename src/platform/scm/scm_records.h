// Internal to the service control layer: the record files under the root,
// the locks, accounts, and the messages between supervisor, service and
// clients. Not for use outside src/platform/scm.
#pragma once

#include "platform/scm/scm.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scm::detail {

inline constexpr const char* kDefaultRoot = "/var/lib/sorvald/services";
inline constexpr const char* kRootEnv = "VIZ_SCM_ROOT";
inline constexpr const char* kSupervisorEnv = "VIZ_SCM_SUPERVISOR";
inline constexpr const char* kChannelFdEnv = "VIZ_SCM_FD";
inline constexpr const char* kServiceNameEnv = "VIZ_SCM_SERVICE";
inline constexpr const char* kSystemAccount = "LocalSystem";
// Start arguments travel in one datagram.
inline constexpr size_t kMaxStartArgBytes = 60 * 1024;
inline constexpr uint32_t kMaxStartArgs = 1024;

// The record as stored in <root>/<name>/config. Never holds a password.
struct ServiceConfig {
    std::string name;
    std::string display_name;
    std::string description;
    std::string binary_path;
    std::string load_order_group;
    std::vector<std::string> dependencies;
    std::string account = kSystemAccount;
    uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
    uint32_t start_type = SERVICE_DEMAND_START;
    uint32_t error_control = SERVICE_ERROR_NORMAL;
    uint32_t tag_id = 0;
    uint32_t failure_reset_s = 0;
    std::string reboot_msg;
    std::string failure_command;
    std::vector<SC_ACTION> failure_actions;
    // Time limits; the defaults are the Windows ones, records used in tests
    // shorten them.
    uint32_t start_timeout_ms = 30000;
    uint32_t control_timeout_ms = 30000;
    uint32_t shutdown_timeout_ms = 180000;
    // Extra environment of the service process.
    std::vector<std::pair<std::string, std::string>> env;
};

// <root>/<name>/status, written by the supervisor only.
struct ServiceRuntime {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    pid_t pid = 0;            // the service process
    pid_t supervisor_pid = 0; // its supervisor
    uint32_t restarts = 0;
    std::string last_exit; // "exit:0", "signal:11", "signal:6:core"
};

// The items of a list joined by sep; empty items between separators are
// kept, a trailing separator adds none.
std::vector<std::string> SplitList(const std::string& v, char sep);

// A value as the records hold it: backslash, new-line and carriage return
// escaped, so that one value is always one line.
std::string EscapeValue(const std::string& v);

// A name the service's extra environment may hold: [A-Za-z_][A-Za-z0-9_]*.
bool ValidEnvKey(const std::string& k);

std::string Root();
std::string RecordDir(const std::string& name);
bool ValidServiceName(const char* name);

std::string SerializeConfig(const ServiceConfig& c);
// Unknown keys are skipped; a file without a name line is refused.
bool ParseConfig(const std::string& text, ServiceConfig* c);
std::string SerializeRuntime(const ServiceRuntime& r);
void ParseRuntime(const std::string& text, ServiceRuntime* r);

// Reads the record's config; false with errno ENOENT when there is none.
bool LoadConfig(const std::string& name, ServiceConfig* c);
// Replaces the record's config atomically (temporary file, rename).
bool StoreConfig(const std::string& name, const ServiceConfig& c);
bool LoadRuntime(const std::string& name, ServiceRuntime* r);
bool StoreRuntime(const std::string& name, const ServiceRuntime& r);

bool ReadFile(const std::string& path, std::string* out);
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);
bool RemoveTree(const std::string& path);
// What a deleted service leaves for its administrator: the working folder
// (the service's own log files, crash dumps) and the supervisor's log.
inline constexpr const char* kKeptWork = "work";
inline constexpr const char* kKeptLog = "service.log";
// Removes a service's record; its working folder and service.log stay, and
// with them the record's folder, which a later CreateService of the name
// takes over.
bool RemoveRecord(const std::string& dir);

// Open-file-description locks: released when every descriptor of the
// opening is closed, never inherited through exec (descriptors are
// close-on-exec), and tested without being taken.
int OpenLockFile(const std::string& path);
bool TryLock(int fd);
// True when some other opening holds a lock on the file at path.
bool IsLocked(const std::string& path);
bool SupervisorAlive(const std::string& name);

// Serialises changes of records (create, change, delete, and a supervisor's
// final clean-up). Blocks briefly; held for the object's lifetime.
class ConfigLock {
public:
    ConfigLock();
    ~ConfigLock();
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;

private:
    int fd_ = -1;
};

struct Account {
    std::string user; // the Unix user name
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
};
// "LocalSystem" (or empty) is root; ".\name" is name.
std::optional<Account> ResolveAccount(const std::string& account);

// Owner of the record folder, -1 when it cannot be read.
long RecordOwner(const std::string& name);

// ---- Messages ---------------------------------------------------------------
// Supervisor <-> service: one SOCK_SEQPACKET datagram per message.
enum MessageType : uint32_t {
    kHello = 1,       // service -> supervisor, code = pid
    kStart = 2,       // supervisor -> service, code = argc, payload NUL-separated args
    kStatus = 3,      // service -> supervisor, payload SERVICE_STATUS
    kControl = 4,     // supervisor -> service, seq, code
    kControlDone = 5, // service -> supervisor, seq, result
};
struct MessageHeader {
    uint32_t type;
    uint32_t seq;
    uint32_t code;
    uint32_t result;
};

// Client <-> supervisor on <record>/control.sock (SOCK_SEQPACKET).
struct ControlRequest {
    uint32_t control;
};
struct ControlReply {
    uint32_t error;
    SERVICE_STATUS status;
};

// Start result, supervisor -> StartService on the result pipe.
struct StartResult {
    uint32_t error;
};

// Supervisor entry (vizscm __supervise <root> <name> <result-fd> [-- args]).
int RunSupervisor(int argc, char** argv);
// Command-line front end.
int RunCli(int argc, char** argv);

// poll() on one descriptor, restarted on EINTR against a monotonic deadline.
// Returns revents, 0 on time-out, -1 on error. timeout_ms < 0 waits forever.
int PollOne(int fd, short events, int timeout_ms);
int64_t NowMs();

} // namespace scm::detail
