#include "qvnet/qvn_mem_local.h"

#include "qvnet/qvn_log.h"
#include "qvnet/qvn_server.h"
#include "qvnet/qvn_tunnel.h"
#include "viz/viz_socket_error.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#define ML_LOG(level, ...) VIZ_Debug_Print(qvn_ml_group(), level, __VA_ARGS__)

namespace {

// A call into the tunnel without the end's lock and with a reference that
// keeps the tunnel alive meanwhile. The reference goes before the lock is
// taken again: when it is the last one, the tunnel's destructor takes the
// tunnel's lock, which is never taken under an end's lock.
template <class Call>
auto unlocked_tunnel_call(VIZ_Critical_Section& lock, QVN_tunnel* tunnel, Call call)
{
    tunnel->add_ref();
    VIZ_Reverse_Guard unlocked(lock);
    struct Drop {
        QVN_tunnel* t;
        ~Drop() { t->release(); }
    } drop{tunnel};
    return call(tunnel);
}

// Why a call failed, in its code and in its text alike: a failure that
// carries no Winsock code of its own (a memory refusal) is 10057.
[[noreturn]] void throw_end_failure(int code)
{
    if (std::strcmp(WSA_Error_Name(code), "UNKNOWN") == 0)
        code = WSAENOTCONN;
    const char* why = code == WSAECONNREFUSED ? ": the peer refused the channel"
        : code == WSAECONNABORTED             ? ": the tunnel closed"
                                              : "";
    throw Socket_Error(code, "%s%s", WSA_Error_Name(code), why);
}

} // namespace

QVN_mem_local::QVN_mem_local(QVN_channel_ctx* ctx) : QVN_handle(T_Mem_Local), ctx_(ctx) {}

QVN_mem_local::~QVN_mem_local()
{
    ML_LOG(4, "M.%d, ~QVN_mem_local\n", id());
    close();
}

void QVN_mem_local::notify(uint32_t flags)
{
    // A user with an event pool may also wait in a blocking call: the
    // waiter is woken as well, or the event would reach only the pool and
    // the call would wait for ever.
    cond_.broadcast();
    if (pool_)
        pool_->add_event(pool_id0_, pool_id1_, flags);
}

int QVN_mem_local::send_common(const char* data, size_t length, bool blocking)
{
    const char* what = blocking ? "send" : "send_nonblocking";
    VIZ_Guard g(cond_.mutex());
    ML_LOG(3, "M.%d, %s(%x, %u)\n", id(), what, (unsigned)(uintptr_t)data, (unsigned)length);
    auto fail = [&](const char* step, int code) -> int {
        ML_LOG(2, "M.%d, %s%s, Exception, ctx == 0\n", id(), what, step);
        if (blocking)
            throw_end_failure(-code);
        return code;
    };
    if (!ctx_)
        return fail("#1", -end_code_);
    size_t done = 0;
    while (done < length) {
        mem_chunk_chain* q = ctx_->out_queue.get();
        if (q && (q->count() > 0 || hold_)) {
            if (q->count() + (length - done) < QVN_OUTPUT_QUEUE_LIMIT) {
                if (q->write(data + done, length - done) < 0)
                    return fail("#4", -WSAENOTCONN);
                return (int)length;
            }
            if (ctx_->buffering == QVN_BUF_BUFFER_OR_DISCONNECT) {
                ML_LOG(1, "M.%d, %s reached buffer limit (%d). Channel should be closed\n", id(),
                       blocking ? "send" : "send nonblocking", (int)QVN_OUTPUT_QUEUE_LIMIT);
                if (blocking)
                    throw Socket_Error(WSAENOTCONN, "%s", WSA_Error_Name(WSAENOTCONN));
                return -WSAENOTCONN;
            }
            hold_ = true;
        }
        if (hold_ && !blocking)
            return (int)done;
        if (hold_ && !q) {
            // No queue: the tunnel takes the rest from the caller's own
            // bytes as the window reopens (unhold_input), and the caller
            // wakes once all are taken, not at every window update.
            pending_ = data + done;
            pending_left_ = length - done;
            pending_error_ = 0;
            ML_LOG(3, "M.%d, send wait, %u bytes left to the tunnel\n", id(), (unsigned)pending_left_);
            while (pending_left_ > 0 && ctx_ && !pending_error_)
                wait_for_tunnel();
            done = length - pending_left_;
            const int error = pending_error_;
            pending_ = nullptr;
            pending_left_ = 0;
            pending_error_ = 0;
            // Every byte reached the tunnel: the send is done whatever
            // came after (the peer's answer and close stay readable).
            if (done == length)
                return (int)length;
            if (!ctx_)
                return fail("#2", -end_code_);
            if (error < 0) {
                ML_LOG(3, "M.%d, %s, Exception, len < 0\n", id(), what);
                throw_end_failure(-error);
            }
            continue;
        }
        while (hold_) {
            ML_LOG(3, "M.%d, send wait\n", id());
            wait_for_tunnel();
            if (!ctx_)
                return fail("#2", -end_code_);
            ML_LOG(3, "M.%d, send wait returned, hold=%s\n", id(), hold_ ? "true" : "false");
        }
        if (q && q->count() > 0)
            continue;
        hold_ = true;
        const int32_t channel = (int32_t)ctx_->local_id;
        const size_t left = length - done;
        const int r = unlocked_tunnel_call(cond_.mutex(), ctx_->tunnel,
                                           [&](QVN_tunnel* t) { return t->deliver(channel, data + done, (uint32_t)left); });
        if (!ctx_)
            return (size_t)r == left ? (int)length : fail("#3", -end_code_);
        if (r < 0) {
            ML_LOG(3, "M.%d, %s, Exception, len < 0\n", id(), what);
            if (blocking)
                throw_end_failure(-r);
            return r;
        }
        // unhold_input may have cleared the flag while the tunnel was busy:
        // then the window has room again and the loop goes on.
        if ((size_t)r == left)
            hold_ = false;
        else
            ML_LOG(3, "M.%d, ?H\n", id());
        ctx_->sent += (uint32_t)r;
        done += (size_t)r;
    }
    return (int)done;
}

void QVN_mem_local::wait_for_tunnel()
{
    QVN_tunnel* tunnel = ctx_->tunnel;
    const int32_t channel = (int32_t)ctx_->local_id;
    if (tunnel->lead_or_follow(channel)) {
        unlocked_tunnel_call(cond_.mutex(), tunnel, [](QVN_tunnel* t) {
            t->lead_read();
            return 0;
        });
        return;
    }
    cond_.wait_infinite();
    // Woken by input or window, or to lead: no longer waiting to lead. A
    // lead passed on to this end is taken even when the wait is over, and
    // given up at once, so that it reaches the next waiter or the node.
    if (ctx_ && tunnel->unfollow(channel))
        unlocked_tunnel_call(cond_.mutex(), tunnel, [](QVN_tunnel* t) {
            t->lead_read(false);
            return 0;
        });
}

void QVN_mem_local::wake_follower()
{
    // Taken and let go first: a follower between its check and its wait
    // holds the lock, so it is waiting once the lock is had.
    {
        VIZ_Guard g(cond_.mutex());
    }
    cond_.broadcast();
}

void QVN_mem_local::send(const void* data, size_t length) { send_common(static_cast<const char*>(data), length, true); }

int QVN_mem_local::send_nonblocking(const void* data, size_t length)
{
    return send_common(static_cast<const char*>(data), length, false);
}

void QVN_mem_local::move_local_window(uint32_t bytes)
{
    ML_LOG(3, "M.%d, move_local_window %u\n", id(), bytes);
    consumed_ += bytes;
    if (consumed_ <= QVN_WINDOW_BATCH)
        return;
    const uint32_t report = consumed_;
    consumed_ = 0;
    const int32_t channel = (int32_t)ctx_->local_id;
    unlocked_tunnel_call(cond_.mutex(), ctx_->tunnel, [&](QVN_tunnel* t) {
        t->window(channel, report);
        return 0;
    });
    // The channel may end meanwhile; the bytes taken are the user's all the
    // same, and what else it had delivered is kept for the next reads.
    if (!ctx_)
        ML_LOG(2, "M.%d, move_local_window, ctx == 0\n", id());
}

bool QVN_mem_local::input_waits() const { return ctx_ ? told_ > 0 : rest_at_ < rest_.size(); }

size_t QVN_mem_local::take_input(void* buffer, size_t capacity)
{
    if (!ctx_) {
        const size_t n = std::min(capacity, rest_.size() - rest_at_);
        std::memcpy(buffer, rest_.data() + rest_at_, n);
        rest_at_ += n;
        return n;
    }
    const size_t n = ctx_->in_queue.read(buffer, std::min(capacity, told_));
    told_ -= n;
    ctx_->delivered += (uint32_t)n;
    move_local_window((uint32_t)n);
    return n;
}

size_t QVN_mem_local::recv(void* buffer, size_t capacity)
{
    VIZ_Guard g(cond_.mutex());
    ML_LOG(3, "M.%d, recv(%x, %u)\n", id(), (unsigned)(uintptr_t)buffer, (unsigned)capacity);
    if (!input_waits() && !ctx_) {
        ML_LOG(2, "M.%d, recv#1, Exception, ctx == 0\n", id());
        throw_end_failure(end_code_);
    }
    while (!input_waits()) {
        ML_LOG(3, "M.%d, recv wait\n", id());
        wait_for_tunnel();
        if (!input_waits() && !ctx_) {
            ML_LOG(2, "M.%d, recv#2, Exception, ctx == 0\n", id());
            throw_end_failure(end_code_);
        }
        ML_LOG(3, "M.%d, recv wait returned\n", id());
    }
    return take_input(buffer, capacity);
}

void QVN_mem_local::recv_exact(void* buffer, size_t length)
{
    ML_LOG(3, "M.%d, recv_exact(%x, %u)\n", id(), (unsigned)(uintptr_t)buffer, (unsigned)length);
    VIZ_ASSERT(!pool_);
    for (size_t done = 0; done < length;)
        done += recv(static_cast<char*>(buffer) + done, length - done);
}

int QVN_mem_local::recv_nonblocking(void* buffer, size_t capacity)
{
    VIZ_Guard g(cond_.mutex());
    ML_LOG(3, "M.%d, recv_nonblocking(%x, %u)\n", id(), (unsigned)(uintptr_t)buffer, (unsigned)capacity);
    if (!input_waits() && !ctx_) {
        ML_LOG(2, "M.%d, recv_nonblocking#1, Exception, ctx == 0\n", id());
        return -end_code_;
    }
    if (!input_waits())
        return QVN_WOULD_BLOCK;
    return (int)take_input(buffer, capacity);
}

void QVN_mem_local::close()
{
    {
        VIZ_Guard g(cond_.mutex());
        ML_LOG(3, "M.%d, close\n", id());
        if (ctx_) {
            const int32_t channel = (int32_t)ctx_->local_id;
            QVN_tunnel* tunnel = ctx_->tunnel;
            ctx_ = nullptr;
            // Another thread of the user may wait in send or recv.
            cond_.broadcast();
            // The tunnel may unlink this end meanwhile; it finds it unlinked.
            unlocked_tunnel_call(cond_.mutex(), tunnel, [&](QVN_tunnel* t) {
                t->unlink(channel);
                return 0;
            });
        }
    }
    // The request goes without the end's lock. The node closes every end
    // before it goes, and its close waits here for a post on its way.
    VIZ_Guard posting(post_lock_);
    if (close_posted_)
        return;
    if (QVN_Server* node = srv()) {
        close_posted_ = true;
        node->eec_close_handle(id());
    }
}

void QVN_mem_local::destroy()
{
    ML_LOG(3, "M.%d, destroy\n", id());
    close();
    {
        VIZ_Guard g(cond_.mutex());
        pool_ = nullptr;
    }
    release();
}

void QVN_mem_local::set_event_pool(uint32_t id0, uint32_t id1, QVN_Socket_Event_Pool_Base* pool)
{
    VIZ_Guard g(cond_.mutex());
    pool_id0_ = id0;
    pool_id1_ = id1;
    pool_ = pool;
    // The channel runs before its user attaches a pool: what it delivered or
    // how it ended meanwhile only woke waiters, so the pool hears it now, or
    // it would wait for an event that has already come and gone.
    if (!pool_)
        return;
    const uint32_t input = input_waits() ? uint32_t(QVN_Socket_Event_Pool_Base::EV_INPUT) : 0;
    if (!ctx_)
        notify(input | QVN_Socket_Event_Pool_Base::EV_ERROR);
    else if (input)
        notify(input);
}

VIZ_String QVN_mem_local::pool_text()
{
    VIZ_Guard g(cond_.mutex());
    VIZ_String s;
    s.format("%u", pool_id0_);
    return s;
}

bool QVN_mem_local::has_input()
{
    VIZ_Guard g(cond_.mutex());
    return input_waits();
}

void QVN_mem_local::hold_input()
{
    VIZ_Guard g(cond_.mutex());
    VIZ_ASSERT(ctx_);
    ML_LOG(3, "M.%d, +H\n", id());
    hold_ = true;
}

void QVN_mem_local::unhold_input()
{
    VIZ_Guard g(cond_.mutex());
    if (reopen())
        notify(QVN_Socket_Event_Pool_Base::EV_OUTPUT);
}

void QVN_mem_local::unhold_input_untold()
{
    VIZ_Guard g(cond_.mutex());
    if (reopen())
        output_untold_ = true;
}

bool QVN_mem_local::reopen()
{
    if (!hold_)
        return false;
    hold_ = false;
    if (pending_left_ > 0 && ctx_) {
        // A blocking send waits with the rest of its bytes: the tunnel (it
        // asked, and holds its lock) takes them as far as the window goes;
        // the sender wakes once all are taken or the channel failed.
        while (pending_left_ > 0) {
            const uint32_t n = (uint32_t)std::min<size_t>(pending_left_, UINT32_MAX);
            const int r = ctx_->tunnel->deliver((int32_t)ctx_->local_id, pending_, n);
            if (r < 0) {
                pending_error_ = r;
                break;
            }
            if (r == 0)
                break;
            pending_ += r;
            pending_left_ -= (size_t)r;
            ctx_->sent += (uint32_t)r;
        }
        if (pending_left_ > 0 && !pending_error_) {
            hold_ = true;
            return false;
        }
    }
    mem_chunk_chain* q = ctx_ ? ctx_->out_queue.get() : nullptr;
    if (q && q->count() > 0) {
        // The tunnel asked for it and holds its lock: deliver from here.
        while (q->count() > 0) {
            const char* p;
            const size_t n = q->peek(&p);
            const int r = ctx_->tunnel->deliver((int32_t)ctx_->local_id, p, (uint32_t)n);
            if (r < 0) {
                ML_LOG(2, "M.%d, unhold_input, deliver failed with '%s' (%d)\n", id(), WSA_Error_Name(-r), r);
                return false;
            }
            q->skip((size_t)r);
            ctx_->sent += (uint32_t)r;
            if ((size_t)r != n)
                break;
        }
        if (q->count() > 0)
            hold_ = true;
    }
    ML_LOG(3, "M.%d, -H\n", id());
    return true;
}

int QVN_mem_local::deliver(int32_t, const void* data, uint32_t length)
{
    VIZ_Guard g(cond_.mutex());
    ML_LOG(3, "M.%d, deliver(%x, %u)\n", id(), (unsigned)(uintptr_t)data, length);
    if (!ctx_)
        return -WSAENOTCONN;
    if (ctx_->in_queue.write(data, length) < 0)
        return -WSAENOTCONN;
    // The reader hears of it once the tunnel's pass is over.
    input_untold_ = true;
    return (int)length;
}

void QVN_mem_local::tell_user()
{
    {
        VIZ_Guard g(cond_.mutex());
        const uint32_t flags = (input_untold_ ? uint32_t(QVN_Socket_Event_Pool_Base::EV_INPUT) : 0) |
            (output_untold_ ? uint32_t(QVN_Socket_Event_Pool_Base::EV_OUTPUT) : 0);
        if (input_untold_ && ctx_)
            told_ = ctx_->in_queue.count();
        input_untold_ = false;
        output_untold_ = false;
        if (!flags)
            return;
        if (pool_)
            pool_->add_event(pool_id0_, pool_id1_, flags);
    }
    // Woken with the lock free: a waiter woken under it would at once
    // sleep again on the lock, and the thread that woke it would likely
    // lose its processor to it for nothing.
    cond_.broadcast();
}

void QVN_mem_local::unlink(int32_t)
{
    {
        VIZ_Guard g(cond_.mutex());
        ML_LOG(3, "M.%d, unlink\n", id());
        // What arrived with the close (a server's last words before it hung
        // up) is still read; the channel's queue goes with the channel.
        if (ctx_) {
            rest_.resize(ctx_->in_queue.count());
            rest_.resize(ctx_->in_queue.read(rest_.data(), rest_.size()));
            rest_at_ = 0;
            end_code_ = ctx_->end_code;
        }
        ctx_ = nullptr;
        notify(QVN_Socket_Event_Pool_Base::EV_ERROR |
               (input_waits() ? uint32_t(QVN_Socket_Event_Pool_Base::EV_INPUT) : 0));
    }
    close();
}

bool QVN_mem_local::channel_info(t_channel_info* info)
{
    QVN_tunnel* tunnel;
    {
        VIZ_Guard g(cond_.mutex());
        if (!ctx_)
            return false;
        tunnel = ctx_->tunnel;
    }
    // Node thread: the tunnel and its channel records stay while it runs
    // this; the fields belong to the tunnel's lock, taken first.
    VIZ_Guard tg(tunnel->lock());
    VIZ_Guard g(cond_.mutex());
    if (!ctx_)
        return false;
    info->state = ctx_->state;
    info->remote_id = (int32_t)ctx_->remote_id;
    info->tunnel = ctx_->tunnel;
    return true;
}
