// Winsock codes of socket errors: the errno translation, the name table and
// the text of Socket_Error.

#include <cerrno>

#include <gtest/gtest.h>

#include "viz/viz_socket_error.h"

TEST(SocketError, ErrnoTranslatesToWinsockCodes)
{
    // Two pairs share a result: EAGAIN and EWOULDBLOCK both give 10035, and EPIPE gives 10054 like
    // ECONNRESET, so a Winsock code cannot be turned back into one errno.
    const struct {
        int err;
        int code;
    } cases[] = {
        {0, 0}, {EINTR, 10004}, {EBADF, 10009}, {EACCES, 10013}, {EFAULT, 10014}, {EINVAL, 10022}, {EMFILE, 10024}, {EAGAIN, 10035}, {EWOULDBLOCK, 10035}, {EINPROGRESS, 10036}, {EALREADY, 10037}, {ENOTSOCK, 10038}, {EMSGSIZE, 10040}, {ENOPROTOOPT, 10042}, {EOPNOTSUPP, 10045}, {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050}, {ENETUNREACH, 10051}, {ENETRESET, 10052}, {ECONNABORTED, 10053}, {ECONNRESET, 10054}, {EPIPE, 10054}, {ENOBUFS, 10055}, {EISCONN, 10056}, {ENOTCONN, 10057}, {ESHUTDOWN, 10058}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064}, {EHOSTUNREACH, 10065}, {ENOENT, ENOENT}, // no Winsock counterpart: passes through
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.code, WSA_From_Errno(c.err)) << "errno " << c.err;
}

TEST(SocketError, LastErrorReadsErrno)
{
    // The value is translated, not returned raw. Any library call between the failure and the read
    // may overwrite errno.
    errno = ECONNREFUSED;
    EXPECT_EQ(10061, WSA_Last_Error());
}

TEST(SocketError, NamesCoverTheWinsockListAndNothingElse)
{
    // The unnamed codes sit at the edges of the gaps: 10071 has a name and 10072 has none, 10090
    // has none and 10091 has one, and 10112 is followed by the unnamed 10113.
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {10004, "WSAEINTR"},
        {10009, "WSAEBADF"},
        {10024, "WSAEMFILE"},
        {10035, "WSAEWOULDBLOCK"},
        {10054, "WSAECONNRESET"},
        {10057, "WSAENOTCONN"},
        {10060, "WSAETIMEDOUT"},
        {10061, "WSAECONNREFUSED"},
        {10071, "WSAEREMOTE"},
        {10091, "WSASYSNOTREADY"},
        {10093, "WSANOTINITIALISED"},
        {10101, "WSAEDISCON"},
        {10102, "WSAENOMORE"},
        {10103, "WSAECANCELLED"},
        {10110, "WSA_E_NO_MORE"},
        {10111, "WSA_E_CANCELLED"},
        {10112, "WSAEREFUSED"},
        {0, "UNKNOWN"},
        {10005, "UNKNOWN"},
        {10034, "UNKNOWN"},
        {10072, "UNKNOWN"},
        {10090, "UNKNOWN"},
        {10094, "UNKNOWN"},
        {10100, "UNKNOWN"},
        {10113, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.name, WSA_Error_Name(c.code)) << c.code;
}

TEST(SocketError, MessageCarriesTheCodeAndItsName)
{
    // With a leading number the code is taken as given; the formatted text comes first and the
    // suffix ", error 10060 (WSAETIMEDOUT)" is appended to it.
    Socket_Error e(10060, "TCP, %s timed out", "open");
    EXPECT_EQ(10060, e.error_code());
    EXPECT_STREQ("TCP, open timed out, error 10060 (WSAETIMEDOUT)", e.what());

    // Without a leading number the code comes from errno, already translated: ECONNRESET is
    // reported as 10054.
    errno = ECONNRESET;
    Socket_Error last("TCP, %s failed", "recv");
    EXPECT_EQ(10054, last.error_code());
    EXPECT_STREQ("TCP, recv failed, error 10054 (WSAECONNRESET)", last.what());

    // A handler that catches the base type by reference still sees the full text, suffix included.
    const VIZ_Exception& base = last;
    EXPECT_STREQ(last.what(), base.what());
    Socket_Error copy(last);
    EXPECT_EQ(10054, copy.error_code());
}
