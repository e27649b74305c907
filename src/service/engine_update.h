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
// the signature and loads the library (through /proc/self/fd/N) from that
// descriptor, so a file put under the name meanwhile is never read or
// loaded; the swap installs only while the name still leads to that file
// with the bytes checked. Bounds: at most UpdateOptions::max_engine_bytes
// (kMaxEngineBytes by default) are accepted, refused while they arrive, and
// the whole download has a time limit; the check maps the file instead of
// reading it into memory.
//
// Threads: DownloadUpdate and CheckDownloadedEngine run on the monitoring
// thread; SwapInUpdate on the main thread after the engine run. The record
// of the checked download is guarded by a lock of this module. A download
// is cancelled by the calling VIZ_Thread's stop event (or UpdateOptions::
// cancel) and bounded by time-outs. Failure: false, with a line on the
// debugger output; nothing here throws.
#pragma once

#include <cstdint>
#include <string>

class ServiceControlInterfaceEx;
class VIZ_Win32_Kernel_Object;

// Name of the public key file in the key directory.
inline constexpr const char kUpdateKeyFileName[] = "engine-update.pub";
inline constexpr const char kDownloadedSuffix[] = ".downloaded";
inline constexpr const char kBackupSuffix[] = ".backup";
// The trailer after the library bytes.
inline constexpr const char kUpdateSignatureMagic[8] = {'V', 'Z', 'U', 'P', 'D', 'S', 'I', 'G'};
inline constexpr size_t kUpdateSignatureSize = 64;
inline constexpr size_t kUpdateTrailerSize = kUpdateSignatureSize + 8 + 4;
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
    // Null: the calling thread's stop event.
    const VIZ_Win32_Kernel_Object* cancel = nullptr;
};

namespace ViviZuruvodUpdate {

// Fetches "http://<params.master.url>:8080/libVelmora.so" into the
// download file. True only for a 2xx reply received to its end.
bool DownloadUpdate(ServiceControlInterfaceEx* context);
// The same with another port, time-outs or cancel object.
bool DownloadUpdateWith(ServiceControlInterfaceEx* context, const UpdateOptions& options);

// Moves the checked download over the engine file (the engine stays in
// place until the atomic rename; the previous engine is kept with
// ".backup" appended). Refuses, and deletes the download, when no checked
// download is recorded or the file changed since the check. True when the
// new engine is in place.
bool SwapInUpdate(ServiceControlInterfaceEx* context);

// Whether a checked download waits for SwapInUpdate.
bool IsUpdateReady(ServiceControlInterfaceEx* context);
// Forgets the checked download (the file stays).
void ForgetUpdate();

} // namespace ViviZuruvodUpdate

// Checks the download: signature, then loads it and requires the four
// entry points and a version not below Sorvald's own; unloads it again.
// Records the checked file for SwapInUpdate when it passes.
bool CheckDownloadedEngine(ServiceControlInterfaceEx* context);

// The version text as one number: each group of digits (separated by
// points; other characters skipped) shifts the previous ones by 100000.
double VersionNumber(const char* text);

// Sorvald's own version: the stamped build information, or the version
// the sources carry when the program was not stamped.
const char* OwnEngineHostVersion();

// Verifies a signed file with the public key in PEM form. Exposed for the
// tests; `why` gets a short reason on failure.
bool VerifySignedFile(const std::string& path, const std::string& public_key_pem, std::string* why);
