#pragma once
// Socket errors of the system, expressed as Winsock codes.
//
// Every socket failure that the runtime reports carries a Winsock number
// (10060 for a time-out, 10061 for a refused connection, ...), because
// callers, log readers and peers know those numbers. errno is translated in
// exactly one place, WSA_From_Errno; WSA_Last_Error is "the calling thread's
// last socket error" (errno, translated) for code that has just seen a
// socket or SSL call fail.
//
// WSA_Cause_Text names what a code means for a connection in a few plain
// words ("timed out", "refused", ...), for status texts and log lines.
//
// Socket_Error is the exception of the socket wrapper. Its message is the
// caller's text followed by ", error <code> (<name>)".

#include <cstdarg>
#include <cstdint>

#include "viz/viz_exception.h"

// Winsock codes the runtime produces or tests for.
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEMSGSIZE = 10040,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETUNREACH = 10051,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTUNREACH = 10065,
    WSANOTINITIALISED = 10093,
    WSA_E_CANCELLED = 10111,
};

// The Winsock code for an errno value. Values with no Winsock counterpart
// pass through unchanged (and are named "UNKNOWN").
int WSA_From_Errno(int err);

// The calling thread's last socket error as a Winsock code (errno, translated).
int WSA_Last_Error();

// What the code means for a connection, lower case and static: "timed
// out" (10060), "reset by the peer" (10054), "refused" (10061), "closed by
// the peer" (10057: the socket reads a peer's orderly close as that),
// "aborted", "no route to the host", "cancelled" ...; another code gives
// its symbolic name (WSA_Error_Name), 0 gives "".
const char* WSA_Cause_Text(int code);

// The standard Winsock symbolic name of a code ("WSAETIMEDOUT" for 10060),
// "UNKNOWN" for a code outside the Winsock error list. Static text.
const char* WSA_Error_Name(int code);

class Socket_Error : public VIZ_Exception {
public:
    // Takes the code from WSA_Last_Error before anything else can change errno.
    explicit Socket_Error(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
    Socket_Error(int code, const char* format, ...) VIZ_PRINTF_FORMAT(3, 4);
    Socket_Error(const Socket_Error& other) = default;
    Socket_Error& operator=(const Socket_Error& other) = default;

    int error_code() const { return error_code_; }

private:
    void build(const char* format, va_list args) VIZ_PRINTF_FORMAT(2, 0);

    int32_t error_code_;
};
