#include "vuro/vuro_tcp_socket_adapter.h"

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

int VURO_TCP_Socket_Adapter::read(void* buffer, int size)
{
    VIZ_Guard g(lock_);
    if (!valid_)
        throw_comm_error("VURO_TCP_Socket_Adapter::read, not valid", 10057);
    try {
        return static_cast<int>(socket_->recv(buffer, static_cast<size_t>(size), timeout_));
    } catch (const Socket_Error& e) {
        valid_ = false;
        throw_comm_error("VURO_TCP_Socket_Adapter::read", e.error_code());
    }
}

void VURO_TCP_Socket_Adapter::read_exact(void* buffer, int size)
{
    VIZ_Guard g(lock_);
    if (!valid_)
        throw_comm_error("VURO_TCP_Socket_Adapter::read_exact, not valid", 10057);
    try {
        socket_->recv_exact(buffer, static_cast<size_t>(size), timeout_);
    } catch (const Socket_Error& e) {
        valid_ = false;
        throw_comm_error("VURO_TCP_Socket_Adapter::read_exact", e.error_code());
    }
}

void VURO_TCP_Socket_Adapter::write(const void* buffer, int size)
{
    VIZ_Guard g(lock_);
    if (!valid_)
        throw_comm_error("VURO_TCP_Socket_Adapter::write, not valid", 10057);
    try {
        socket_->send(buffer, static_cast<size_t>(size), timeout_);
    } catch (const Socket_Error& e) {
        valid_ = false;
        throw_comm_error("VURO_TCP_Socket_Adapter::write", e.error_code());
    }
}
