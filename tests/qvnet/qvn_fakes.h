// Stand-ins for the tunnel, listener and in-memory channel end, so the node,
// its handshake node and the request calls can be driven over real loopback
// sockets: the fake tunnel counts what the node asks of it and becomes
// established when its peer sends the byte 'E'.
#pragma once

#include "qvnet/qvn_handle_factory.h"
#include "qvnet/qvn_server.h"
#include "qvnet/qvn_socket.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Test doubles that a node can own and drive in place of its real handles, over real sockets but
// without a real tunnel protocol. The factory builds them on the node's request and remembers the
// tunnels, so a test can reach one by index, read its atomic counters and steer it through its
// flags. Sockets passed in belong to the fake that wraps them and go with it. The two global
// counts rise in constructors and fall in destructors, which lets a test see whether tunnels and
// channel ends were really freed.
inline std::atomic<int> fake_tunnels_alive{0};
inline std::atomic<int> fake_ends_alive{0};

class Fake_Tunnel : public QVN_delivery_handle, public QVN_event_handle_check {
public:
    // A tunnel created with a name counts as identified from the start; one with an empty name
    // never does, since nothing changes the flag later.
    Fake_Tunnel(TCP_Socket* s, const VIZ_String& tunnel_name, int timeout)
        : QVN_event_handle_check(T_Tunnel, s->handle(), tunnel_name.empty()), sock_(s), timeout_(timeout),
          identified_(!tunnel_name.empty())
    {
        name = tunnel_name;
        ++fake_tunnels_alive;
    }
    ~Fake_Tunnel() override
    {
        delete sock_;
        --fake_tunnels_alive;
    }

    QVN_delivery_handle* cast_owner() override { return this; }
    QVN_handle* cast_QVN_handle() override { return this; }
    // Only the flag changes here; the socket itself stays open until the destructor deletes it.
    void close() override { open_ = false; }
    bool is_open() override { return open_; }
    int start() override
    {
        ++starts;
        return 0;
    }
    // One call reads at most 256 bytes and looks only for 'E', so "abE" establishes the tunnel
    // just as "E" does. Nothing clears the flag again.
    int handle_input(uint32_t*, int) override
    {
        char buf[256];
        ssize_t n = ::recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
        // Zero bytes means the peer has shut down its side; this returns before the input is
        // counted. A negative result, such as no data waiting, skips the loop but still counts as
        // an input and returns 1.
        if (n == 0)
            return -WSAENOTCONN;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == 'E')
                established_ = true;
        ++inputs;
        return 1;
    }
    int handle_output(uint32_t*, int) override
    {
        ++outputs;
        return 0;
    }
    int connected() override { return 0; }
    // A test sets expire to make the next check report that it acted and fail with -WSAENOTCONN,
    // as if the tunnel had timed out; no real clock is involved.
    int check_in(bool* acted) override
    {
        ++check_ins;
        *acted = expire.load();
        return expire.load() ? -WSAENOTCONN : 0;
    }
    int check_out(bool* acted) override
    {
        ++check_outs;
        *acted = false;
        return 0;
    }
    int input_timeout() override { return timeout_; }
    bool is_established() override { return established_; }
    int process_cached_input() override
    {
        ++cache_runs;
        return 0;
    }
    int send_hello(const VIZ_String& n) override
    {
        // A vector of strings can't be atomic like the counters, so the lock covers both this
        // append and the copy made in hellos().
        std::lock_guard<std::mutex> g(mutex_);
        hellos_.push_back(n.c_str());
        return 0;
    }
    t_ip_endpoint peer_endpoint() override { return sock_->peer_endpoint(); }
    void touch_output() override { ++touches; }
    bool is_identified() override { return identified_; }
    VIZ_String tunnel_name() override { return name; }
    void dump_channels(FILE* out) override { fprintf(out, "  (no channels)\n"); }
    bool refers_to(int32_t) override { return false; }

    void hold_input() override {}
    void unhold_input() override {}
    int deliver(int32_t, const void*, uint32_t length) override { return (int)length; }
    void window(int32_t, uint32_t) override {}
    void unlink(int32_t) override {}

    std::vector<std::string> hellos()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return hellos_;
    }

    std::atomic<int> starts{0}, inputs{0}, outputs{0}, check_ins{0}, check_outs{0}, cache_runs{0}, touches{0};
    std::atomic<bool> expire{false};

private:
    TCP_Socket* sock_;
    int timeout_;
    bool identified_;
    std::atomic<bool> open_{true};
    std::atomic<bool> established_{false};
    std::mutex mutex_;
    std::vector<std::string> hellos_;
};

class Fake_Listener : public QVN_event_handle {
public:
    Fake_Listener(uint32_t type, TCP_Socket* s) : QVN_event_handle(type, s->handle(), true), sock_(s) {}
    ~Fake_Listener() override { delete sock_; }
    QVN_delivery_handle* cast_owner() override { return nullptr; }
    int handle_input(uint32_t*, int) override
    {
        ++accepts;
        // The accepted connection is dropped at once: the peer sees its connect succeed and then
        // close, and no tunnel comes of it.
        delete sock_->accept(0);
        return 1;
    }
    int handle_output(uint32_t*, int) override { return 0; }
    int connected() override { return 0; }
    uint16_t port() const { return sock_->local_endpoint().port; }

    std::atomic<int> accepts{0};

private:
    TCP_Socket* sock_;
};

// An in-memory end that a channel request "ok..." gets.
class Fake_Mem_End : public QVN_delivery_handle, public QVN_handle, public QVN_Socket_Ptr {
public:
    explicit Fake_Mem_End(t_channel_info info) : QVN_handle(T_Mem_Local), info_(info) { ++fake_ends_alive; }
    ~Fake_Mem_End() override { --fake_ends_alive; }
    QVN_delivery_handle* cast_owner() override { return this; }
    QVN_handle* cast_QVN_handle() override { return this; }
    // True only when the request named a tunnel that was found; info is filled in either way.
    bool channel_info(t_channel_info* info) override
    {
        *info = info_;
        return info_.tunnel != nullptr;
    }
    void hold_input() override {}
    void unhold_input() override {}
    int deliver(int32_t, const void*, uint32_t length) override { return (int)length; }
    void window(int32_t, uint32_t) override {}
    void unlink(int32_t) override {}

    void send(const void*, size_t) override {}
    size_t recv(void*, size_t) override { return 0; }
    void recv_exact(void*, size_t) override {}
    int recv_nonblocking(void*, size_t) override { return -11; }
    int send_nonblocking(const void*, size_t length) override { return (int)length; }
    // Closing first takes the end off its node; release() then gives up the reference that
    // open_mem_channel took for the caller, so the end must not be used afterwards.
    void destroy() override
    {
        close();
        release();
    }
    void close() override
    {
        if (QVN_Server* s = srv()) {
            // Cleared before the node is called, so a second close(), or one made from within that
            // call, finds no node and does nothing.
            set_srv(nullptr);
            s->eec_close_handle(id());
        }
    }
    void set_event_pool(uint32_t, uint32_t, QVN_Socket_Event_Pool_Base*) override {}
    int32_t handle_id() override { return id(); }
    VIZ_String pool_text() override { return VIZ_String(); }
    bool has_input() override { return false; }

private:
    t_channel_info info_;
};

class Fake_Factory : public QVN_handle_factory {
public:
    QVN_event_handle_check* new_tunnel(TCP_Socket* socket, const VIZ_String& name, int timeout_ms,
                                       QVN_disconnect_callback) override
    {
        Fake_Tunnel* t = new Fake_Tunnel(socket, name, timeout_ms);
        // The lock keeps this append apart from a test thread calling tunnel() at the same moment.
        std::lock_guard<std::mutex> g(mutex);
        tunnels.push_back(t);
        return t;
    }
    QVN_event_handle* new_tunnel_acceptor(TCP_Socket* listening, int, std::shared_ptr<t_srv_counters>,
                                          int) override
    {
        return new Fake_Listener(QVN_handle::T_Tunnel_Acceptor, listening);
    }
    QVN_event_handle* new_local_acceptor(TCP_Socket* listening) override
    {
        return new Fake_Listener(QVN_handle::T_TCP_Local_Acceptor, listening);
    }
    // "ok" gives an end; "ok:T" an end whose channel runs on the tunnel
    // named T; anything else none.
    QVN_Socket_Ptr* open_mem_channel(QVN_Server* node, const VIZ_String& request) override
    {
        std::string r = request.c_str();
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        if (r.rfind("ok", 0) != 0)
            return nullptr;
        t_channel_info info;
        // "ok" and "ok:" are too short to carry a name and skip the lookup; for "ok:T" the name
        // begins at index 3, giving "T".
        if (r.size() > 3)
            info.tunnel = node->find_tunnel(VIZ_String(r.substr(3).c_str()));
        Fake_Mem_End* end = new Fake_Mem_End(info);
        node->add_handle(end, false);
        // This reference is the caller's own, apart from the node's hold on the handle, and
        // destroy() gives it back.
        end->add_ref();
        return end;
    }

    // Indexes follow the order of creation. A null result means that tunnel has not been created
    // yet, so a test can poll until it appears.
    Fake_Tunnel* tunnel(size_t i)
    {
        std::lock_guard<std::mutex> g(mutex);
        return i < tunnels.size() ? tunnels[i] : nullptr;
    }

    std::mutex mutex;
    std::vector<Fake_Tunnel*> tunnels; // not owned; valid while alive
};
