#pragma once
// Blocking-style TCP calls that can be bounded and interrupted.
//
// TCP_Socket runs on a non-blocking IPv4 stream descriptor. Every call tries
// its system call first and waits (poll) only when the call would block;
// the wait ends when the socket is ready, when the time-out expires or when
// the cancel object is signalled. Without a cancel object the calling
// thread's VIZ_Thread stop event is used, so a worker blocked in a socket
// call ends as soon as its thread is asked to stop.
//
// Time-outs are milliseconds; -1 stands for the calling thread's default
// time-out, which is "no limit". A time-out of 0 polls once.
//
// Failure: every failure throws Socket_Error with a Winsock code. A cancel
// (10111) or a time-out (10060) closes the socket; after any throw the
// object serves only to be closed, released or destroyed. A receive of 0
// bytes (orderly close by the peer) throws 10057 and leaves the socket open.
// Sends never raise SIGPIPE: a send to a vanished peer throws 10054.
//
// Threads: sends are serialised by the write lock and receives by the read
// lock, so one thread may send while another receives. open, listen and
// accept take the read lock, then the write lock. close takes neither and
// may be called from any thread: it shuts the connection down first, which
// wakes every other thread blocked on the socket, and the descriptor itself
// is closed only when the last call inside the socket has left, so its
// number cannot be reused under a call still running.
//
// Ownership: the object owns its descriptor until close or release; accept
// returns a new object that the caller owns (built in the caller's storage
// when given, else with new).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "viz/viz_critical_section.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_kernel_object.h"
#include "viz/viz_socket_error.h"

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;

// Per-thread data of the socket wrapper: the thread's default time-out in
// milliseconds (-1, no limit; nothing in the system changes it).
struct __tcp_socket_tss_data {
    int32_t timeout = -1;
};

// The default time-out of the calling thread (see above).
int32_t TCP_Socket_Default_Timeout();

// The per-direction state that a pending operation keeps: no second send
// (or receive) may start while one is pending. A failure in one direction
// clears both, possibly from another thread, hence the atomic.
struct TCP_Overlapped {
    std::atomic<bool> pending{false};
    void clear() { pending.store(false, std::memory_order_relaxed); }
};

class TCP_Socket {
public:
    struct adopt_t {
        explicit adopt_t() = default;
    };
    static constexpr adopt_t adopt{};
    struct connect_t {
        explicit connect_t() = default;
    };
    static constexpr connect_t for_connect{};

    // A new socket, bound to the local port (0: any) and address (none: any).
    // Throws Socket_Error "TCP, socket failed" or "TCP, bind failed".
    explicit TCP_Socket(uint16_t local_port = 0, const t_ip_address* local_ip = nullptr);
    // A client socket: bound to the address (none: any), its port chosen by
    // open, so that it may reuse a port in TIME_WAIT towards another peer.
    // The local port reads 0 until open.
    explicit TCP_Socket(connect_t, const t_ip_address* local_ip = nullptr);
    // Takes over a connected descriptor (from accept or release).
    TCP_Socket(adopt_t, SOCKET handle);
    ~TCP_Socket();

    TCP_Socket(const TCP_Socket&) = delete;
    TCP_Socket& operator=(const TCP_Socket&) = delete;

    // Connects. cancel: a waitable kernel object, as a rule an event; null
    // for the calling thread's stop event.
    void open(const t_ip_endpoint& ep, int timeout = -1,
              const VIZ_Win32_Kernel_Object* cancel = nullptr);
    void open(uint32_t ip, uint16_t port, int timeout = -1,
              const VIZ_Win32_Kernel_Object* cancel = nullptr);

    void listen();

    // Waits for a connection. storage, when given, must be sizeof(TCP_Socket)
    // bytes suitably aligned; the caller then ends the object with
    // ~TCP_Socket() instead of delete.
    TCP_Socket* accept(int timeout = -1, void* storage = nullptr, size_t storage_size = 0,
                       const VIZ_Win32_Kernel_Object* cancel = nullptr);

    // Sends the whole buffer; the time-out bounds the whole send. more:
    // further bytes follow at once, so the system may hold these back to
    // send them together with those (MSG_MORE); the next send without it
    // pushes everything out.
    void send(const void* buffer, size_t size, int timeout = -1,
              const VIZ_Win32_Kernel_Object* cancel = nullptr, bool more = false);
    // Receives at least 1 and at most capacity bytes. wanted: bytes the
    // caller is sure to need before it can go on (1 .. capacity; larger is
    // taken as capacity). When the call has to wait, it sleeps until that
    // many have arrived, so a message that comes in many small sends costs
    // one wake-up instead of one a send; when the peer pauses short of them
    // for kBatchPauseMs, or ends, the call returns what came as with 1.
    size_t recv(void* buffer, size_t capacity, int timeout = -1,
                const VIZ_Win32_Kernel_Object* cancel = nullptr, size_t wanted = 1);
    // How long a wait for wanted bytes holds out when fewer have come.
    static constexpr int kBatchPauseMs = 20;
    // Receives exactly size bytes; the time-out applies to each receive.
    void recv_exact(void* buffer, size_t size, int timeout = -1,
                    const VIZ_Win32_Kernel_Object* cancel = nullptr);

    void close();
    // Gives the descriptor to the caller; the object is closed afterwards.
    SOCKET release();
    // Shuts both directions down; 0, or -1 on failure.
    int shutdown();
    // TCP keep-alive: after idle_s seconds without traffic a probe every
    // interval_s seconds; the connection fails after that many unanswered
    // probes (a peer that vanished without a reset). False on failure.
    bool set_keep_alive(int idle_s, int interval_s, int probes);
    SOCKET handle() const { return socket_.load(std::memory_order_relaxed); }

    t_ip_endpoint local_endpoint() const;
    t_ip_endpoint peer_endpoint() const;
    // Reads the peer endpoint from the system again.
    void refresh_peer();

private:
    class Use;
    friend class Use;

    void create(uint16_t local_port, const t_ip_address* local_ip, bool port_at_connect);
    void init_endpoints(SOCKET s, bool with_peer);
    [[noreturn]] void throw_error(SOCKET s, const char* op, int code);
    [[noreturn]] void throw_cancel_or_timeout(SOCKET s, const char* op, bool canceled);
    // Waits for events on s; returns WAIT_OBJECT_0, WAIT_OBJECT_0 + 1
    // (canceled) or WAIT_TIMEOUT.
    uint32_t wait(SOCKET s, short events, int timeout_ms, const VIZ_Win32_Kernel_Object* cancel,
                  short* revents);

    std::atomic<SOCKET> socket_;
    VIZ_Critical_Section read_lock_;
    VIZ_Critical_Section write_lock_;
    TCP_Overlapped ov_read_;
    // The receive low-water mark set on the descriptor (under the read lock).
    int rcvlowat_ = 1;
    TCP_Overlapped ov_write_;
    t_ip_endpoint local_;
    t_ip_endpoint peer_;

    // Guards users_, closing_ and the endpoints; never held while waiting.
    mutable std::mutex use_mutex_;
    int users_ = 0;                   // calls inside the socket
    SOCKET closing_ = INVALID_SOCKET; // closed descriptor waiting for its last user
};
