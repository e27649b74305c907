// EngineRun: one engine run, as the host drives it through the engine's
// entry points (velmora_exports.cpp): Run blocks on the host's engine thread
// for the whole run, Stop ends it from another thread. The runtime is
// started before Run and stopped after it by the entry points.
//
// Run, in order: the engine context with its decode queue and the host;
// the database server module registered with the host's VURO server; the
// settings ("config.bini" beside the host program; a file that cannot be
// loaded leaves the defaults and is never written by this run); the QVN
// globals; the network storage (retried until it connects or a stop comes);
// the database folder and manager; one archiving thread per archive entry
// (master when its qv_url is the host's "params"."master.url"), one
// replication thread per CDR entry, the encoding thread; "Ready" and the
// host flag kEngineStartedFlag (the run has started); the crisis
// loop until the stop; then every thread and decode worker is stopped and
// joined, the storage released, the QVN globals cleaned up and the log
// settings written to "Zivizivova.ini" in the working folder.
//
// RunCompatible is the run of an older host (ServiceControlInterface): no
// module, no QVN, no crisis loop, no encoding thread, threads only when
// archive_enabled is set, and status texts through the old host's slot 15.
//
// Threads: Run and RunCompatible on the host's engine thread; Stop and
// StopCompatible on any other thread, at any time of the run, any number of
// times. A stop reaches every thread: a thread started while a stop was
// under way is stopped and joined by the run itself before it returns.
//
// Failures: everything the run meets is published as a status text and the
// run goes on; an exception that still escapes (a thread that cannot be
// created) leaves Run after the threads already started and the decode
// workers have been stopped and joined, so the library can be unloaded.
#pragma once

#include <string>

class ServiceControlInterfaceEx;

// The host interface of an older Sorvald. Of its sixteen operations the
// engine calls only two: slot 7 (the master QV system's address) and slot
// 15 (a status text to show).
class ServiceControlInterface {
public:
    virtual void Reserved0() = 0;
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual void Reserved3() = 0;
    virtual void Reserved4() = 0;
    virtual void Reserved5() = 0;
    virtual void Reserved6() = 0;
    virtual const char* GetMasterUrl() = 0;
    virtual void Reserved8() = 0;
    virtual void Reserved9() = 0;
    virtual void Reserved10() = 0;
    virtual void Reserved11() = 0;
    virtual void Reserved12() = 0;
    virtual void Reserved13() = 0;
    virtual void Reserved14() = 0;
    virtual void SetStatusText(const char* text) = 0;

protected:
    ServiceControlInterface() = default;
    ~ServiceControlInterface() = default;
};

// Status texts of the run.
inline constexpr const char kStatusCantLoadSettings[] = "Data Archive Status: Can't load setting.";
inline constexpr const char kStatusCompatibilityMode[] = "Data Archive works in compatibility mode. Please install new version";
inline constexpr const char kStatusDisabled[] = "Data Archive Status: Disabled";
// The log settings written at the end of a run, in the working folder.
inline constexpr const char kLogSettingsDumpFile[] = "Zivizivova.ini";

namespace EngineRun {

bool Run(ServiceControlInterfaceEx* host);
bool Stop();
bool RunCompatible(ServiceControlInterface* host);
bool StopCompatible();

// The settings file of a run: "config.bini" in the host program's folder.
std::string SettingsFileName();

} // namespace EngineRun
