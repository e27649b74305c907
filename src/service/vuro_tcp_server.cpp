#include "service/vuro_tcp_server.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>

#include "service/vuro_server_dispatcher.h"
#include "viz/viz_printf.h"
#include "viz/viz_singleton.h"
#include "viz/viz_socket_error.h"
#include "vuro/vuro_error.h"
#include "vuro/vuro_tcp_stream.h"

namespace {

// The group owns the bounded kinds of line that peers cause, so that they
// live exactly as long as the group they write to.
struct TcpSrvGroup : VIZ_Debug_Group {
    TcpSrvGroup() : VIZ_Debug_Group("vuro_tcp_srv", true, 1, VIZ_Debug_Settings::default_flags) {}
    BoundedLines ended{*this, 2, "connections their peers ended or let time out"};
    BoundedLines bad_requests{*this, 1, "unreadable requests"};
};

TcpSrvGroup& group() { return *VIZ_Singleton<TcpSrvGroup>::instance(); }

// A peer that hangs up or stalls ends its connection: routine, and bounded.
[[noreturn]] void PeerEnded(const char* what, int code)
{
    group().ended.Print("%s failed, error %d (%s)\n", what, code, WSA_Error_Name(code));
    throw VURO_Communication_Error();
}

const void* ep(const t_ip_endpoint& e) { return &e; }

// Connection threads need little stack: the stream buffers live on the heap.
constexpr unsigned kConnectionStack = 256 * 1024;

// Back-off after a failed accept: a descriptor shortage lasts until some
// connection ends (which wakes the wait early), so retrying at once would
// only spin on the pending client.
constexpr int kFirstBackoffMs = 10;
constexpr int kMaxBackoffMs = 1000;

size_t record_limit(const vuro_module_def* def)
{
    return def->max_record_size_ ? def->max_record_size_ : vuro_default_record_limit;
}

int idle_timeout_ms(const vuro_module_def* def)
{
    return static_cast<int>(def->idle_timeout_ms_ ? def->idle_timeout_ms_ : vuro_default_idle_timeout_ms);
}

using Clock = std::chrono::steady_clock;

// The connection's byte stream with one deadline per input record: the
// wait for a record and all of its bytes share it, so a peer that sends a
// byte now and then cannot hold the connection beyond it. A send waits at
// most the connection's idle time-out.
class RecordDeadlineAdapter : public VURO_TCP_Socket {
public:
    RecordDeadlineAdapter(TCP_Socket* socket, int send_timeout_ms)
        : socket_(socket), send_timeout_ms_(send_timeout_ms)
    {
    }
    void release() override {}
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    int read(void* buffer, int size) override
    {
        try {
            return static_cast<int>(socket_->recv(buffer, static_cast<size_t>(size), left_ms()));
        } catch (const Socket_Error& e) {
            PeerEnded("read", e.error_code());
        }
    }
    void read_exact(void* buffer, int size) override
    {
        char* p = static_cast<char*>(buffer);
        while (size > 0) {
            const int n = read(p, size);
            p += n;
            size -= n;
        }
    }
    void write(const void* buffer, int size) override { send(buffer, size, false); }
    void write_more(const void* buffer, int size) override { send(buffer, size, true); }

private:
    void send(const void* buffer, int size, bool more)
    {
        try {
            socket_->send(buffer, static_cast<size_t>(size), send_timeout_ms_, nullptr, more);
        } catch (const Socket_Error& e) {
            PeerEnded("write", e.error_code());
        }
    }
    int left_ms() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0)
            PeerEnded("read", 10060); // WSAETIMEDOUT
        return static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }

    TCP_Socket* socket_;
    int send_timeout_ms_;
    Clock::time_point deadline_;
};

} // namespace

VIZ_Debug_Group& vuro_tcp_srv_debug_group()
{
    return group();
}

BoundedLines& vuro_server_bad_request_lines() { return group().bad_requests; }

// ---- connection ----------------------------------------------------------

VURO_TCP_Connection::VURO_TCP_Connection(TCP_Socket* socket,
                                         const std::vector<const vuro_module_def*>& modules,
                                         VIZ_Event* ended, const std::atomic<int64_t>* grace_ms)
    : VIZ_Thread("vuro-conn", 0, kConnectionStack),
      socket_(socket),
      modules_(modules),
      ended_event_(ended),
      grace_ms_(grace_ms)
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
        dispatcher.set_peer(id_.peer);
        // Until a servant says that its peer is proven, the tightest limits
        // of the modules hold; then the widest.
        size_t max_record = 0, min_record = SIZE_MAX;
        int idle_ms = 0, min_idle_ms = INT32_MAX;
        for (const vuro_module_def* def : modules_) {
            dispatcher.register_module(def);
            max_record = std::max(max_record, record_limit(def));
            min_record = std::min(min_record, record_limit(def));
            idle_ms = std::max(idle_ms, idle_timeout_ms(def));
            min_idle_ms = std::min(min_idle_ms, idle_timeout_ms(def));
        }
        if (modules_.empty()) {
            max_record = min_record = vuro_default_record_limit;
            idle_ms = min_idle_ms = static_cast<int>(vuro_default_idle_timeout_ms);
        }
        // The idle time-out bounds the wait for each record and the reading
        // of all of it: a peer that goes quiet, or only drips, between
        // calls or inside one, loses the connection; so does a peer that
        // was asked for a proof and did not give it in time.
        RecordDeadlineAdapter adapter(socket_, idle_ms);
        auto stream = std::make_unique<VURO_TCP_Stream>(&adapter);
        while (!stop_requested()) {
            const bool proven = dispatcher.proven();
            proven_.store(proven);
            stream->set_max_record_size(proven ? max_record : min_record);
            Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(proven ? idle_ms : min_idle_ms);
            Clock::time_point proof;
            if (!proven && dispatcher.proof_due(&proof))
                deadline = std::min(deadline, proof);
            // A newcomer's first call is due by the end of its grace,
            // however it drips its bytes.
            if (!proven && !called_.load() && grace_ms_)
                deadline = std::min(deadline, accepted_ + std::chrono::milliseconds(grace_ms_->load()));
            adapter.set_deadline(deadline);
            dispatcher.read_header(stream.get());
            if (!called_.load())
                first_call_since_.store(Clock::now().time_since_epoch().count());
            dispatcher.dispatch(stream.get());
            // Proven first: a client proven by this call is never seen as
            // one that called and proved nothing; the first call's shelter
            // ends only then, so that the proof's answer is never followed
            // by a close to make room.
            proven_.store(dispatcher.proven());
            called_.store(true);
        }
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
    ended_.store(true);
    if (ended_event_)
        ended_event_->signal();
}

void VURO_TCP_Connection::evict()
{
    evicted_.store(true);
    // Ends the blocking receive; the thread closes the socket on its way out.
    stop();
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
                                 const t_ip_address* local_ip, size_t max_connections)
    : VIZ_Thread("vuro-server", 0, 0),
      max_connections_(max_connections),
      evicted_lines_(vuro_tcp_srv_debug_group(), 1, "unproven clients closed to make room")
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

void VURO_TCP_Server::on_stop()
{
    wake_.signal();
}

void VURO_TCP_Server::execute()
{
    VIZ_Debug_Group& log = vuro_tcp_srv_debug_group();
    VIZ_Debug_Print(log, 2, "listen thread started\n");
    int backoff_ms = 0; // grows while accepts keep failing
    bool pause = false;
    while (!stop_requested()) {
        // Waiting here rather than in accept lets an ended connection be
        // deleted at once; after a failed accept the wait is a pause, which
        // an ending connection (freeing its descriptors) cuts short.
        uint32_t r = WAIT_TIMEOUT;
        if (pause)
            VIZ_WaitFor(wake_, backoff_ms);
        else
            r = VIZ_WaitFor_Fd(listen_socket_->handle(), POLLIN, &wake_, INFINITE);
        pause = false;
        sweep();
        if (stop_requested())
            break;
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT)
            continue;
        if (r == WAIT_OBJECT_0 && accept_one(backoff_ms ? 2 : 1)) {
            backoff_ms = 0;
            continue;
        }
        backoff_ms = backoff_ms ? std::min(backoff_ms * 2, kMaxBackoffMs) : kFirstBackoffMs;
        pause = true;
    }
    VIZ_Debug_Print(log, 2, "listen thread stopped\n");
}

bool VURO_TCP_Server::accept_one(int log_level)
{
    VIZ_Debug_Group& log = vuro_tcp_srv_debug_group();
    try {
        accept_or_refuse();
        return true;
    } catch (const VIZ_Exception& e) {
        if (!stop_requested())
            VIZ_Debug_Print(log, log_level, "listen thread, VIZ_Exception '%s'\n", e.what());
    } catch (...) {
        VIZ_Debug_Print(log, 0, "listen thread, unexpected exception\n");
    }
    return false;
}

void VURO_TCP_Server::accept_or_refuse()
{
    VIZ_Debug_Group& log = vuro_tcp_srv_debug_group();
    std::unique_ptr<TCP_Socket> s(listen_socket_->accept(-1));
    VIZ_ASSERT(s.get());
    if (!s)
        return;
    const t_ip_address address = s->peer_endpoint().addr;
    const t_ip_address host = ip_address_host(address);
    VIZ_Guard g(lock_);
    size_t live = 0, of_address = 0, of_host = 0;
    for (VURO_TCP_Connection* c : connections_) {
        if (!c || c->ended() || c->evicted())
            continue;
        ++live;
        if (!c->proven()) {
            of_address += c->id().peer.addr == address;
            of_host += ip_address_host(c->id().peer.addr) == host;
        }
    }
    // The newcomer's address, then its host, then the port: the first
    // whose share is taken gives the place.
    const Scope scope = of_address >= address_share() ? Scope::kAddress
        : of_host >= host_share()                     ? Scope::kHost
        : live >= max_connections_                    ? Scope::kPort
                                                      : Scope::kNone;
    if (scope != Scope::kNone) {
        VURO_TCP_Connection* victim = make_room(scope, address, of_address, of_host);
        if (!victim) {
            if (refused_++ == 0)
                VIZ_Debug_Print(log, 1, "%u connections: limit reached, closing new clients (first %pe)\n",
                                static_cast<unsigned>(live), ep(s->peer_endpoint()));
            return; // the socket closes here
        }
        evicted_lines_.Print("%u connections: limit reached, closing the unproven %pe for %pe\n",
                             static_cast<unsigned>(live), ep(victim->id().peer), ep(s->peer_endpoint()));
        victim->evict();
    } else if (refused_) {
        VIZ_Debug_Print(log, 1, "below the connection limit again, %u clients were closed\n", refused_);
        refused_ = 0;
    }
    std::unique_ptr<VURO_TCP_Connection> c(new VURO_TCP_Connection(s.get(), modules_, &wake_, &grace_ms_));
    s.release();
    c->start();
    auto slot = std::find(connections_.begin(), connections_.end(), nullptr);
    if (slot != connections_.end())
        *slot = c.release();
    else
        connections_.push_back(c.release());
}

VURO_TCP_Connection* VURO_TCP_Server::make_room(Scope scope, const t_ip_address& address, size_t of_address,
                                                size_t of_host)
{
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds grace(grace_ms_.load());
    const t_ip_address host = ip_address_host(address);
    const auto within = [&](const VURO_TCP_Connection* c) {
        return scope == Scope::kPort || (scope == Scope::kHost ? ip_address_host(c->id().peer.addr) == host : c->id().peer.addr == address);
    };
    // Unproven places per host and per address within the scope, with the
    // oldest of each that may be closed, and the oldest of each at all.
    struct Group {
        t_ip_address key;
        size_t places;
        VURO_TCP_Connection* closable;
        VURO_TCP_Connection* oldest;
    };
    std::vector<Group> hosts, addresses;
    const auto group = [](std::vector<Group>& groups, const t_ip_address& key) -> Group& {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
        if (it == groups.end())
            it = groups.insert(groups.end(), Group{key, 0, nullptr, nullptr});
        return *it;
    };
    std::vector<VURO_TCP_Connection*> unproven;
    for (VURO_TCP_Connection* c : connections_) {
        if (!c || c->ended() || c->evicted() || c->proven() || !within(c))
            continue;
        unproven.push_back(c);
        ++group(hosts, ip_address_host(c->id().peer.addr)).places;
        ++group(addresses, c->id().peer.addr).places;
    }
    // A connection may be closed once past its grace, or answered and
    // still unproven, when its address holds more places than the
    // newcomer's (another address's client in the middle of its proof
    // keeps its place). The list keeps the order of acceptance except
    // where a freed slot was reused, so the age is the connection's own.
    const auto older = [](VURO_TCP_Connection* a, VURO_TCP_Connection* b) {
        return !b || a->accepted() < b->accepted();
    };
    for (VURO_TCP_Connection* c : unproven) {
        // A first call being served (a client in the middle of its proof)
        // holds its place for a while, whatever the connection's age.
        if (c->sheltered(now, kCallShelter))
            continue;
        Group& a = group(addresses, c->id().peer.addr);
        Group& h = group(hosts, ip_address_host(c->id().peer.addr));
        const bool closable = c->called() || now - c->accepted() >= grace;
        if (closable && (scope == Scope::kAddress || a.places > of_address) && older(c, h.closable))
            h.closable = c;
        if (older(c, a.oldest))
            a.oldest = c;
        if (older(c, h.oldest))
            h.oldest = c;
    }
    // The host with the most places pays, among those that can.
    const Group* payer = nullptr;
    for (const Group& h : hosts)
        if (h.closable && (!payer || h.places > payer->places))
            payer = &h;
    if (payer)
        return payer->closable;
    // Else the oldest of the address with the most places, whatever it
    // sent, when that address holds at least two more than the newcomer's,
    // else of such a host: a newcomer's place is no prize that opening
    // connections, silent or dripping, at any rate can keep.
    for (const Group& a : addresses)
        if (a.oldest && a.places > of_address + 1 && (!payer || a.places > payer->places))
            payer = &a;
    if (payer)
        return payer->oldest;
    for (const Group& h : hosts)
        if (h.oldest && !(h.key == host) && h.places > of_host + 1 && (!payer || h.places > payer->places))
            payer = &h;
    if (payer)
        return payer->oldest;
    // Else, when the newcomer's host is full and its address holds none of
    // it, the host's oldest: addresses of one host are many and cheap, so
    // connections holding one place each must not keep its other clients
    // out either.
    if (scope == Scope::kHost && of_address == 0)
        for (const Group& h : hosts)
            if (h.key == host)
                return h.oldest;
    return nullptr;
}

void VURO_TCP_Server::sweep()
{
    VIZ_Guard g(lock_);
    for (VURO_TCP_Connection*& slot : connections_) {
        if (slot && slot->ended()) {
            delete slot;
            slot = nullptr;
            VIZ_Debug_Print(vuro_tcp_srv_debug_group(), 3, "removed connection\n");
        }
    }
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

size_t VURO_TCP_Server::live_count()
{
    VIZ_Guard g(lock_);
    size_t n = 0;
    for (VURO_TCP_Connection* c : connections_)
        n += c && !c->ended() && !c->evicted();
    return n;
}

size_t VURO_TCP_Server::connection_count()
{
    VIZ_Guard g(lock_);
    size_t n = 0;
    for (VURO_TCP_Connection* c : connections_)
        n += c != nullptr;
    return n;
}
