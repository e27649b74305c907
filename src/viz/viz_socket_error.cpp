/*
 * Translates errno values into Winsock numbers, turns those numbers into symbolic names or plain
 * words, and builds exception messages from them. A failure travels from errno through
 * WSA_From_Errno into the code kept by Socket_Error, whose constructors then call build to add the
 * number and its name to the caller's text. Both constructors store the code before they format,
 * because formatting may allocate and so change errno.
 */
#include "viz/viz_socket_error.h"

#include <cerrno>
#include <cstdarg>

// Several errno values share one result (EMFILE and ENFILE both give 10024), so the translation
// cannot be reversed. An unlisted value comes back as it is: ENOENT, 2 on Linux, stays 2. Linux
// errno values lie far below 10000, so they cannot be mistaken for a Winsock code.
int WSA_From_Errno(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    // A second label for an equal value would be a duplicate case and would not compile.
    case EAGAIN: return 10035; // EWOULDBLOCK is the same value on Linux
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045; // ENOTSUP is the same value on Linux
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // A write to a connection that the peer has reset or closed: Winsock
    // reports both as a reset.
    case ECONNRESET:
    case EPIPE: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return err;
    }
}

// Reads errno without clearing it, so the result means something only directly after a failed
// call, before another library call overwrites errno.
int WSA_Last_Error() { return WSA_From_Errno(errno); }

namespace {

// Indexed by code minus 10035, so the position of an entry decides its meaning: 10060 takes entry
// 25, WSAETIMEDOUT. An unused number inside the range would still need an entry to hold its place.
const char* const kNames10035[] = {
    "WSAEWOULDBLOCK",     // 10035
    "WSAEINPROGRESS",     // 10036
    "WSAEALREADY",        // 10037
    "WSAENOTSOCK",        // 10038
    "WSAEDESTADDRREQ",    // 10039
    "WSAEMSGSIZE",        // 10040
    "WSAEPROTOTYPE",      // 10041
    "WSAENOPROTOOPT",     // 10042
    "WSAEPROTONOSUPPORT", // 10043
    "WSAESOCKTNOSUPPORT", // 10044
    "WSAEOPNOTSUPP",      // 10045
    "WSAEPFNOSUPPORT",    // 10046
    "WSAEAFNOSUPPORT",    // 10047
    "WSAEADDRINUSE",      // 10048
    "WSAEADDRNOTAVAIL",   // 10049
    "WSAENETDOWN",        // 10050
    "WSAENETUNREACH",     // 10051
    "WSAENETRESET",       // 10052
    "WSAECONNABORTED",    // 10053
    "WSAECONNRESET",      // 10054
    "WSAENOBUFS",         // 10055
    "WSAEISCONN",         // 10056
    "WSAENOTCONN",        // 10057
    "WSAESHUTDOWN",       // 10058
    "WSAETOOMANYREFS",    // 10059
    "WSAETIMEDOUT",       // 10060
    "WSAECONNREFUSED",    // 10061
    "WSAELOOP",           // 10062
    "WSAENAMETOOLONG",    // 10063
    "WSAEHOSTDOWN",       // 10064
    "WSAEHOSTUNREACH",    // 10065
    "WSAENOTEMPTY",       // 10066
    "WSAEPROCLIM",        // 10067
    "WSAEUSERS",          // 10068
    "WSAEDQUOT",          // 10069
    "WSAESTALE",          // 10070
    "WSAEREMOTE",         // 10071
};

const char* const kNames10101[] = {
    "WSAEDISCON",             // 10101
    "WSAENOMORE",             // 10102
    "WSAECANCELLED",          // 10103
    "WSAEINVALIDPROCTABLE",   // 10104
    "WSAEINVALIDPROVIDER",    // 10105
    "WSAEPROVIDERFAILEDINIT", // 10106
    "WSASYSCALLFAILURE",      // 10107
    "WSASERVICE_NOT_FOUND",   // 10108
    "WSATYPE_NOT_FOUND",      // 10109
    "WSA_E_NO_MORE",          // 10110
    "WSA_E_CANCELLED",        // 10111
    "WSAEREFUSED",            // 10112
};

// These checks catch a missing or surplus entry (37 and 12 are expected), but not two entries in
// the wrong order.
static_assert(sizeof(kNames10035) / sizeof(kNames10035[0]) == 10071 - 10035 + 1);
static_assert(sizeof(kNames10101) / sizeof(kNames10101[0]) == 10112 - 10101 + 1);

} // namespace

const char* WSA_Error_Name(int code)
{
    switch (code) {
    case 10004: return "WSAEINTR";
    case 10009: return "WSAEBADF";
    case 10013: return "WSAEACCES";
    case 10014: return "WSAEFAULT";
    case 10022: return "WSAEINVAL";
    case 10024: return "WSAEMFILE";
    case 10091: return "WSASYSNOTREADY";
    case 10092: return "WSAVERNOTSUPPORTED";
    case 10093: return "WSANOTINITIALISED";
    default: break;
    }
    // The bounds must match the first and last entry of the table, since the subtraction below has
    // no other range check.
    if (code >= 10035 && code <= 10071)
        return kNames10035[code - 10035];
    if (code >= 10101 && code <= 10112)
        return kNames10101[code - 10101];
    return "UNKNOWN";
}

const char* WSA_Cause_Text(int code)
{
    switch (code) {
    // Success gives an empty text here, whereas WSA_Error_Name has no entry for 0 and answers
    // "UNKNOWN".
    case 0: return "";
    case WSAETIMEDOUT: return "timed out";
    case WSAECONNRESET: return "reset by the peer";
    case WSAECONNREFUSED: return "refused";
    case WSAENOTCONN: return "closed by the peer";
    case WSAECONNABORTED: return "aborted";
    case WSAESHUTDOWN: return "shut down";
    case WSAEHOSTUNREACH: return "no route to the host";
    case WSAENETUNREACH: return "network unreachable";
    case WSAEADDRNOTAVAIL: return "address not available";
    case WSAEMFILE: return "too many open files";
    case WSAENOBUFS: return "out of buffer space";
    case WSA_E_CANCELLED: return "cancelled";
    default: return WSA_Error_Name(code);
    }
}

// ---------------------------------------------------------------------------

Socket_Error::Socket_Error(const char* format, ...) : error_code_(WSA_Last_Error())
{
    va_list args;
    va_start(args, format);
    build(format, args);
    va_end(args);
}

// Stores the code untranslated, so callers pass a Winsock number; a raw errno such as 110 would be
// named "UNKNOWN".
Socket_Error::Socket_Error(int code, const char* format, ...) : error_code_(code)
{
    va_list args;
    va_start(args, format);
    build(format, args);
    va_end(args);
}

// Needs error_code_ to be set already. The caller's text is formatted first and then inserted as a
// %s argument, so percent signs in the finished text are not read as conversions. The caller keeps
// ownership of args and ends it.
void Socket_Error::build(const char* format, va_list args)
{
    VIZ_String text;
    text.vformat(format, args);
    VIZ_String message;
    // With the text "connect failed" and code 10061 the message is "connect failed, error 10061
    // (WSAECONNREFUSED)".
    message.format("%s, error %u (%s)", text.c_str(), static_cast<unsigned>(error_code_),
                   WSA_Error_Name(error_code_));
    set_message(message);
}
