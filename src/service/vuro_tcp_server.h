// The VURO TCP server: a listening thread that accepts clients on one port
// and one VURO_TCP_Connection thread per client, each reading calls from
// its record-marked stream and serving them through its own dispatcher.
//
// VURO_TCP_Server_Base is the server as its users see it: modules can be
// added for connections accepted later, and the socket of a connection can
// be taken out of the server.
//
// Ownership: the server owns its listening socket and its connections; each
// connection owns its socket (until grabbed), its dispatcher and, through
// it, its servants. Module definitions are constant tables that outlive the
// server.
//
// Threads: one listening thread per server, one thread per connection.
// The server lock guards the connection list and the module list. Blocking
// socket calls end on the calling thread's stop event, which is how the
// destructor ends every thread: deleting a server stops and joins the
// listening thread and every connection thread and closes every socket.
// A connection that ends wakes the listening thread, which deletes it at
// once.
//
// Bounds (the port may be open to every interface): at most max_connections
// clients are served at once, and of the connections that have proven
// nothing one address holds at most a quarter of the places
// (address_share) and one host at most half (host_share; ip_address_host:
// every loopback address is one host, others are grouped by /24 and /64).
// A new client whose address, else whose host, holds its share, else that
// finds the port full, takes the place of the oldest connection that has
// proven nothing and may be closed, within that address, host or port, of
// the host that holds the most unproven connections there.
// A newcomer's grace is a deadline: a connection that has neither been
// proven nor sent a whole call within kNewcomerGrace of its acceptance is
// closed, whatever bytes it sent meanwhile. Within its grace it may not be
// closed to make room unless it has been answered a call and is still
// unproven (it got what it came for): a flood of newcomers then closes the
// flood's older connections, never a client in the middle of its proof;
// nor may a connection whose address holds no more unproven places than
// the newcomer's, unless it is the newcomer's own. When no such place may
// be taken, the oldest unproven connection, silent or not, of the address
// that holds the most unproven places gives way, if that address holds at
// least two more than the newcomer's, else the oldest of another host that
// holds at least two more than the newcomer's host, else, when the
// newcomer's host is full and its address holds none of it, the host's
// oldest (addresses are many within a host): connections opened at any
// rate, silent or sending a byte now and then, from few addresses or one
// place each from many, keep neither another address's client out nor
// more than their share. A connection whose first call is being served (a
// client in the middle of its proof, whose answer may take seconds on a
// loaded machine) is closed for none of these reasons until kCallShelter
// after that call arrived. A connection whose servant reported its peer proven is never
// closed to make room, so unproven connections cannot keep a proven client
// out; when no place may be taken (every place proven or in its grace, the
// flood's addresses no larger than the newcomer's, or the newcomer's own),
// the newcomer is closed as soon as it is accepted. The lines about closed clients are bounded per
// minute (BoundedLines). A connection accepts input records up to the smallest record limit of its
// modules, and each record (the wait for it included) must arrive within
// the shortest idle time-out of its modules (vuro_module_def); once a
// servant reports its peer proven, the largest limit and the longest
// time-out hold. A servant may demand the proof within a time
// (require_proof): the connection is closed when it does not come. So the
// memory held for peers stays within max_connections times the record
// limit, plus a stack and two 4 KiB buffers per connection. A failed accept (no free
// descriptor, no memory, a thread that cannot start) is logged and retried
// after a short back-off that grows to one second; it never ends the
// listening thread.
//
// Failure: a port that cannot be bound or listened on throws the socket's
// Socket_Error from the constructor, leaving no thread running. A client
// that sends what cannot be read loses only its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "viz/bounded_lines.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_debug.h"
#include "viz/viz_event.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_tcp_socket.h"
#include "viz/viz_thread.h"
#include "vuro/ipc/vuro_module_def.h"

// The "vuro_tcp_srv" log group (enabled, level 1, default flags).
VIZ_Debug_Group& vuro_tcp_srv_debug_group();
// Requests a peer sent that cannot be served (an unknown module, interface
// or member, a record that does not decode): level 1 on "vuro_tcp_srv",
// bounded per interval. A connection its peer ended or let time out is a
// level-2 line of the same group, bounded too.
BoundedLines& vuro_server_bad_request_lines();

// Identifies an accepted connection by both of its endpoints.
struct vuro_connection_id {
    t_ip_endpoint peer;
    t_ip_endpoint local;

    bool operator==(const vuro_connection_id& other) const
    {
        return peer == other.peer && local == other.local;
    }
};

class VURO_TCP_Server_Base {
public:
    virtual ~VURO_TCP_Server_Base() = default;
    // Adds a module for connections accepted from now on.
    virtual void add_module_def(const vuro_module_def* def) = 0;
    // Takes the socket of the connection with this id out of the server
    // (the caller owns it); null when no connection matches or its socket
    // did not survive the stop of its thread.
    virtual TCP_Socket* grab_socket(const vuro_connection_id& id) = 0;
    // Not supported: writes its line only.
    virtual void shutdown_socket(const vuro_connection_id& id) = 0;
};

class VURO_TCP_Connection : public VIZ_Thread {
public:
    // Takes ownership of the socket; modules is copied. ended, when given,
    // is signalled when the thread is about to end; grace_ms, when given,
    // is the time from its acceptance by which its first call must have
    // come unless it is proven first. Both must outlive the connection.
    VURO_TCP_Connection(TCP_Socket* socket, const std::vector<const vuro_module_def*>& modules,
                        VIZ_Event* ended = nullptr, const std::atomic<int64_t>* grace_ms = nullptr);
    ~VURO_TCP_Connection() override;

    void execute() override;

    // True once the thread has served its last call (it may still be on
    // its way out; deleting the connection joins it).
    bool ended() const { return ended_.load(); }
    const vuro_connection_id& id() const { return id_; }
    // True once a servant reported the peer proven.
    bool proven() const { return proven_.load(); }
    // True once a call was served (and proven() says whether a proof
    // followed).
    bool called() const { return called_.load(); }
    // True while its first call, arrived less than shelter ago, is being
    // served (a client's proof, a round trip to the client): not a
    // connection to close to make room, whatever its age. A connection
    // answered once is not: it got what it came for.
    bool sheltered(std::chrono::steady_clock::time_point now, std::chrono::milliseconds shelter) const
    {
        const int64_t since = first_call_since_.load();
        return since != 0 && !called_.load() &&
            now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since)) < shelter;
    }
    // Closes the connection to make room: its thread ends soon.
    void evict();
    bool evicted() const { return evicted_.load(); }
    std::chrono::steady_clock::time_point accepted() const { return accepted_; }
    // "local(%pe) peer(%pe)" into the buffer.
    const char* connection_id(char* buffer, size_t size) const;
    // Stops the thread and hands the socket out (null when it is closed).
    TCP_Socket* grab_socket();

private:
    VIZ_Critical_Section lock_;
    TCP_Socket* socket_;
    std::vector<const vuro_module_def*> modules_;
    vuro_connection_id id_;
    bool owns_socket_ = true;
    VIZ_Event* ended_event_;
    const std::atomic<int64_t>* grace_ms_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> proven_{false};
    std::atomic<bool> called_{false};
    std::atomic<bool> evicted_{false};
    // When its first call arrived (steady clock ticks); 0 before.
    std::atomic<int64_t> first_call_since_{0};
    const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
};

class VURO_TCP_Server : public VIZ_Thread, public VURO_TCP_Server_Base {
public:
    static constexpr size_t default_max_connections = 64;
    static constexpr std::chrono::milliseconds kNewcomerGrace{3000};
    // How long a first call being served is not closed to make room: a client's
    // proof, a round trip to its callback port, may take seconds on a
    // loaded machine.
    static constexpr std::chrono::milliseconds kCallShelter{10000};

    // Binds the port on local_ip (null: every local IPv4 address) with
    // address reuse, registers the modules of the null-terminated list,
    // listens and starts the listening thread. Port 0 takes a free port.
    VURO_TCP_Server(uint16_t port, const vuro_module_def* const* modules,
                    const t_ip_address* local_ip = nullptr,
                    size_t max_connections = default_max_connections);
    ~VURO_TCP_Server() override;

    void execute() override;
    void on_stop() override;

    void add_module_def(const vuro_module_def* def) override;
    TCP_Socket* grab_socket(const vuro_connection_id& id) override;
    void shutdown_socket(const vuro_connection_id& id) override;

    // The port the server listens on.
    uint16_t port() const { return port_; }
    // Connections in the list, ended ones not yet swept included.
    size_t connection_count();
    // Connections that serve, neither ended nor closed to make room.
    size_t live_count();
    // The unproven places one address, and one host, may hold.
    size_t address_share() const { return (max_connections_ + 3) / 4; }
    size_t host_share() const { return (max_connections_ + 1) / 2; }
    // Replaces kNewcomerGrace (tests).
    void set_newcomer_grace(std::chrono::milliseconds grace) { grace_ms_.store(grace.count()); }

private:
    // Takes the next client, or closes it when the server is full; false
    // (after a log line at log_level) when the accept failed.
    bool accept_one(int log_level);
    void accept_or_refuse();
    // Whose places a newcomer takes from: its address's, its host's, or the
    // port's; none when it takes a free place.
    enum class Scope { kNone,
                       kAddress,
                       kHost,
                       kPort };
    // The connection to close, within the scope, for a newcomer from
    // `address`, which holds of_address unproven places and its host
    // of_host (lock_ held); null when no place may be taken.
    VURO_TCP_Connection* make_room(Scope scope, const t_ip_address& address, size_t of_address, size_t of_host);
    // Deletes the connections that have ended.
    void sweep();

    VIZ_Critical_Section lock_;
    TCP_Socket* listen_socket_ = nullptr;
    std::vector<VURO_TCP_Connection*> connections_;
    std::vector<const vuro_module_def*> modules_;
    uint16_t port_ = 0;
    size_t max_connections_;
    // Wakes the listening thread: a connection ended, or a stop.
    VIZ_Event wake_{false};
    // Clients closed since the server last became full (listening thread).
    unsigned refused_ = 0;
    // Unproven connections closed to make room.
    BoundedLines evicted_lines_;
    std::atomic<int64_t> grace_ms_{kNewcomerGrace.count()};
};
