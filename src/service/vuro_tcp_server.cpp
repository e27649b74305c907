#include "service/vuro_tcp_server.h"

#include <memory>

#include "service/vuro_server_dispatcher.h"
#include "viz/viz_printf.h"
#include "viz/viz_singleton.h"
#include "viz/viz_socket_error.h"
#include "vuro/vuro_error.h"
#include "vuro/vuro_tcp_socket_adapter.h"
#include "vuro/vuro_tcp_stream.h"

namespace {

struct Tcp_Srv_Group : VIZ_Debug_Group {
    Tcp_Srv_Group() : VIZ_Debug_Group("vuro_tcp_srv", true, 1, 35) {}
};

const void* ep(const t_ip_endpoint& e) { return &e; }

// Connection threads need little stack: the stream buffers live on the heap.
constexpr unsigned kConnectionStack = 256 * 1024;

} // namespace

VIZ_Debug_Group& vuro_tcp_srv_debug_group()
{
    return *VIZ_Singleton<Tcp_Srv_Group>::instance();
}

// ---- connection ----------------------------------------------------------

VURO_TCP_Connection::VURO_TCP_Connection(TCP_Socket* socket,
                                         const std::vector<const vuro_module_def*>& modules)
    : VIZ_Thread("VURO_TCP_Connection", 0, kConnectionStack), socket_(socket), modules_(modules)
{
    id_.peer = socket_->peer_endpoint();
    id_.local = socket_->local_endpoint();
}

VURO_TCP_Connection::~VURO_TCP_Connection()
{
    stop_and_wait();
    VIZ_Guard g(lock_);
    if (owns_socket_)
        delete socket_;
    socket_ = nullptr;
}

const char* VURO_TCP_Connection::connection_id(char* buffer, size_t size) const
{
    VIZ_snprintf(buffer, size, "local(%pe) peer(%pe)", ep(id_.local), ep(id_.peer));
    return buffer;
}

void VURO_TCP_Connection::execute()
{
    VIZ_Debug_Group& log = vuro_tcp_srv_debug_group();
    VIZ_Debug_Print(log, 2, "%pe thread started\n", ep(id_.peer));
    try {
        VURO_Server_Dispatcher dispatcher;
        for (const vuro_module_def* def : modules_)
            dispatcher.register_module(def);
        VURO_TCP_Socket_Adapter adapter(socket_, TCP_Socket_Default_Timeout());
        auto stream = std::make_unique<VURO_TCP_Stream>(&adapter);
        while (!stop_requested())
            dispatcher.serve(stream.get());
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(log, 2, "%pe VIZ_Exception '%s'\n", ep(id_.peer), e.what());
    } catch (...) {
        VIZ_Debug_Print(log, 0, "%pe unexpected exception\n", ep(id_.peer));
    }
    {
        VIZ_Guard g(lock_);
        if (owns_socket_ && socket_)
            socket_->close();
    }
    VIZ_Debug_Print(log, 2, "%pe thread stopped\n", ep(id_.peer));
}

TCP_Socket* VURO_TCP_Connection::grab_socket()
{
    char text[128];
    VIZ_Debug_Print(vuro_tcp_srv_debug_group(), 3, "VURO_TCP_Connection, grab_socket, 0x%x, %s\n",
                    viz_short_address(this), connection_id(text, sizeof text));
    TCP_Socket* s;
    {
        VIZ_Guard g(lock_);
        owns_socket_ = false;
        s = socket_;
    }
    // The stop ends a pending receive; the socket survives only when the
    // thread was not blocked on it.
    stop_and_wait();
    if (s && s->handle() == INVALID_SOCKET) {
        delete s;
        return nullptr;
    }
    return s;
}

// ---- server --------------------------------------------------------------

VURO_TCP_Server::VURO_TCP_Server(uint16_t port, const vuro_module_def* const* modules,
                                 const t_ip_address* local_ip)
    : VIZ_Thread("", 0, 0)
{
    std::unique_ptr<TCP_Socket> s(new TCP_Socket(port, local_ip));
    connections_.reserve(16);
    modules_.reserve(16);
    for (; modules && *modules; ++modules) {
        modules_.push_back(*modules);
        VIZ_Debug_Print(vuro_tcp_srv_debug_group(), 2, "%d, module to register 0x%x\n", port,
                        viz_short_address(*modules));
    }
    s->listen();
    port_ = s->local_endpoint().port;
    listen_socket_ = s.release();
    start();
}

VURO_TCP_Server::~VURO_TCP_Server()
{
    stop_and_wait();
    {
        VIZ_Guard g(lock_);
        for (VURO_TCP_Connection*& c : connections_) {
            delete c;
            c = nullptr;
        }
        connections_.clear();
        modules_.clear();
    }
    delete listen_socket_;
    listen_socket_ = nullptr;
}

void VURO_TCP_Server::execute()
{
    VIZ_Debug_Group& log = vuro_tcp_srv_debug_group();
    VIZ_Debug_Print(log, 2, "listen thread started\n");
    try {
        while (!stop_requested()) {
            std::unique_ptr<TCP_Socket> s(listen_socket_->accept(-1));
            VIZ_ASSERT(s.get());
            if (!s)
                continue;
            VIZ_Guard g(lock_);
            auto* c = new VURO_TCP_Connection(s.get(), modules_);
            s.release();
            bool placed = false;
            for (VURO_TCP_Connection*& slot : connections_) {
                if (!slot) {
                    slot = c;
                    placed = true;
                    break;
                }
            }
            if (!placed)
                connections_.push_back(c);
            c->start();
            for (VURO_TCP_Connection*& slot : connections_) {
                if (slot && slot->finished()) {
                    delete slot;
                    slot = nullptr;
                    VIZ_Debug_Print(log, 3, "removed connection\n");
                }
            }
        }
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(log, 2, "listen thread, VIZ_Exception '%s'\n", e.what());
    } catch (...) {
        VIZ_Debug_Print(log, 0, "listen thread, unexpected exception\n");
    }
    VIZ_Debug_Print(log, 2, "listen thread stopped\n");
}

void VURO_TCP_Server::add_module_def(const vuro_module_def* def)
{
    VIZ_Debug_Print(vuro_tcp_srv_debug_group(), 2, "add_module_def\n");
    {
        VIZ_Guard g(lock_);
        modules_.push_back(def);
    }
    VIZ_Debug_Print(vuro_tcp_srv_debug_group(), 2, "module to register 0x%x\n", viz_short_address(def));
}

TCP_Socket* VURO_TCP_Server::grab_socket(const vuro_connection_id& id)
{
    VIZ_Guard g(lock_);
    for (VURO_TCP_Connection*& slot : connections_) {
        if (slot && slot->id() == id) {
            TCP_Socket* s = slot->grab_socket();
            delete slot;
            slot = nullptr;
            VIZ_Debug_Print(vuro_tcp_srv_debug_group(), 3, "grabbed connection\n");
            return s;
        }
    }
    char local[64], peer[64];
    VIZ_snprintf(local, sizeof local, "%pe", ep(id.local));
    VIZ_snprintf(peer, sizeof peer, "%pe", ep(id.peer));
    VIZ_Debug_Print(vuro_tcp_srv_debug_group(), 0, "grab_socket failed to find id: local(%s) peer(%s)\n",
                    local, peer);
    return nullptr;
}

void VURO_TCP_Server::shutdown_socket(const vuro_connection_id&)
{
    VIZ_Debug_Print(vuro_tcp_srv_debug_group(), 0, "VURO_TCP_Server, shutdown_socket is not supported\n");
}

size_t VURO_TCP_Server::connection_count()
{
    VIZ_Guard g(lock_);
    size_t n = 0;
    for (VURO_TCP_Connection* c : connections_)
        n += c != nullptr;
    return n;
}
