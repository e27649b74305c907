/*
 * Keeps the code of the last failed call separately for each thread and turns codes into English
 * text. A service call that fails stores its code with SetLastError and shows the failure in its
 * return value; the caller then reads the code with GetLastError on the same thread, before a
 * later failure there overwrites it. ErrorText does not touch that state: it translates whatever
 * code it is handed.
 */
#include "platform/scm/scm.h"

namespace scm {

namespace {
// Two threads that fail at the same time each keep their own code. A new thread starts at 0.
thread_local uint32_t t_last_error = 0;
}

uint32_t GetLastError() { return t_last_error; }
// Successful service calls do not reset the slot, so its value says something only right after a
// call that reported failure.
void SetLastError(uint32_t code) { t_last_error = code; }

// Returns string literals, which the caller must not free and may keep for the life of the
// process. A code with no entry here gives nullptr, so test the result before printing it.
const char* ErrorText(uint32_t code)
{
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_INVALID_LEVEL: return "The system call level is not correct.";
    case ERROR_BAD_EXE_FORMAT: return "The program is not a valid application.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_NO_THREAD: return "A thread could not be created for the service.";
    case ERROR_SERVICE_DATABASE_LOCKED: return "The service database is locked.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_INVALID_SERVICE_ACCOUNT:
        return "The account name is invalid or does not exist, or the password is invalid for the account name "
               "specified.";
    case ERROR_SERVICE_DISABLED:
        return "The service cannot be started, either because it is disabled or because it has no enabled devices "
               "associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
    case ERROR_DATABASE_DOES_NOT_EXIST: return "The database specified does not exist.";
    // The service's own number is not part of this text; it travels in dwServiceSpecificExitCode
    // of the status.
    case ERROR_SERVICE_SPECIFIC_ERROR: return "The service has returned a service-specific error code.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_LOGON_FAILED: return "The service did not start due to a logon failure.";
    case ERROR_INVALID_SERVICE_LOCK: return "The specified service database lock is invalid.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_SERVICE_NOT_IN_EXE:
        return "The executable program that this service is configured to run in does not implement the service.";
    default: return nullptr;
    }
}

} // namespace scm
