// Control of the archiver's service "Zoverodovez" through the service
// control manager: is it installed, is it stopped, start, stop and restart
// it, and read or change the account it runs under.
//
// Every operation opens the manager and the service with full access and
// closes what it opened before it returns. Failures are results (false or
// an empty optional), some with a line on the debugger output; nothing
// throws except std::bad_alloc.
//
// Threads: the synchronous operations take no lock. The three commands of
// RunCommandAsync run on a detached thread each, one after another in the
// order they were asked for (a ticket drawn by the caller, counters that are
// never destroyed); these threads use only the
// service control layer and the debugger output, never the runtime that
// DoneApi stops, and the library is never unmapped (linked "nodelete"), so
// a command thread may outlive DoneApi, dlclose and the caller's session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The name Sorvald installs itself under.
inline constexpr const char kQuilletServiceName[] = "Zoverodovez";

// The system's text for an error number, or the number in decimal.
std::string GetSystemErrorText(uint32_t code);

bool CmdIsServiceInstalled();
// True when the service reports stopped; false, with a line (and `why`,
// when given), when the manager, the service or its status cannot be
// reached.
bool CmdQueryServiceStatus(std::string* why = nullptr);
// Starts a stopped service with "--verbose" (verbose) and "--force" (force,
// which implies "--verbose"), then waits until it runs or has stopped again
// (at most a minute while it reports starting): true only once it runs.
// A service that runs or is starting already (another program's start) is
// waited for the same way. While a service that reports stopped is still
// winding down, the manager refuses the start as "already running";
// busy_wait_ms is how long to keep trying then. `why`, when given, says why
// it answered false: the manager's refusal, or the exit codes of a service
// that stopped right after its start.
bool CmdStartService(bool verbose, bool force, uint32_t busy_wait_ms = 0, std::string* why = nullptr);
// Waits while the service is starting (up to a minute), then sends stop
// unless stopped or stopping, then polls until stopped. A refusal is a
// "Service error: " line. The poll
// follows the service's wait hint within 100 ms..10 s and gives up (false)
// after kStopWaitLimitMs. A stop that another program sent first is waited
// for the same way. A service that another process runs by then (stopped
// and started again between two looks, by another program's restart) has
// stopped: true. `why`, when given, says why it answered false.
bool CmdStopService(std::string* why = nullptr);
inline constexpr uint32_t kStopWaitLimitMs = 120000;
// Stop, then start without arguments (as CmdStartService: true once it
// runs, whoever started it, and its start did not fail); a stopped service
// is started. False, with `why`, for a service that is not installed or
// that the caller may not control ("Access is denied"). `why` as for
// CmdStartService.
bool CmdRestartService(std::string* why = nullptr);
// The account; "System" for the system account. Empty when unreadable.
std::optional<std::string> CmdGetServiceLogOn();
// A null account is the system account with an empty password. The
// password goes to the manager only. An account other than root that could
// not read the service's settings file (beside its program) or its key
// container is refused with a "Service error: " line naming what it cannot
// read: the service would run on built-in defaults.
// `why`, when given, says why a change was refused or failed.
bool CmdSetServiceLogOn(const char* account, const char* password, std::string* why = nullptr);

enum class ServiceCommand { Start,
                            Stop,
                            Restart };
// Starts the command on a detached thread of its own and returns.
void RunCommandAsync(ServiceCommand command);
// Waits until the work of every command this process asked for has ended
// (a stop's settle pause is not waited for). True when all ended and none
// failed; false with `why` naming the command still running after
// timeout_ms, or each failed command with its reason (reported once).
bool WaitForCommands(uint32_t timeout_ms, std::string* why);
