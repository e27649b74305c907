/*
 * Turns stream reads and writes into TCP_Socket calls that follow one order: take the lock, check
 * the valid flag, work out the time left, call the socket, and convert a Socket_Error through
 * fail. The helpers remaining, fail and check_valid take no lock and rely on their caller holding
 * it, since they use the shared flag, deadline and cause. begin_call renews only the deadline; it
 * does not make a failed adapter valid again.
 */
#include "vuro/vuro_tcp_socket_adapter.h"

#include <algorithm>

#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/vuro_error.h"

VURO_TCP_Socket_Adapter::VURO_TCP_Socket_Adapter(TCP_Socket* socket, int timeout)
    : socket_(socket), timeout_(timeout), valid_(true)
{
}

VURO_TCP_Socket_Adapter::~VURO_TCP_Socket_Adapter() = default;

bool VURO_TCP_Socket_Adapter::valid() const
{
    VIZ_Guard g(lock_);
    return valid_;
}

void VURO_TCP_Socket_Adapter::begin_call()
{
    VIZ_Guard g(lock_);
    // A negative time-out sets no deadline, and remaining then hands that value on unchanged.
    deadline_set_ = timeout_ >= 0;
    if (deadline_set_)
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
}

int VURO_TCP_Socket_Adapter::remaining(const char* operation)
{
    if (!deadline_set_)
        return timeout_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                            std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.6 ms left counts as 0 and times out here; with a deadline
    // set, the socket is given at least 1 ms.
    if (left.count() > 0)
        return int(left.count());
    fail(operation, WSAETIMEDOUT);
}

void VURO_TCP_Socket_Adapter::fail(const char* operation, int code)
{
    valid_ = false;
    failure_.code = code;
    // The port is stored now because later calls rethrow failure_ without asking the socket.
    failure_.port = socket_->peer_endpoint().port;
    throw_comm_error(operation, code, failure_);
}

void VURO_TCP_Socket_Adapter::check_valid(const char* operation) const
{
    if (!valid_)
        throw_comm_error(operation, WSAENOTCONN, failure_);
}

int VURO_TCP_Socket_Adapter::read(void* buffer, int size) { return read_wanting(buffer, size, 1); }

int VURO_TCP_Socket_Adapter::read_wanting(void* buffer, int size, int wanted)
{
    VIZ_Guard g(lock_);
    check_valid("VURO_TCP_Socket_Adapter::read, not valid");
    const int timeout = remaining("VURO_TCP_Socket_Adapter::read");
    try {
        // A wanted below 1 is raised to 1, the value that plain read passes.
        return static_cast<int>(socket_->recv(buffer, static_cast<size_t>(size), timeout, nullptr,
                                              static_cast<size_t>(std::max(wanted, 1))));
    } catch (const Socket_Error& e) {
        fail("VURO_TCP_Socket_Adapter::read", e.error_code());
    }
}

void VURO_TCP_Socket_Adapter::read_exact(void* buffer, int size)
{
    VIZ_Guard g(lock_);
    check_valid("VURO_TCP_Socket_Adapter::read_exact, not valid");
    // Piece by piece, each with what is left of the deadline.
    char* at = static_cast<char*>(buffer);
    size_t left = static_cast<size_t>(size);
    while (left > 0) {
        // Worked out again for each piece: if the first uses 3000 ms of a 5000 ms deadline, the
        // second gets about 2000.
        const int timeout = remaining("VURO_TCP_Socket_Adapter::read_exact");
        try {
            const size_t got = socket_->recv(at, left, timeout);
            at += got;
            left -= got;
        } catch (const Socket_Error& e) {
            fail("VURO_TCP_Socket_Adapter::read_exact", e.error_code());
        }
    }
}

void VURO_TCP_Socket_Adapter::write(const void* buffer, int size) { send(buffer, size, false); }

void VURO_TCP_Socket_Adapter::write_more(const void* buffer, int size) { send(buffer, size, true); }

void VURO_TCP_Socket_Adapter::send(const void* buffer, int size, bool more)
{
    VIZ_Guard g(lock_);
    check_valid("VURO_TCP_Socket_Adapter::write, not valid");
    const int timeout = remaining("VURO_TCP_Socket_Adapter::write");
    try {
        socket_->send(buffer, static_cast<size_t>(size), timeout, nullptr, more);
    } catch (const Socket_Error& e) {
        fail("VURO_TCP_Socket_Adapter::write", e.error_code());
    }
}
