// An in-process channel end: a thread of the engine reads and writes the
// channel through QVN_Socket_Ptr, blocking, or without blocking and with an
// event pool that is told when the channel can be read or written again.
//
// Ownership: reference-counted; the node's handle table holds one reference
// and the caller of eec_open_qvn_socket another (destroy() gives it back).
// The channel context belongs to the tunnel; the end forgets it when the
// tunnel unlinks it.
// Threads: the user's thread, and the thread that runs the tunnel's input
// pass (the node's, or the thread of an end that reads the tunnel's socket)
// through the tunnel: deliver, unhold_input, unlink, tell_user. The tunnel holds a reference on the end
// across each of these calls (QVN_end_ref): a call that wakes the user may
// let the user drop the last of its own references before the call is
// over. Everything runs under the end's lock;
// calls into the tunnel are made without it, holding a reference to the
// tunnel, except the queued bytes that unhold_input passes on, which the
// tunnel itself asked for. The close request goes to the node after the
// end's lock is let go (the lock order is in qvn_server.h).
// Failures: blocking calls throw Socket_Error, the non-blocking ones return
// the negated code (or QVN_WOULD_BLOCK), once the channel is gone: 10061
// when the peer refused it, 10053 when its tunnel closed, else 10057 (the
// peer closed it, or this end was closed); a failed send of the tunnel
// gives its own code. The text names the code and the cause.
// One thread at a time calls a channel end, as a rule: a second may wait
// in a blocking call while another calls close(), which cancels it (the
// blocked call fails with 10057); destroy() only when no other thread is
// inside the end, since it gives back the reference the blocked call uses.
// Bytes the channel delivered before it ended are read first: the reads
// fail only once they are taken. In the buffering modes, what send queued
// before a close goes out before the close (the tunnel drains it).
// Blocking calls that wait for input or for window read the tunnel's socket
// themselves when no other thread does (the lease, qvn_tunnel.h), and wait
// on the end's condition otherwise; non-blocking calls never read it.
// Events: go to the event pool when one is set, and wake the waiters of
// blocking calls in any case. Input, and room that the tunnel's input pass
// reopened, are told once per pass (tell_user), once the tunnel's lock is
// let go, not at every message. A pool set after the channel delivered bytes
// or ended is told so at once (input or error), since those events went by
// unheard.
#pragma once

#include "qvnet/qvn_channel_ctx.h"
#include "qvnet/qvn_handle.h"
#include "qvnet/qvn_socket.h"
#include "viz/viz_condition.h"

#include <string>

// Output queued in the buffering modes may grow to just below this.
constexpr size_t QVN_OUTPUT_QUEUE_LIMIT = 250000;
// Consumed bytes are reported to the tunnel once more than this gathered.
constexpr uint32_t QVN_WINDOW_BATCH = 2048;

class QVN_mem_local : public QVN_delivery_handle, public QVN_handle, public QVN_Socket_Ptr {
public:
    // Held and not yet usable until the tunnel calls unhold_input.
    explicit QVN_mem_local(QVN_channel_ctx* ctx);
    ~QVN_mem_local() override;

    // QVN_Socket_Ptr (the user's thread)
    void send(const void* data, size_t length) override;
    size_t recv(void* buffer, size_t capacity) override;
    void recv_exact(void* buffer, size_t length) override;
    int recv_nonblocking(void* buffer, size_t capacity) override;
    int send_nonblocking(const void* data, size_t length) override;
    void destroy() override;
    void close() override;
    void set_event_pool(uint32_t id0, uint32_t id1, QVN_Socket_Event_Pool_Base* pool) override;
    int32_t handle_id() override { return id(); }
    VIZ_String pool_text() override;
    bool has_input() override;

    // QVN_handle
    QVN_delivery_handle* cast_owner() override { return this; }

    // QVN_delivery_handle (the tunnel, on the node's thread)
    void hold_input() override;
    void unhold_input() override;
    int deliver(int32_t channel, const void* data, uint32_t length) override;
    void window(int32_t, uint32_t) override {}
    void unlink(int32_t channel) override;
    QVN_handle* cast_QVN_handle() override { return this; }
    bool channel_info(t_channel_info* info) override;
    void unhold_input_untold() override;
    void tell_user() override;
    void wake_follower() override;

private:
    // The steps shared by send and send_nonblocking; blocking waits, the
    // other returns what was taken (or -10057) where it would wait.
    int send_common(const char* data, size_t length, bool blocking);
    // unhold_input's work, under the end's lock: true when the user is to
    // hear of room for output.
    bool reopen();
    // Takes queued input (of the channel, or what it left); the count.
    size_t take_input(void* buffer, size_t capacity);
    // Input waits: in the channel's queue, or left by the ended channel.
    bool input_waits() const;
    void move_local_window(uint32_t bytes);
    // Waiters woken, and input, output or error to the pool.
    void notify(uint32_t flags);
    // A blocking call's wait for input or window, under the end's lock
    // with the channel linked: as the tunnel's reader when no other thread
    // reads it (the lock let go meanwhile), else on the condition.
    void wait_for_tunnel();

    VIZ_Condition cond_;
    QVN_channel_ctx* ctx_;
    // What the channel had delivered and the user not yet read when it
    // ended, from rest_at_ on.
    std::string rest_;
    size_t rest_at_ = 0;
    bool hold_ = true;
    // Delivered input, and room for output, that waiters and the pool
    // have not heard of yet (tell_user tells them). Reads take told input
    // only: a reader that comes in the middle of a pass waits for the whole
    // of it, so it returns the window in one adjustment.
    bool input_untold_ = false;
    bool output_untold_ = false;
    size_t told_ = 0;
    // A blocking send without a queue waits with these bytes of its caller
    // left for the tunnel (unhold_input takes them), or the failure.
    const char* pending_ = nullptr;
    size_t pending_left_ = 0;
    int pending_error_ = 0;
    // Held while the node is asked to close the handle (taken after the
    // end's lock is let go, before the node queue's).
    VIZ_Critical_Section post_lock_;
    bool close_posted_ = false; // the node was asked to close the handle
    uint32_t consumed_ = 0;
    // Why the channel ended (the channel's end_code at its unlink).
    int end_code_ = WSAENOTCONN;
    QVN_Socket_Event_Pool_Base* pool_ = nullptr;
    uint32_t pool_id0_ = 0;
    uint32_t pool_id1_ = 0xffffffffu;
};
