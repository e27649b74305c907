// The in-process socket of a channel end, and the caller's holder of one.
//
// QVN_Socket_Ptr is what eec_open_qvn_socket hands out: a socket-like view
// of an in-memory channel end, used from the caller's thread. Blocking calls
// throw Socket_Error once the channel is gone; the non-blocking ones return
// QVN_WOULD_BLOCK when they would block and the negated code when the
// channel is gone: 10061 the peer refused the channel, 10053 its tunnel
// closed, 10057 otherwise (closed by either side).
// Threads: one thread uses an end. Another thread may call close() while
// the first waits in a blocking call: that is the cancel, the call then
// fails with 10057. destroy() closes the end and gives back the caller's
// reference, which a blocked call relies on: never while another thread is
// inside the end (close() it, let that thread return, then destroy). The
// caller calls destroy() once, as a rule through QVN_Socket_Holder.
#pragma once

#include "qvnet/qvn_would_block.h"
#include "viz/viz_string.h"

#include <cstddef>
#include <cstdint>

// The sink of a channel end's events: flags 1 input (bytes were
// delivered), 2 output (the channel takes bytes again), 4 error (the channel
// is gone), with the pool id the end was given. Called with the end's lock
// held, from the node's thread or the end's user.
class QVN_Socket_Event_Pool_Base {
public:
    enum : uint32_t { EV_INPUT = 1,
                      EV_OUTPUT = 2,
                      EV_ERROR = 4 };
    virtual void add_event(uint32_t id0, uint32_t id1, uint32_t flags) = 0;
    virtual ~QVN_Socket_Event_Pool_Base() = default;
};

class QVN_Socket_Ptr {
public:
    virtual ~QVN_Socket_Ptr() = default;
    virtual void send(const void* data, size_t length) = 0;
    virtual size_t recv(void* buffer, size_t capacity) = 0;
    virtual void recv_exact(void* buffer, size_t length) = 0;
    virtual int recv_nonblocking(void* buffer, size_t capacity) = 0;
    virtual int send_nonblocking(const void* data, size_t length) = 0;
    virtual void destroy() = 0;
    virtual void close() = 0;
    virtual void set_event_pool(uint32_t id0, uint32_t id1, QVN_Socket_Event_Pool_Base* pool) = 0;
    virtual int32_t handle_id() = 0;
    virtual VIZ_String pool_text() = 0;
    virtual bool has_input() = 0;
};

// Owns one reference to a socket; replacing or dropping it calls destroy().
// Belongs to one thread.
class QVN_Socket_Holder {
public:
    QVN_Socket_Holder() = default;
    ~QVN_Socket_Holder() { reset(); }
    QVN_Socket_Holder(const QVN_Socket_Holder&) = delete;
    QVN_Socket_Holder& operator=(const QVN_Socket_Holder&) = delete;

    QVN_Socket_Ptr* get() const noexcept { return p_; }
    QVN_Socket_Ptr* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference over to the caller, who then calls destroy().
    QVN_Socket_Ptr* release() noexcept
    {
        QVN_Socket_Ptr* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(QVN_Socket_Ptr* p = nullptr)
    {
        QVN_Socket_Ptr* old = p_;
        p_ = p;
        if (old && old != p)
            old->destroy();
    }

private:
    QVN_Socket_Ptr* p_ = nullptr;
};
