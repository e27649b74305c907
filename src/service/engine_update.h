// The engine's self-update: download a newer engine library from the
// master QV system, check it, and swap it in between two engine runs.
//
// The flow: the monitoring thread calls ViviZuruvodUpdate::DownloadUpdate
// and then CheckDownloadedEngine; when both pass it stops the engine run,
// and the main routine, once the run has returned, swaps the file in with
// ViviZuruvodUpdate::SwapInUpdate.
//
// The download goes to the engine's file name with ".downloaded" appended
// ("engine"."filename" of the context). It must carry a signature trailer:
//
//   [library bytes][64-byte Ed25519 signature of the library bytes]
//   ["VZUPDSIG"][library length, 4 bytes little-endian]
//
// checked against the public key file "engine-update.pub" (PEM) in the key
// directory (platform::keys::KeyDirectory()) before anything of the file is
// loaded. A file that fails the check is deleted. Only a download that
// passed the check, byte for byte as checked, is ever installed; a download
// whose payload is that of the running engine (trailers left out on both
// sides) is refused (installing it would restart the same engine for
// nothing, every time the master is asked again).
//
// Where it lies: the download is written to a new file (O_EXCL|O_NOFOLLOW)
// whose descriptor this module keeps. The check reads the trailer, verifies
// the signature with the key file read through the key directory's checks
// (platform::keys::ReadPublicKeyFile: a key file that a link leads to, that
// belongs to another account or that others may write refuses every
// update), and then tries the library from that descriptor (through
// /proc/self/fd/N) in a child process with a time limit: load, the five
// entry points (StopEngineEx included: without it the service could not be
// stopped), GetEngineVersion, InitEngineEx and DoneEngineEx. The service
// never runs code of a download that has not passed; a download that
// crashes or hangs there is refused with the step it was in. The child
// keeps only the download and its report pipe of the service's
// descriptors, dies with the thread that started it (also when the
// service is killed) and leads a process group of its own: at its end, its
// time limit or a stop, the whole group is killed, so nothing the download
// started stays. Its end and its limit are watched through a descriptor of
// the process and the service's clock, never through the pipe alone. The swap
// installs only while the name still leads to the checked file with the
// bytes checked. Bounds: at most UpdateOptions::max_engine_bytes
// (kMaxEngineBytes by default) are accepted, refused while they arrive, and
// the whole download has a time limit; the check maps the file instead of
// reading it into memory.
//
// Durability: the swap flushes the download before it renames it over the
// engine, and the folder after; the previous engine is kept as ".backup".
// A swap that fails is reported to the caller and the next download waits
// UpdateOptions::failed_install_pause_ms, so a failing swap does not stop
// the engine again and again.
//
// First run: the swap notes the new engine, with the digests of the new
// engine and of the backup, in the engine's name with ".firstrun"
// appended. The runner marks it started when it loads it and confirms it
// once the engine has run a settling time after its start signal (the host
// flag kEngineStartedFlag). Only evidence that the engine cannot run gives
// it up: a crash in its first run, settling time included (the crash
// filter marks the note), a start that hangs (the runner's time-out,
// GiveUpFirstRun), or three first runs that all failed or were interrupted
// or stopped before they settled; an interrupted first run (a kill, a
// power cut, a stop) is begun again. Given up, the note is marked failed and the
// ".backup" is renamed back over the engine, in that order; a backup whose
// digest is not the recorded one is not put back. The same download is
// then refused for kRefusedUpdateHours from the verdict; deleting the note
// allows it at once.
//
// Threads: DownloadUpdate and CheckDownloadedEngine run on the monitoring
// thread, and GiveUpFirstRun too; SwapInUpdate, BeginEngineRun and
// RemoveLeftovers on the main thread between engine runs;
// ConfirmEngineStart on whichever thread publishes the engine's start;
// EndEngineRun on the main thread. The record of the downloaded file is this module's and
// guarded by its own lock, which is held for the record only, never across
// the download, the check's child or the swap's file operations. A
// download or check is cancelled by the calling VIZ_Thread's stop event (or
// UpdateOptions::cancel) and bounded by time-outs. Failure: false, with a
// line on the debugger output; nothing here throws.
#pragma once

#include <cstdint>
#include <string>

class ServiceControlInterfaceEx;
class VIZ_Win32_Kernel_Object;

// Name of the public key file in the key directory.
inline constexpr const char kUpdateKeyFileName[] = "engine-update.pub";
inline constexpr const char kDownloadedSuffix[] = ".downloaded";
inline constexpr const char kBackupSuffix[] = ".backup";
inline constexpr const char kFirstRunSuffix[] = ".firstrun";
// The trailer after the library bytes.
inline constexpr const char kUpdateSignatureMagic[8] = {'V', 'Z', 'U', 'P', 'D', 'S', 'I', 'G'};
inline constexpr size_t kUpdateSignatureSize = 64;
inline constexpr size_t kUpdateTrailerSize = kUpdateSignatureSize + 8 + 4;
// The service status of an update that was refused, failed or rolled back
// (the reason is in "status"."update").
inline constexpr const char kCantInstallStatus[] =
    "Data Archive Status: Can't install update from QV, please install the version from QV manually.";
// How long a download whose engine was given up in its first run is
// refused (from the verdict on).
inline constexpr int kRefusedUpdateHours = 24;
// The largest engine file accepted, trailer included.
inline constexpr uint64_t kMaxEngineBytes = 64ull << 20;

struct UpdateOptions {
    uint16_t port = 8080;
    int connect_timeout_ms = 30000;
    int receive_timeout_ms = 60000;
    // The whole download; a master that drips its reply is cut off.
    int time_limit_ms = 10 * 60 * 1000;
    // A longer download is refused while it arrives.
    uint64_t max_engine_bytes = kMaxEngineBytes;
    // The check's trial of the library in a child process.
    int check_time_limit_ms = 60000;
    // After a failed swap, downloads wait this long (the monitoring
    // thread's period).
    int failed_install_pause_ms = 60000;
    // Null: the calling thread's stop event.
    const VIZ_Win32_Kernel_Object* cancel = nullptr;
};

// What BeginEngineRun found.
struct FirstRun {
    // This run is the first of a newly installed engine.
    bool trial = false;
    // Not empty: the engine that was installed never completed its first
    // run and was replaced by the backup (or could not be); the reason.
    std::string rolled_back;
    // Not empty: an earlier run (or process) put the backup back over an
    // engine of the update; what happened and when, for "status"."update".
    std::string earlier_rollback;
};

namespace ViviZuruvodUpdate {

// Fetches "http://<params.master.url>:8080/libVelmora.so" into the
// download file. True only for a 2xx reply received to its end; a download
// that fails leaves its reason in "status"."update" and on the debugger
// output (a download file that cannot be made included: under an account
// that may not write the program folder, the service cannot update its
// engine, and the status says what the administrator does).
bool DownloadUpdate(ServiceControlInterfaceEx* context);
// The same with another port, time-outs or cancel object.
bool DownloadUpdateWith(ServiceControlInterfaceEx* context, const UpdateOptions& options);

// Moves the checked download over the engine file (the engine stays in
// place until the atomic rename; the previous engine is kept with
// ".backup" appended). Refuses, and deletes the download, when no checked
// download is recorded or the file changed since the check. True when the
// new engine is in place; otherwise `why` (optional) gets the reason.
bool SwapInUpdate(ServiceControlInterfaceEx* context, std::string* why = nullptr);
// The same for the engine file named.
bool SwapInFile(const std::string& engine, std::string* why);

// Deletes the download a killed download or check left beside the engine.
void RemoveLeftovers(const std::string& engine);
// Before an engine run: marks a newly installed engine started (again,
// after a first run that was cut short) and has the crash filter note a
// crash of it, or puts the backup back over one that crashed in its first
// run, was given up, or did not complete its start in three first runs.
FirstRun BeginEngineRun(const std::string& engine);
// A new engine in its first run that is given up (its start not complete
// in time): the
// backup goes back in its place now, for the next run. The reason for the
// status; "" when no first run was under way.
std::string GiveUpFirstRun(const std::string& engine, const std::string& reason);
// The engine completed its start: forgets its first-run note.
void ConfirmEngineStart(const std::string& engine);
// The run that BeginEngineRun began has ended: a crash from now on is not
// its engine's.
void EndEngineRun();

// Whether a checked download waits for SwapInUpdate.
bool IsUpdateReady(ServiceControlInterfaceEx* context);
// Forgets the checked download (the file stays).
void ForgetUpdate();

} // namespace ViviZuruvodUpdate

// Checks the download: key, signature, not the running engine nor one
// that failed its first run, then the trial in a child process and a
// version not below Sorvald's own. Records the checked file for
// SwapInUpdate when it passes; deletes it otherwise.
bool CheckDownloadedEngine(ServiceControlInterfaceEx* context);
// The same with another time limit or cancel object.
bool CheckDownloadedEngineWith(ServiceControlInterfaceEx* context, const UpdateOptions& options);

// Compares two version texts group by group, each group of digits as a
// number of any length (a missing group counts 0; other characters are
// skipped): negative, 0 or positive. "1.0.0.0" is below "11.0.2".
int CompareVersions(const char* a, const char* b);

// The version text as one number: each group of digits (separated by
// points; other characters skipped) shifts the previous ones by 100000.
double VersionNumber(const char* text);

// Sorvald's own version: the stamped build information, or the version
// the sources carry when the program was not stamped.
const char* OwnEngineHostVersion();

// Verifies a signed file with the public key in PEM form. Exposed for the
// tests; `why` gets a short reason on failure.
bool VerifySignedFile(const std::string& path, const std::string& public_key_pem, std::string* why);
