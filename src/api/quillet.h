/* The C interface of the configuration library libQuillet.so.
 *
 * A configuration program loads the library and calls InitApi first, then
 * LoadParams, reads and changes settings by name (GetValue, SetValue), edits
 * the lists of archived QV systems and CDR sources, writes the settings file
 * with SaveParams and calls DoneApi last. Changes live in the library's own
 * copy of the settings until SaveParams; the running service reads the file
 * only when it starts.
 *
 * Threads: meant for one thread at a time. Calls from several threads are
 * serialised by one library lock (the status query's wait, the service
 * commands and the account calls run beside it); the result of GetValue is
 * still one buffer for all. The service commands run on threads of their
 * own (see StartServiceAsync).
 * Sessions: the settings and list calls and GetValue need a session
 * (InitApi .. DoneApi); outside one they answer false or NULL and change
 * nothing.
 * Texts: zero-terminated 8-bit strings owned by the caller, except the result
 * of GetValue, which points into one buffer of the library that the next
 * GetValue call overwrites.
 * Failures: no call raises or aborts; the results say what they say below.
 */
#ifndef QUILLET_H
#define QUILLET_H

#include <stdbool.h>

#define QUILLET_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the library's runtime; false when it runs already (a second InitApi
 * without DoneApi). */
QUILLET_API bool InitApi(void);
/* Stops the runtime; unsaved changes are lost. True. */
QUILLET_API bool DoneApi(void);

/* Compares the engine's version with the library's own (flag "update-ui"),
 * then loads the settings file beside the host program. False when the file
 * exists but cannot be loaded (its key container missing, for instance);
 * a missing file leaves the defaults and answers true. */
QUILLET_API bool LoadParams(void);
/* Writes the settings file beside the host program; false when it was not
 * written (a failed load of an existing file, settings larger than a
 * settings file may be, a write error), the old file then kept as it was. */
QUILLET_API bool SaveParams(void);

/* domain "params": the setting named key (an entry's keys are prefixed with
 * its address and ':'), or "qv_list"; NULL when no key of that name exists.
 * domain "flags": "true" or "false".
 * domain "status": the running service's status value named key, asked on
 * 127.0.0.1 at the port the service listens on (service_port, 7456 when it
 * is empty or not a port number); NULL when there is none or the service
 * does not answer within its time limits.
 * domain "error": why the last call that answered false or NULL did so, in
 * words for people that never repeat a value (key ignored); NULL before any.
 * Every false or NULL notes its own reason (IsServiceStopped none when the
 * service simply runs, IsServiceInstalled none at all: both answer a
 * question).
 * A NULL key or domain gives "". */
QUILLET_API const char* GetValue(const char* key, const char* domain);
/* Sets a setting of the domain "params"; true when a settable key of that
 * name exists and the engine reads the value as written: booleans are
 * "true" or "false", service_port a port number from 1 to 65535 or empty,
 * mp3_quality and mp3_bitrate whole numbers, addresses IPv4 addresses or
 * host names. A NULL value is the empty text. */
QUILLET_API bool SetValue(const char* key, const char* value, const char* domain);

/* Entry lists: add appends unless the address is listed (false for an
 * address that is no IPv4 address or host name); delete removes the first
 * entry with the address. False outside a session. */
QUILLET_API bool AddArchive(const char* qv_url);
QUILLET_API bool DelArchive(const char* qv_url);
QUILLET_API bool AddCdr(const char* qv_cdr_url);
QUILLET_API bool DelCdr(const char* qv_cdr_url);

/* The service "Zoverodovez" through the service control manager; these need
 * InitApi, but no settings. Installed: the service can be opened. Stopped:
 * it reports the stopped state (false when it cannot be asked, a service
 * that is not installed among them: GetValue("", "error") then says why,
 * and has no reason when the service simply is not stopped). */
QUILLET_API bool IsServiceInstalled(void);
QUILLET_API bool IsServiceStopped(void);
/* Each starts a thread of its own and returns true at once; the commands run
 * one after another, in the order they were asked for; a stop asked while
 * the service starts waits for the start to end. Start passes "--verbose" to a stopped service; stop
 * waits until the service stopped and then 10 s more before the next
 * command; restart stops a running service and starts it without
 * arguments. */
QUILLET_API bool StartServiceAsync(void);
QUILLET_API bool StopServiceAsync(void);
QUILLET_API bool RestartServiceAsync(void);
/* Waits until the work of every start, stop and restart this process asked
 * for has ended (the pause after a stop is not waited for), at most
 * timeout_ms. True when all ended and each did what it was asked; false when
 * one still runs after timeout_ms or one failed: GetValue("", "error") then
 * names it ("restart is still running after 300 s", "start: ..."). A
 * program that ends its process before the commands ended cuts them short:
 * a restart may leave the service stopped. */
QUILLET_API bool WaitServiceCommands(unsigned int timeout_ms);
/* The service's account ("System" for the system account), or NULL; the text
 * stays valid until the next call. */
QUILLET_API const char* GetServiceLogOn(void);
/* Changes the service's account (NULL: the system account); false when the
 * account does not exist, could not read the service's settings file or
 * key container, or the service cannot be changed. The password is handed
 * to the service manager only. */
QUILLET_API bool SetServiceLogOn(const char* account, const char* password);

/* Self test: starts the library, loads the settings, sends one request to
 * the database server of the running service and stops the library. Inside a
 * session (between InitApi and DoneApi) only the request is sent. True. */
QUILLET_API bool DebugApi(void);

#ifdef __cplusplus
}
#endif

#endif
