// The vizscm command line: administration of service records through the
// same calls the programs use. Prints results on standard output, failures
// as "vizscm: <what> failed: error <n>: <text>" on standard error, and
// exits with 1 on failure, 2 on a usage error.
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace scm::detail {

namespace {

// The usage on standard error with exit code 2, or (help) on standard
// output with the environment and exit code 0.
int Usage(bool help = false)
{
    std::fputs(
        "usage: vizscm list | boot | --help\n"
        "       vizscm create NAME BINARY-PATH [key=value...]\n"
        "       vizscm show NAME | query NAME | delete NAME\n"
        "       vizscm start NAME [args...] | stop NAME | control NAME CODE\n"
        "       vizscm config NAME key=value...\n"
        "keys: display, description, start=auto|demand|disabled, account, password (ignored),\n"
        "      binary_path, failure=restart:MS[,none:0...], reset=SECONDS,\n"
        "      env.NAME=VALUE (empty value removes), start_timeout_ms, control_timeout_ms, shutdown_timeout_ms\n",
        help ? stdout : stderr);
    if (!help)
        return 2;
    std::fputs("boot starts every service whose start is auto (run it from the machine's init system).\n"
               "environment:\n"
               "  VIZ_SCM_ROOT                 service records (default /var/lib/sorvald/services)\n"
               "  VIZ_SCM_SUPERVISOR           the supervisor program (default: this program)\n"
               "  VIZ_SCM_RESTART_BACKOFF_MS   first pause before restarting a crashed service\n"
               "exit codes: 0 done, 1 failed, 2 bad usage\n",
               stdout);
    return 0;
}

// Takes the number from the calling thread's last error, so call it straight after the call that
// failed, before another scm call on this thread can replace it. Returns 1, which callers pass on
// as the exit code.
int Failed(const char* what)
{
    uint32_t e = GetLastError();
    const char* text = ErrorText(e);
    std::fprintf(stderr, "vizscm: %s failed: error %u: %s\n", what, e, text ? text : "unknown error");
    return 1;
}

// A value the record would not hold as written: refused with the key and
// what it takes, exit 2.
int Refused(const std::string& key, const char* takes)
{
    std::fprintf(stderr, "vizscm: %s takes %s; nothing changed\n", key.c_str(), takes);
    return 2;
}

// A decimal number from low to high, nothing else.
bool ParseNumber(const std::string& text, uint32_t low, uint32_t high, uint32_t* out)
{
    // Ten digits are enough for 4294967295, and the largest ten-digit number, 9999999999, fits an
    // unsigned long long. So strtoull cannot overflow here, and the range test below sees the true
    // value. Signs, spaces and an empty text are refused; leading zeros count as digits, so
    // "0000000005" is 5 but one more zero is refused.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (n < low || n > high)
        return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

// An environment variable's name: letters, digits and '_', not a digit
// first.
bool ValidVariableName(const std::string& name)
{
    // The empty test must come first because name[0] is read next. The casts to unsigned char keep
    // bytes above 127 from reaching isdigit and isalnum as negative numbers, which is undefined
    // behaviour.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The table is indexed by the SERVICE_* state number, so its order must follow those constants: 1
// is STOPPED, 4 is RUNNING, 7 is PAUSED. Slot 0 is no state, and it is what a zeroed status shows.
const char* StateName(uint32_t s)
{
    static const char* names[] = {"UNKNOWN", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                  "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return s < 8 ? names[s] : "UNKNOWN";
}

// Matches the three words exactly, case included. *out is left unset when it returns false, so a
// caller may read it only after true.
bool ParseStart(const std::string& v, uint32_t* out)
{
    if (v == "auto")
        *out = SERVICE_AUTO_START;
    else if (v == "demand")
        *out = SERVICE_DEMAND_START;
    else if (v == "disabled")
        *out = SERVICE_DISABLED;
    else
        return false;
    return true;
}

// Reads a comma-separated list of TYPE or TYPE:MS. "restart:5000,none:0" gives two entries, a
// restart after 5000 ms and then a none with delay 0. *out is emptied first and may hold the
// leading entries when false is returned, so the caller must drop it then.
bool ParseActions(const std::string& v, std::vector<SC_ACTION>* out)
{
    out->clear();
    for (const std::string& item : SplitList(v, ',')) {
        size_t colon = item.find(':');
        // Without a colon, colon is npos and substr returns the whole item, so "restart" alone
        // means a delay of 0. With a colon a number must follow: "restart:" hands an empty text to
        // ParseNumber and is refused. The upper limit of 86400000 ms is one day.
        std::string type = item.substr(0, colon);
        uint32_t delay = 0;
        if (colon != std::string::npos && !ParseNumber(item.substr(colon + 1), 0, 86400000, &delay))
            return false;
        if (type == "restart")
            out->push_back({SC_ACTION_RESTART, delay});
        else if (type == "none")
            out->push_back({SC_ACTION_NONE, delay});
        else
            return false;
    }
    return true;
}

// Applies key=value settings through the public calls.
int ApplySettings(SC_HANDLE svc, const std::string& svc_name, int argc, char** argv)
{
    // Settings are handled one at a time, in the order given. A count of 0 skips the loop and
    // returns 0, so a create without extra settings succeeds.
    for (int i = 0; i < argc; ++i) {
        std::string kv = argv[i];
        // Splits at the first '=', so the value may hold more of them: "env.OPTS=a=b" sets OPTS to
        // "a=b". An empty value is kept as "" and given to the key's own branch.
        size_t eq = kv.find('=');
        if (eq == std::string::npos)
            return Usage();
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        // Skipped before any check or message, so the text given as a password is not examined or
        // printed here.
        if (k == "password")
            continue; // accepted and dropped, as by the calls
        bool ok = true;
        uint32_t ms = 0;
        // These three keys share one check with a lower limit of 1, so a time-out of 0 cannot be
        // stored through this command.
        const bool timeout = k == "start_timeout_ms" || k == "control_timeout_ms" || k == "shutdown_timeout_ms";
        if (timeout && !ParseNumber(v, 1, 86400000, &ms))
            return Refused(k, "milliseconds from 1 to 86400000");
        // rfind with position 0 can match only at the start, so this is a prefix test. A bare
        // "env." leaves an empty name, which ValidVariableName refuses.
        if (k.rfind("env.", 0) == 0 && !ValidVariableName(k.substr(4)))
            return Refused(k, "a variable name of letters, digits and _ after \"env.\"");
        // Declared outside the branches because the failure branch below uses it too: for the key
        // "reset" it already holds the parsed number there, for "failure" it is filled from the
        // stored record.
        uint32_t reset = 0;
        if (k == "reset" && !ParseNumber(v, 0, UINT32_MAX, &reset))
            return Refused(k, "seconds from 0 to 4294967295");
        if (k.rfind("env.", 0) == 0 || timeout) {
            // Settings of this layer only, with no Win32 call: written to the
            // record directly, under the same lock and by the same rights (the
            // handle was opened for a change of the configuration).
            ConfigLock lock;
            // The lock object lives to the end of this branch, so loading, editing and storing
            // happen under one hold. Storing after the lock ended could overwrite a change another
            // holder made in between.
            ServiceConfig c;
            if (!LoadConfig(svc_name, &c)) {
                SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
                return Failed(("setting " + k).c_str());
            }
            if (k.rfind("env.", 0) == 0) {
                std::string var = k.substr(4);
                // Removes every entry of that name before a new one is added, so a variable is not
                // listed twice. With A=1, B=2 stored, env.A=3 leaves B=2, A=3, and "env.A=" leaves
                // only B=2.
                c.env.erase(std::remove_if(c.env.begin(), c.env.end(), [&](const auto& e) { return e.first == var; }),
                            c.env.end());
                if (!v.empty())
                    c.env.emplace_back(var, v);
            } else {
                (k == "start_timeout_ms" ? c.start_timeout_ms : k == "control_timeout_ms" ? c.control_timeout_ms
                                                                                          : c.shutdown_timeout_ms) = ms;
            }
            // StoreConfig answers only true or false here, so a number is set by hand for Failed
            // to print; every failed store is reported as error 5.
            ok = StoreConfig(svc_name, c);
            if (!ok)
                SetLastError(ERROR_ACCESS_DENIED);
        } else if (k == "display") {
            // SERVICE_NO_CHANGE and null mean "leave this field", so each of these calls changes
            // exactly one field. The position of the one real argument decides which: here the
            // last, the display name.
            ok = ChangeServiceConfig(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, v.c_str());
        } else if (k == "binary_path") {
            ok = ChangeServiceConfig(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, v.c_str(), nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
        } else if (k == "account") {
            ok = ChangeServiceConfig(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                     nullptr, v.c_str(), nullptr, nullptr);
        } else if (k == "start") {
            // Set only when ParseStart succeeds; an unknown word ends in the usage text before
            // anything is sent to the service.
            uint32_t st;
            if (!ParseStart(v, &st))
                return Usage();
            ok = ChangeServiceConfig(svc, SERVICE_NO_CHANGE, st, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        } else if (k == "description") {
            SERVICE_DESCRIPTION d{v.data()};
            ok = ChangeServiceConfig2(svc, SERVICE_CONFIG_DESCRIPTION, &d);
        } else if (k == "failure" || k == "reset") {
            std::vector<uint8_t> buf(4096);
            uint32_t need = 0;
            // Actions and reset period travel in one structure, but each key gives only one of
            // them, so the stored pair is read first. This needs the query right on the handle as
            // well as the change right.
            if (!QueryServiceConfig2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), 4096, &need))
                return Failed("QueryServiceConfig2");
            auto* cur = reinterpret_cast<SERVICE_FAILURE_ACTIONS*>(buf.data());
            // Copied into a vector so that ParseActions can replace the list without touching the
            // queried buffer. With restart:1000 and a reset of 60 stored, reset=120 sends
            // restart:1000 with 120, while failure=none:0 sends none:0 with 60.
            std::vector<SC_ACTION> actions(cur->lpsaActions, cur->lpsaActions + cur->cActions);
            if (k == "failure")
                reset = cur->dwResetPeriod;
            if (k == "failure" && !ParseActions(v, &actions))
                return Refused(k, "restart:MS or none:MS, separated by commas, MS from 0 to 86400000");
            // The structure only points at the vector's storage, so actions must stay alive and
            // unchanged until the call below returns.
            SERVICE_FAILURE_ACTIONS fa{reset, nullptr, nullptr, static_cast<uint32_t>(actions.size()), actions.data()};
            ok = ChangeServiceConfig2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
        } else {
            return Usage();
        }
        // Failed reads the last error left by the branch above, so no other scm call may be put
        // between them.
        if (!ok)
            return Failed(("setting " + k).c_str());
    }
    return 0;
}

// Prints the record as key=value lines, first from the public queries and then, for the time-outs
// and the environment, from the record itself. Start type, service type and error control appear
// as numbers, so an automatic start shows as start=2.
int Show(SC_HANDLE svc, const std::string& name)
{
    std::vector<uint8_t> buf(8192);
    uint32_t need = 0;
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
    if (!QueryServiceConfig(svc, c, static_cast<uint32_t>(buf.size()), &need))
        return Failed("QueryServiceConfig");
    // The printed strings lie inside buf, behind the structure, so buf must outlive this call.
    std::printf("binary_path=%s\nstart=%u\ntype=%u\nerror_control=%u\naccount=%s\ndisplay=%s\n", c->lpBinaryPathName,
                c->dwStartType, c->dwServiceType, c->dwErrorControl, c->lpServiceStartName, c->lpDisplayName);
    std::vector<uint8_t> b2(8192);
    if (!QueryServiceConfig2(svc, SERVICE_CONFIG_DESCRIPTION, b2.data(), 8192, &need))
        return Failed("QueryServiceConfig2");
    // b2 is used again for the failure actions, so the description has to be printed before the
    // next query overwrites it.
    std::printf("description=%s\n", reinterpret_cast<SERVICE_DESCRIPTION*>(b2.data())->lpDescription);
    if (!QueryServiceConfig2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, b2.data(), 8192, &need))
        return Failed("QueryServiceConfig2");
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONS*>(b2.data());
    std::string list;
    // Builds the same form the "failure" key takes, such as "restart:5000,none:0". A type other
    // than restart is shown as none, which is also how the reboot and command types are carried
    // out.
    for (uint32_t i = 0; i < fa->cActions; ++i)
        list += (i ? "," : "") + std::string(fa->lpsaActions[i].Type == SC_ACTION_RESTART ? "restart" : "none") + ":" +
            std::to_string(fa->lpsaActions[i].Delay);
    std::printf("failure=%s\nreset=%u\n", list.c_str(), fa->dwResetPeriod);
    ServiceConfig rec;
    // When the record cannot be loaded, these lines are left out and the result is still 0, since
    // the queries above have succeeded.
    if (LoadConfig(name, &rec)) {
        std::printf("start_timeout_ms=%u\ncontrol_timeout_ms=%u\nshutdown_timeout_ms=%u\n", rec.start_timeout_ms,
                    rec.control_timeout_ms, rec.shutdown_timeout_ms);
        for (const auto& [k, v] : rec.env)
            std::printf("env.%s=%s\n", k.c_str(), EscapeValue(v).c_str());
    }
    return 0;
}

int Query(SC_HANDLE svc)
{
    // Not initialised, so it may be read only after the query has succeeded.
    SERVICE_STATUS_PROCESS s;
    if (!QueryServiceStatusEx(svc, &s))
        return Failed("QueryServiceStatus");
    std::printf("state=%u %s\ncontrols=0x%x\nwin32_exit=%u\nspecific_exit=%u\ncheckpoint=%u\nwait_hint=%u\npid=%u\n",
                s.dwCurrentState, StateName(s.dwCurrentState), s.dwControlsAccepted, s.dwWin32ExitCode,
                s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, s.dwProcessId);
    return 0;
}

// The stop is final once the supervisor has taken it, and the service is
// stopped for good once its supervisor has ended; a momentary stopped state
// in the status file (between a crash and a restart) proves nothing.
int Stop(SC_HANDLE svc, const std::string& name)
{
    // Waits at the service's own pace, bounded so a hung service cannot hold
    // the command line forever.
    int64_t deadline = NowMs() + 300000;
    // Both loops below share the one deadline of 300000 ms, five minutes for the whole stop.
    // Setting the last error here makes Failed("stop") report 1053 instead of the number left by
    // the last attempt.
    auto expired = [&] {
        if (NowMs() <= deadline)
            return false;
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return true;
    };
    SERVICE_STATUS s{};
    // Only 1062 and 1061 are worth another attempt, as the state may change; any other error, such
    // as 5 or 1052, ends the command at once.
    while (!ControlService(svc, SERVICE_CONTROL_STOP, &s)) {
        uint32_t e = GetLastError();
        if (e != ERROR_SERVICE_NOT_ACTIVE && e != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
            return Failed("ControlService");
        // Not running (its supervisor gone), or between states: starting,
        // already stopping, or crashed and about to be restarted or not.
        if (e == ERROR_SERVICE_NOT_ACTIVE && !SupervisorAlive(name))
            break;
        if (expired())
            return Failed("stop");
        ::usleep(100 * 1000);
    }
    // The control was taken, but the service may still be winding down; the end of its supervisor
    // is the proof waited for.
    while (SupervisorAlive(name)) {
        if (expired())
            return Failed("stop");
        ::usleep(50 * 1000);
    }
    std::printf("stopped\n");
    return 0;
}

// After the start was taken: waits while the service starts, within its
// start time-out, and answers 1 with its exit codes when it stopped again
// or runs reporting a failure of its start.
int Started(SC_HANDLE svc, const std::string& name)
{
    ServiceConfig c;
    // The extra 5000 ms let the supervisor's own time-out run out first. A record with 30000 is
    // watched for up to 35 seconds, and 30000 also stands in when the record cannot be loaded.
    const int64_t deadline = NowMs() + (LoadConfig(name, &c) ? c.start_timeout_ms : 30000) + 5000;
    // Zeroed so that a failed first query leaves state 0, which matches none of the cases below
    // and ends in the last message as "state 0 UNKNOWN" with result 1.
    SERVICE_STATUS s{};
    // Stopped is the answer only once its supervisor is gone as well: a
    // supervisor still there may restart it, and a start asked for right
    // after the answer would be refused as "already running".
    const auto waiting = [&] {
        return s.dwCurrentState == SERVICE_START_PENDING ||
            (s.dwCurrentState == SERVICE_STOPPED && SupervisorAlive(name));
    };
    // The query must stay first in the condition: it refreshes s, which waiting() then reads. The
    // loop ends on a failed query, a settled state or the deadline.
    while (QueryServiceStatus(svc, &s) && waiting() && NowMs() < deadline)
        ::usleep(50 * 1000);
    if (s.dwCurrentState == SERVICE_RUNNING && s.dwWin32ExitCode != 0) {
        // Running, but what it runs did not start.
        std::fprintf(stderr,
                     "vizscm: %s runs, but reports that its start failed: win32_exit=%u specific_exit=%u (its "
                     "reason is in service.log)\n",
                     name.c_str(), s.dwWin32ExitCode, s.dwServiceSpecificExitCode);
        return 1;
    }
    if (s.dwCurrentState == SERVICE_RUNNING)
        return 0;
    // Returns 1 even when both exit codes are 0, so a service that does its work and ends while
    // being watched is reported this way too.
    if (s.dwCurrentState == SERVICE_STOPPED) {
        std::fprintf(stderr,
                     "vizscm: %s stopped right after its start: win32_exit=%u specific_exit=%u (its reason is in "
                     "service.log)\n",
                     name.c_str(), s.dwWin32ExitCode, s.dwServiceSpecificExitCode);
        return 1;
    }
    // Reached when the start is still pending at the deadline, when the service is in another
    // state such as paused, or when no status could be read.
    std::fprintf(stderr, "vizscm: %s is in state %u %s after its start\n", name.c_str(), s.dwCurrentState,
                 StateName(s.dwCurrentState));
    return 1;
}

// Collects the folders under the root that have a valid service name and contain a config file. An
// unreadable or missing root gives an empty list, not an error.
std::vector<std::string> Names()
{
    std::vector<std::string> names;
    DIR* d = ::opendir(Root().c_str());
    if (!d)
        return names;
    while (dirent* e = ::readdir(d))
        if (ValidServiceName(e->d_name) && ::access((RecordDir(e->d_name) + "/config").c_str(), F_OK) == 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the output of list and the starting order of
    // boot repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Starts every record of start type auto that is not running; for the
// system's start-up sequence.
int Boot()
{
    SC_HANDLE mgr = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!mgr)
        return Failed("OpenSCManager");
    // One failure turns the result to 1 and nothing turns it back, yet the loop goes on, so one
    // broken service does not keep the others from starting.
    int rc = 0;
    for (const std::string& n : Names()) {
        ServiceConfig c;
        // Records with a live supervisor are passed over, so running boot again starts only those
        // not yet up. A record that cannot be loaded is skipped without a message.
        if (!LoadConfig(n, &c) || c.start_type != SERVICE_AUTO_START || SupervisorAlive(n))
            continue;
        SC_HANDLE svc = OpenService(mgr, n.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
        // The null test comes first, so StartService gets only a real handle. Success means the
        // service connected its dispatcher; unlike the start command, boot does not wait for it to
        // report running.
        if (!svc || !StartService(svc, 0, nullptr)) {
            rc = Failed(("starting " + n).c_str());
        } else {
            std::printf("%s started\n", n.c_str());
        }
        if (svc)
            CloseServiceHandle(svc);
    }
    CloseServiceHandle(mgr);
    return rc;
}

} // namespace

// Handles list, boot and help first, as they need no service name. For the rest it opens the
// manager and then the service with just the rights the command needs, and returns the exit code.
int RunCli(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help")
        return Usage(true);
    if (cmd == "list") {
        for (const auto& n : Names())
            std::printf("%s\n", n.c_str());
        return 0;
    }
    if (cmd == "boot")
        return Boot();
    if (argc < 3)
        return Usage();
    const char* name = argv[2];
    bool write = cmd == "create";
    // Only create asks for full manager access, which needs write access to the root directory.
    // The others connect only, so an ordinary user can still run show and query.
    SC_HANDLE mgr = OpenSCManager(nullptr, nullptr, write ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT);
    if (!mgr)
        return Failed("OpenSCManager");
    int rc = 0;
    if (cmd == "create") {
        if (argc < 4) {
            CloseServiceHandle(mgr);
            return Usage();
        }
        // The service is made with start on demand and no display name; settings such as
        // start=auto are applied afterwards. In "vizscm create web /opt/web start=auto" argv[3] is
        // the program path and argv[4] the first setting.
        SC_HANDLE svc = CreateService(mgr, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, argv[3], nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
        if (!svc) {
            rc = Failed("CreateService");
        } else {
            rc = ApplySettings(svc, name, argc - 4, argv + 4);
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(mgr);
        return rc;
    }
    // Every command gets the query rights, which start needs to watch the state and config to read
    // the stored failure actions. Each command then adds only its own, so show and query ask for
    // nothing an ordinary user lacks.
    uint32_t access = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS;
    if (cmd == "start")
        access |= SERVICE_START;
    else if (cmd == "stop")
        access |= SERVICE_STOP;
    else if (cmd == "control")
        access |= SERVICE_STOP | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_PAUSE_CONTINUE;
    else if (cmd == "config")
        access |= SERVICE_CHANGE_CONFIG;
    else if (cmd == "delete")
        access |= DELETE;
    else if (cmd != "show" && cmd != "query") {
        // An unknown command is turned away before a service is opened, so it gives the usage text
        // even when the name does not exist.
        CloseServiceHandle(mgr);
        return Usage();
    }
    SC_HANDLE svc = OpenService(mgr, name, access);
    if (!svc) {
        rc = Failed("OpenService");
    } else if (cmd == "show") {
        rc = Show(svc, name);
    } else if (cmd == "query") {
        rc = Query(svc);
    } else if (cmd == "start") {
        // Everything after the name goes to the service: "vizscm start web a b" passes a and b
        // with a count of 2. The vector holds pointers into argv, not copies.
        std::vector<const char*> args(argv + 3, argv + argc);
        rc = StartService(svc, static_cast<uint32_t>(args.size()), args.data()) ? Started(svc, name)
                                                                                : Failed("StartService");
    } else if (cmd == "stop") {
        rc = Stop(svc, name);
    } else if (cmd == "control") {
        // Printed only after the control succeeded, when the call has filled it in.
        SERVICE_STATUS s{};
        if (argc < 4)
            rc = Usage();
        else if (!ControlService(svc, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), &s))
            rc = Failed("ControlService");
        else
            std::printf("state=%u %s\n", s.dwCurrentState, StateName(s.dwCurrentState));
    } else if (cmd == "config") {
        rc = ApplySettings(svc, name, argc - 3, argv + 3);
    } else if (cmd == "delete") {
        rc = DeleteService(svc) ? 0 : Failed("DeleteService");
    }
    // All branches from the opening of the service on set rc and come here, so the handles are
    // closed on failure too. Avoid an early return in them. svc is null when OpenService failed.
    if (svc)
        CloseServiceHandle(svc);
    CloseServiceHandle(mgr);
    return rc;
}

} // namespace scm::detail
