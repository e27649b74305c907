// A QVN node: one thread that owns tunnels, listeners and channel ends
// (handles), waits on their sockets through one wait set, lets each handle
// work for at most the time quantum per pass, runs the keepalive pass over
// its tunnels and carries out the requests other threads queue.
//
// Threads: everything that touches the handle tables, in_que/out_que, the
// counters of its handles and their srv_ runs on the node's thread: the
// loop, the request handlers, add_handle, detach_handle, close_handle, the
// dump. Other threads reach the node through post_request/call_request (the
// queue's mutex), add_event/remove_event/arm_output (the wait set's lock)
// and the pending-tunnel list (its own lock). call_request and the waiting
// request calls block without time-out and must never be made on the
// node's own thread.
//
// Failures are result codes, never exceptions to the caller: a handle id, 0,
// -10057 for a general failure and for a request still pending when the node
// stops or is destroyed, or the negated Winsock code of a Socket_Error. Once
// the node's loop has ended, every request is answered with -10057 at once,
// so no caller (the handshake node handing a tunnel over among them) waits
// on a node that no longer runs its queue.
//
// Lock order of the QVN layer: a thread takes a lock only while it holds
// none that comes later in this list.
//   1. a named-pipe bridge's lock of its channel ends;
//   2. a tunnel's lock;
//   3. a channel end's lock (an in-memory end lets it go for its calls into
//      the tunnel; only the queued bytes that unhold_input hands on at the
//      tunnel's request go with it held, into the tunnel's lock that the
//      caller holds already);
//   4. an in-memory end's post lock (its close request to the node);
//   5. the node's request queue, then the wait set's lock; the pending-
//      tunnel list's lock; a bridge's event lock; a tunnel's reader lock
//      (the lease, qvn_tunnel.h), under which nothing else is taken.
// A thread that reads a tunnel's socket as its ends' reader holds none of
// these while it waits on the socket.
// The request queue's lock is a leaf: under it no handle is released or
// destroyed (a tunnel's destructor takes locks 2 and 3) and nothing calls
// out; requests a closed node refuses are freed after it is let go.
//
// Lifetime: the destructor stops and joins the thread, answers pending
// requests with -10057, closes and releases every handle and gives back the
// chunk monitor that the constructor took.
#pragma once

#include "qvnet/poll_handle_set.h"
#include "qvnet/qvn_handle.h"
#include "qvnet/qvn_handle_factory.h"
#include "qvnet/qvn_socket.h"
#include "viz/viz_condition.h"
#include "viz/viz_thread.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

class t_mem_chunk_monitor;

// Receives the in-memory channel ends that peers open towards the node.
class QVN_session_acceptor {
public:
    virtual ~QVN_session_acceptor() = default;
    virtual void add_session(QVN_Socket_Ptr* socket) = 0;
};

// Maps an application type to the endpoint that serves it.
typedef t_ip_endpoint (*QVN_app2ep)(int app_type);

// The per-handle work time of a pass in ms (-1: no limit), shared by every
// node of the process; 5 until a "config.ini" says otherwise.
int qvn_time_quantum();
// Reads section "Net", key QVNTimeQuantum of the file: the trimmed value's
// optional sign and leading digits (no digits: 0); a missing file, section
// or key, or an empty value, leaves the quantum unchanged.
void qvn_load_time_quantum(const char* ini_path);
void qvn_set_time_quantum(int ms);
// The time an accepted tunnel has for its handshake from the moment its
// listener began it, in ms, shared by every node of the process:
// QVN_HANDSHAKE_MS unless set (tests set it to wait less, or to give a
// sanitizer's slow handshakes more). Read when a tunnel is made.
int qvn_handshake_time();
void qvn_set_handshake_time(int ms);

class QVN_Server : public VIZ_Thread {
public:
    enum Request_Code : int32_t {
        RQ_ADD_HANDLE = 0,
        RQ_CLOSE_HANDLE = 1,
        RQ_FIND_HANDLE = 2,
        RQ_CLOSE_CHANNEL_TUNNEL = 3,
        RQ_OPEN_CHANNEL = 4,
        RQ_SEND_HELLO = 5,
        RQ_SET_NAME = 6,
        RQ_PEER_ENDPOINT = 7,
        RQ_DUMP = 8,
        RQ_TUNNEL_OUTPUT = 9,
        // A reader of a tunnel's lent input handed it back (the lease,
        // qvn_tunnel.h): the node reads it again.
        RQ_TUNNEL_INPUT = 10,
    };

    // The thread is created suspended; the caller starts it.
    QVN_Server(const char* thread_name, const VIZ_String& name, uint32_t max_connections,
               std::shared_ptr<t_srv_counters> counters, int accepted_tunnel_timeout_ms,
               QVN_session_acceptor* session_acceptor, QVN_app2ep app2ep);
    ~QVN_Server() override;

    void execute() override;
    void on_stop() override;

    // Request calls (any thread; the waiting ones never on this node's own).
    virtual int new_QVN_tunnel_safe(const VIZ_String& name, const t_ip_endpoint& ep, int timeout_ms,
                                    QVN_disconnect_callback callback);
    int new_QVN_tunnel_ex_safe(const VIZ_String& name, const t_ip_endpoint& ep, int timeout_ms,
                               QVN_disconnect_callback callback, QVN_event_handle_check** tunnel = nullptr);
    // Listeners bind to the loopback address unless given another one.
    virtual int new_QVN_tunnel_acceptor_safe(uint16_t port, int max_tunnels, uint32_t bind_ip = 0x7F000001);
    int new_QVN_local_acceptor_safe(uint16_t port, uint32_t bind_ip = 0x7F000001);
    bool eec_add_handle(QVN_handle* handle, bool start);
    void eec_close_handle(int32_t id);
    bool eec_find_handle(int32_t id);
    void eec_close_channel_tunnel(int32_t id);
    // The new channel end's handle id (the channel may still be opening:
    // the end's calls report a refusal of the peer), or a refusal by its
    // cause: -10024 the tunnel carries its most channels already, -10053
    // the tunnel has closed, -10057 the request names no tunnel or handle
    // of this node (the log line says so), the node stopped (the holder
    // keeps what it held) or another failure.
    int eec_open_qvn_socket(const VIZ_String& request, QVN_Socket_Holder& holder);
    void eec_set_tunnel_name_no_rsp(int32_t id, const VIZ_String& name);
    void eec_set_server_name(const VIZ_String& name);
    int eec_get_peer_endpoint(int32_t id, t_ip_endpoint* ep);
    void eec_dump();
    void eec_tunnel_output(int32_t id);
    void eec_tunnel_input(int32_t id);

    // Any thread: set or clear interest bits of a handle's socket and wake
    // the loop; arm_output reports the socket writable again once it is
    // (after a send would have blocked).
    void add_event(int socket, uint32_t flags);
    void remove_event(int socket, uint32_t flags);
    void arm_output(int socket);

    // Node thread: the handle being processed gets another turn (output)
    // after the next wait.
    void trigger_curr_output_event();
    // Node thread: a tunnel's input is lent to its ends' threads (the node
    // no longer waits for it), or taken back. No wake-up: the loop's next
    // wait sees the change.
    void lend_input(int socket);
    void reclaim_input(int socket);
    // Node thread of a listener: holds a place for a tunnel accepted now
    // where it stays after its handshake (false: none is free, the
    // connection waits); the place goes back once the tunnel has come
    // there or closed, or by give_back_tunnel_place when no tunnel came of
    // it. A node keeps its accepted tunnels: a free entry of its wait set.
    virtual bool hold_tunnel_place() { return sockets() < socket_limit(); }
    virtual void give_back_tunnel_place() {}
    // Node thread: a listener keeps accepted connections waiting (for a
    // place, or for their peer address's turn): the node calls its
    // handle_input again once a handle has left it, and at least every
    // QVN_NODE_WAIT_MS (a place may free up on another node).
    void listener_waits();
    int add_handle(QVN_handle* handle, bool start);
    void detach_handle(QVN_handle* handle);
    void close_handle(QVN_handle* handle);
    QVN_handle* find_handle(int32_t id);
    // Node thread: a tunnel of this node that has just read (requeue_input)
    // or written (requeue_output) goes to the end of in_que or out_que, which
    // stay in time order; a tunnel outside the list stays outside.
    void requeue_input(QVN_event_handle_check* tunnel);
    void requeue_output(QVN_event_handle_check* tunnel);
    QVN_event_handle_check* find_tunnel(const VIZ_String& name);
    // The first TCP channel end whose connection joins the local and the
    // peer endpoint, or none.
    QVN_handle* find_tcp_local(const t_ip_endpoint& peer, const t_ip_endpoint& local);
    void dump(FILE* out);

    // Node thread: the name the node announces in HELLO.
    const VIZ_String& node_name() const noexcept { return name_; }
    QVN_session_acceptor* session_acceptor() const noexcept { return session_acceptor_; }
    QVN_app2ep app2ep() const noexcept { return app2ep_; }
    const std::shared_ptr<t_srv_counters>& counters() const noexcept { return counters_; }
    int accepted_tunnel_timeout() const noexcept { return accepted_tunnel_timeout_; }
    // Passes of the loop so far (for tests of idle behaviour).
    uint64_t passes() const noexcept { return passes_.load(); }
    // Any thread: sockets the node watches, and how many it can watch.
    int sockets() const noexcept { return sockets_.load(); }
    int socket_limit() const noexcept { return set_->limit() - 1; }

protected:
    struct t_srv_reply {
        uint32_t sequence;
        int32_t code;
        int32_t result;
        void* pointer; // code 4: the new socket, or none
    };

    // Queues without waiting; a node whose loop has ended frees the argument.
    void post_request(int32_t code, void* argument, int32_t value = 0);
    t_srv_reply call_request(int32_t code, void* argument, int32_t value = 0);

    // The argument record of code 0.
    static void* new_add_request(QVN_handle* handle, bool start);
    // Connects, makes a tunnel, logs under the call's name (what), puts it
    // on this node's pending list when asked (in place of the reservation
    // the caller made, which a failure gives back) and adds it to target
    // with start. A refusal of target is logged with its reason and its
    // code is the result: -10024 no room in target's wait set, -10053 the
    // tunnel closed before target took it, -10057 target is stopping.
    int open_tunnel(const VIZ_String& name, const t_ip_endpoint& ep, int timeout_ms,
                    QVN_disconnect_callback callback, QVN_Server* target, bool pending,
                    QVN_event_handle_check** out, const char* what);

    virtual void on_handle_processed(QVN_handle* handle);
    virtual void release_handle(QVN_handle* handle);
    virtual void on_add_tunnel(QVN_event_handle_check* tunnel);
    virtual void on_tunnel_attached(QVN_event_handle_check* tunnel);

    // Stops and joins the thread (derived destructors call it first).
    void stop_thread();
    // After the thread has ended: answers pending requests with -10057 and
    // closes every handle (through this class's release_handle).
    void close_all_handles();

    std::shared_ptr<t_srv_counters> counters_;
    // The pending-tunnel list (used by QVN_Srv): tunnels still in the
    // handshake node, found by find_handle and find_tunnel.
    VIZ_Critical_Section pending_lock_;
    std::vector<QVN_event_handle_check*> pending_tunnels_;
    // Places held for tunnels still connecting, so that callers at once do
    // not pass the node's limit between the check and the pending list, and
    // for accepted tunnels in their handshake.
    int reserved_tunnels_ = 0;

private:
    struct t_srv_request {
        uint32_t sequence;
        int32_t code;
        void* argument;
        int32_t value;
    };

    // Queues under the queue's mutex; false when the node is closed (the
    // caller then frees the request after letting the mutex go).
    bool add_request(int32_t code, void* argument, int32_t value, uint32_t* sequence);
    void run_requests();
    bool execute_request(const t_srv_request& r, t_srv_reply* reply);
    void free_request(const t_srv_request& r);
    // Answers every pending request with -10057; with close, later ones too.
    void fail_pending(bool close);
    // Node thread: the waiting listeners look again, when they are due.
    void retry_listeners(int64_t now);
    void process_ready();
    void keepalive();
    // Closes the accepted tunnels whose handshake is not over by its
    // deadline, however in_que is ordered.
    void close_late_handshakes(int64_t now);
    // Takes back the lent tunnel inputs that are due (check_lease), checks
    // the input time-out of those that stay lent.
    void check_leases(int64_t now);
    int open_listener(uint16_t port, uint32_t bind_ip, bool tunnels, int max_tunnels);
    QVN_event_handle_check* tunnel_of(QVN_handle* h);
    // add_handle without the start: 0, or -10024 when the wait set refused
    // the socket (the handle is then closed and released).
    int attach(QVN_handle* h);
    // The node's counters for a handle of that type, up or down.
    void count_handle(uint32_t type, int32_t delta);

    VIZ_String name_;
    Poll_Handle_Set* set_;
    QVN_app2ep app2ep_;
    QVN_session_acceptor* session_acceptor_;
    VIZ_Hash_Map<int, QVN_event_handle*> io_handlers_;
    VIZ_Hash_Map<int32_t, QVN_handle*> handles_;
    VIZ_List<QVN_in_link> in_que_;
    VIZ_List<QVN_out_link> out_que_;
    // The node's accepted tunnels in their handshake, by deadline (a tunnel
    // moves in in_que only on application data, so in_que is no deadline
    // order for them).
    std::multimap<int64_t, QVN_event_handle_check*> handshake_deadlines_;
    int accepted_tunnel_timeout_;
    int listener_count_ = 0;
    t_mem_chunk_monitor* monitor_;

    std::atomic<bool> requests_pending_{false};
    VIZ_Condition queue_;
    std::vector<t_srv_request> pending_;
    std::vector<t_srv_reply> replies_;
    uint32_t sequence_ = 0;
    bool closed_ = false;
    int callers_ = 0; // threads inside call_request
    std::atomic<uint64_t> passes_{0};
    int64_t closing_checked_ms_ = 0; // the last check of closing channels
    // A tunnel's input is lent with no reader: the loop comes back soon to
    // take it back.
    bool lease_due_ = false;
    bool listeners_waiting_ = false;
    int64_t listeners_waiting_ms_ = 0;
    bool handle_left_ = false;
    std::atomic<int> sockets_{0};
};
