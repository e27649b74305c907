// The objects a QVN node owns: tunnels, listeners and channel ends, all
// "handles", plus the process-wide pool of their ids and the counters that
// a node shares with its handshake node.
//
// QVN_handle: a reference-counted object with a type (bit values below) and
// an id taken from t_handle_id_pool in the constructor and given back in the
// destructor. srv_ names the node that owns the handle now; only that node's
// thread changes it, other threads may read it (atomic).
// QVN_event_handle: a handle driven by the events of one socket; the node's
// loop calls connected, handle_input and handle_output on its own thread.
// The handle owns its socket; the node never closes it.
// QVN_event_handle_check: the face of a tunnel that the node drives (time-
// out checks of the keepalive pass, requests it carries out on the tunnel,
// the connection dump); a tunnel is linked into the node's in_que and
// out_que through its two list links.
// QVN_delivery_handle: the delivery side of tunnels and channel ends, which
// the channel layer calls; cast_owner() of a handle gives it.
//
// Results of the handle operations are signed: negative is a failure and
// makes the node close the handle.
#pragma once

#include "qvnet/qvn_ref_count.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_hash_map.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_list.h"
#include "viz/viz_string.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

class QVN_Server;
class QVN_delivery_handle;

// Ids 0, 1, 2, ... in order, skipping ids still in use; after the largest
// positive id the pool goes on at 0. One per process (a singleton); the
// named-pipe bridge takes its ids here too.
class t_handle_id_pool {
public:
    t_handle_id_pool();
    static t_handle_id_pool* instance();

    int32_t allocate();
    void release(int32_t id);

    uint32_t in_use();
    // For tests of the wrap-around: the id given out last.
    void set_last(int32_t last);

private:
    VIZ_Critical_Section lock_;
    VIZ_Hash_Set<int32_t> used_;
    int32_t last_ = -1;
};

// Changed with atomic operations by the node and its handshake node.
struct t_srv_counters {
    std::atomic<int32_t> connections{0}; // tunnels plus TCP channel ends
    std::atomic<int32_t> tunnels{0};
    std::atomic<int32_t> mem_locals{0}; // in-memory channel ends
};

class QVN_handle : public QVN_ref_count_base {
public:
    enum : uint32_t {
        T_TCP_Local_Acceptor = 1,
        T_Tunnel_Acceptor = 2,
        T_TCP_Local = 4,
        T_Mem_Local = 8,
        T_Tunnel = 16,
    };

    explicit QVN_handle(uint32_t type);
    ~QVN_handle() override;

    // The full object this handle is part of, as its delivery face; none for
    // listeners.
    virtual QVN_delivery_handle* cast_owner() = 0;
    virtual void close() {}
    virtual bool is_open() { return true; }
    virtual int start() { return 0; }

    uint32_t type() const noexcept { return type_; }
    int32_t id() const noexcept { return id_; }
    QVN_Server* srv() const noexcept { return srv_.load(std::memory_order_acquire); }
    void set_srv(QVN_Server* s) noexcept { srv_.store(s, std::memory_order_release); }

private:
    uint32_t type_;
    int32_t id_;
    std::atomic<QVN_Server*> srv_{nullptr};
};

class QVN_event_handle : public QVN_handle {
public:
    // connected: listeners and accepted tunnels start connected; others
    // become so at the first event of their socket.
    QVN_event_handle(uint32_t type, int socket, bool connected);

    // mask points at the entry's interest mask; quantum in ms (-1: no limit).
    virtual int handle_input(uint32_t* mask, int quantum) = 0;
    virtual int handle_output(uint32_t* mask, int quantum) = 0;
    virtual int connected() = 0;

    int socket() const noexcept { return socket_; }
    bool is_connected() const noexcept { return connected_; }
    void set_connected() noexcept { connected_ = true; }

protected:
    int socket_;

private:
    bool connected_; // node thread only
};

// The node's and the readers' waits, together: they decide how long a frame
// that nobody reads can wait.
// The node's longest wait while it has handles (it then runs its keepalive
// and lease checks); with only its listeners it waits for an event alone.
constexpr int QVN_NODE_WAIT_MS = 1000;
// The node takes a tunnel's input back when the end's thread it was passed
// to has not read the socket for this long.
constexpr int64_t QVN_LEASE_IDLE_MS = 20;
// A reader looks at its end again after this long without input, even
// when no close woke it.
constexpr int QVN_READER_WAIT_MS = 1000;
// The node drops closed channels past their deadline about this often.
constexpr int64_t QVN_CLOSING_CHECK_MS = 1000;
// An accepted tunnel whose handshake is not over this long after the
// listener began it (or its input time-out, when that is shorter) is
// closed, whatever its peer sends meanwhile: a peer that trickles its
// handshake holds its place no longer than one that stalls. The default of
// qvn_handshake_time() (qvn_server.h).
constexpr int QVN_HANDSHAKE_MS = 10000;

struct QVN_in_link : VIZ_List_Node {};
struct QVN_out_link : VIZ_List_Node {};

class QVN_event_handle_check : public QVN_event_handle, public QVN_in_link, public QVN_out_link {
public:
    QVN_event_handle_check(uint32_t type, int socket, bool connected)
        : QVN_event_handle(type, socket, connected) {}

    // Keepalive: *acted is true when the tunnel was due (then the walk goes
    // on to the next one); a negative result closes the tunnel.
    virtual int check_in(bool* acted) = 0;
    virtual int check_out(bool* acted) = 0;
    // Input time-out in ms; -1: never (the tunnel is then not in in_que).
    virtual int input_timeout() = 0;
    // The first application data has arrived (the handshake is over).
    virtual bool is_established() = 0;
    // A listener of the node accepted the tunnel's connection.
    virtual bool is_accepted() { return false; }
    // An accepted tunnel: the monotonic time (ms) by which its handshake is
    // to be over, fixed when it is made; INT64_MAX for any other.
    virtual int64_t handshake_deadline() { return INT64_MAX; }
    // Processes what arrived before the hand-over to the node.
    virtual int process_cached_input() = 0;
    // Sends a HELLO carrying name.
    virtual int send_hello(const VIZ_String& name) = 0;
    // The remote address and port of the tunnel's connection.
    virtual t_ip_endpoint peer_endpoint() = 0;
    // Output went out: the last-output time becomes now.
    virtual void touch_output() = 0;
    // A HELLO has named the tunnel (or it was opened with a name).
    virtual bool is_identified() = 0;
    // The tunnel's name, read under the tunnel's lock: a HELLO may change it
    // on another node's thread while the tunnel is pending.
    virtual VIZ_String tunnel_name() = 0;
    // The tunnel's channel lines of the connection dump.
    virtual void dump_channels(FILE* out) = 0;
    // A channel of the tunnel ends in the handle with that id.
    virtual bool refers_to(int32_t handle_id) = 0;
    // Keepalive, about once a second: channels that have closed on this
    // side and are past their deadline (still draining, or waiting for the
    // peer's close) are dropped.
    virtual void check_closing_channels() {}
    // The tunnel has come to the process's node: the threads of its
    // in-memory ends may read its socket from now on (the lease).
    virtual void lend_input() {}
    // Node thread, every pass and when a reader left: takes a lent input
    // back when it was handed back, its reader left with nobody to take
    // over, or the follower it was passed to has not read for a while
    // (restoring the input interest and running what was left unread);
    // *lent when it stays lent, *due when it was passed to a follower or
    // its reader left lately (it may leave again at any moment), so the
    // node comes back soon. Negative: a reader met a failure, or the
    // input left unread failed; the node closes the tunnel.
    virtual int check_lease(int64_t now_ms, bool* due, bool* lent)
    {
        (void)now_ms;
        (void)due;
        (void)lent;
        return 0;
    }

    static QVN_event_handle_check* from_in(QVN_in_link* l) { return static_cast<QVN_event_handle_check*>(l); }
    static QVN_event_handle_check* from_out(QVN_out_link* l) { return static_cast<QVN_event_handle_check*>(l); }
};

// What a channel end tells the node about its channel.
struct t_channel_info {
    int32_t state = 0;
    int32_t remote_id = -1;
    QVN_handle* tunnel = nullptr; // the tunnel carrying the channel
};

class QVN_delivery_handle {
public:
    virtual ~QVN_delivery_handle() = default;
    virtual void hold_input() = 0;
    virtual void unhold_input() = 0;
    virtual int deliver(int32_t channel, const void* data, uint32_t length) = 0;
    virtual void window(int32_t channel, uint32_t bytes) = 0;
    virtual void unlink(int32_t channel) = 0;
    virtual QVN_handle* cast_QVN_handle() = 0;
    // unhold_input from the tunnel's input pass: the end may leave telling
    // its user to tell_user, which the tunnel calls once the pass is over
    // and its lock let go, so the user wakes once per pass and finds the
    // tunnel free.
    virtual void unhold_input_untold() { unhold_input(); }
    // After a pass that delivered to the end or reopened its window (deliver,
    // unhold_input_untold), without the tunnel's lock: what the user has not
    // heard of yet (input, room for output) is told now.
    virtual void tell_user() {}
    // The tunnel's reader has left while this end waited to read (a
    // follower): its waiters wake and one of them reads in turn (or gives
    // the lead up at once when it no longer waits).
    virtual void wake_follower() {}
    // Channel ends: copies the channel's state, remote id and tunnel and
    // tells whether the end is linked. A tunnel carries many channels and
    // answers false.
    virtual bool channel_info(t_channel_info* info)
    {
        (void)info;
        return false;
    }

    // Node thread, or under the tunnel's lock.
    VIZ_String name;
};

// A reference on a channel end for the length of a call the tunnel makes
// into it. The call may wake the end's user, who may then drop the last
// reference on its own thread while the call is still unwinding; the end
// stays alive until this reference goes. The one way the tunnel takes
// references on its ends; movable, so a vector of them holds several.
class QVN_end_ref {
public:
    explicit QVN_end_ref(QVN_delivery_handle* end) : end_(end)
    {
        if (end_)
            end_->cast_QVN_handle()->add_ref();
    }
    ~QVN_end_ref()
    {
        if (end_)
            end_->cast_QVN_handle()->release();
    }
    QVN_end_ref(QVN_end_ref&& other) noexcept : end_(other.end_) { other.end_ = nullptr; }
    QVN_end_ref& operator=(QVN_end_ref&&) = delete;
    QVN_end_ref(const QVN_end_ref&) = delete;
    QVN_end_ref& operator=(const QVN_end_ref&) = delete;
    QVN_delivery_handle* operator->() const noexcept { return end_; }
    QVN_delivery_handle* get() const noexcept { return end_; }

private:
    QVN_delivery_handle* end_;
};
