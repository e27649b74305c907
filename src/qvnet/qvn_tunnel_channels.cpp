// The channel side of a tunnel: the channel table, the channel messages in
// both directions, the windows, and the delivery face that channel ends
// call.
//
// What a peer offers is bounded before it is used: its maximum packet size
// is clamped to what a tunnel frame can carry (an offer that leaves no room
// for data refuses or closes the channel), its window additions saturate,
// and data beyond the window this side granted closes the channel.
#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_server.h"
#include "qvnet/qvn_tcp_local.h"
#include "qvnet/qvn_tunnel.h"
#include "viz/viz_socket_error.h"

#include "viz/viz_time.h"

#include <algorithm>
#include <climits>
#include <cstdarg>

// Carries a tunnel's channels from opening to removal. Data from a local end goes through deliver,
// which limits it, and send_channel_data, which frames it for the out stream; data from the peer
// is checked in process_msg_data and handed to the end. Both directions share the channel table
// and the window counters of each record, guarded by the tunnel's lock, which is recursive because
// these methods call one another. Closing has two stages: close_channel detaches the end and may
// leave the record waiting for its queue or for the peer, and remove_channel frees it. A record
// pointer is therefore dead after remove_channel, and the handlers copy what they still need
// beforehand.
#define TL_LOG(level, ...) VIZ_Debug_Print(qvn_tunnel_group(), level, __VA_ARGS__)

namespace {

// A peer's packet size, clamped to one tunnel frame; 0 when it leaves no
// room for channel data.
uint16_t clamp_packet(uint32_t offered)
{
    // An offer equal to the overhead also counts as no room: send_channel_data subtracts the
    // overhead from this size, and a result of zero would keep its loop from advancing.
    if (offered <= QVN_CHANNEL_DATA_OVERHEAD)
        return 0;
    // The cast loses nothing, since the upper bound of 4128 fits 16 bits. An offer of 100000
    // becomes 4128, one of 1000 stays 1000.
    return (uint16_t)std::min<uint32_t>(offered, MAX_TUNNEL_PACKET_SIZE);
}

// Adds in 64 bits, so neither the signed window nor the peer's unsigned count can wrap. For
// example, 2147483000 + 1000 would be 2147484000 and yields INT_MAX, 2147483647.
int saturated_add(int window, uint32_t bytes) { return (int)std::min<int64_t>((int64_t)window + bytes, INT_MAX); }

} // namespace

// --- the table ------------------------------------------------------------------

uint32_t QVN_tunnel::next_channel_id()
{
    // The caller holds the tunnel's lock and puts the record into the table before letting it go,
    // because the id is not reserved here. The counter goes on from the last id given, so the id
    // of a channel just removed is not handed out again at once. The search ends because the table
    // holds far fewer channels than there are ids.
    do
        ++last_channel_id_;
    while (channels_.count(last_channel_id_));
    return last_channel_id_;
}

// Returns a pointer into a record that the table owns, or null for an unknown id. The lock taken
// here ends with the call, so a caller that uses the record must hold the tunnel's lock itself
// until it is done.
QVN_channel_ctx* QVN_tunnel::find_channel(uint32_t id)
{
    VIZ_Guard g(lock_);
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second.get();
}

size_t QVN_tunnel::channel_count()
{
    VIZ_Guard g(lock_);
    return channels_.size();
}

QVN_channel_ctx* QVN_tunnel::new_channel(int buffering, const VIZ_String& addressee)
{
    VIZ_Guard g(lock_);
    // A closed tunnel keeps no channels: one made now would never be
    // unlinked again.
    if (state_ == closed)
        throw Socket_Error(WSAECONNABORTED, "new_channel.%s, tunnel closed", addressee.c_str());
    if (channels_.size() >= QVN_TUNNEL_MAX_CHANNELS)
        throw Socket_Error(WSAEMFILE, "new_channel.%s, %u channels already", addressee.c_str(),
                           (unsigned)channels_.size());
    // The record stays out of the table until its open has been sent: when the send fails, the
    // exception frees it and nothing has to be undone. The peer's confirmation cannot overtake the
    // insertion, since handling it needs the lock held here.
    std::unique_ptr<QVN_channel_ctx> ctx(new QVN_channel_ctx(next_channel_id(), buffering, addressee, this));
    const int r = send_channel_open(ctx.get(), addressee);
    if (r < 0)
        throw Socket_Error(-r, "new_channel.%s, %s", addressee.c_str(), WSA_Error_Name(-r));
    QVN_channel_ctx* p = ctx.get();
    channels_.emplace(p->local_id, std::move(ctx));
    return p;
}

// Ends a channel for good: detaches the local end, tells the peer if the channel is still open,
// and frees the record. The caller must not touch ctx afterwards.
void QVN_tunnel::remove_channel(QVN_channel_ctx* ctx)
{
    VIZ_Guard g(lock_);
    // Copied because the id is still needed after the erase has freed the record.
    const uint32_t id = ctx->local_id;
    if (ctx->local_) {
        // The reference keeps the end alive through its unlink, which may make its user let it go.
        QVN_end_ref end(ctx->local_);
        end->unlink((int32_t)id);
        wake_reader();
    }
    // Sends a close just when the channel is still open. Callers that want none sent, such as
    // remove_all_channels, set the state to closed first.
    close_channel(ctx, Channel_Close::at_once);
    channels_.erase(id);
    // Comes after the erase, so that a lead passed to this channel goes on to a follower whose
    // channel still exists, or to the node.
    follower_gone((int32_t)id);
}

void QVN_tunnel::remove_all_channels()
{
    VIZ_Guard g(lock_);
    // The tunnel is going: nothing more is sent for its channels.
    while (!channels_.empty()) {
        // Starts from the beginning each round, because remove_channel erases the entry and an
        // iterator kept across it would be invalid.
        QVN_channel_ctx* ctx = channels_.begin()->second.get();
        ctx->state = QVN_channel_ctx::closed;
        ctx->end_code = WSAECONNABORTED;
        remove_channel(ctx);
    }
}

// --- messages sent ----------------------------------------------------------------

int QVN_tunnel::send_channel_open(QVN_channel_ctx* ctx, const VIZ_String& addressee)
{
    VIZ_Guard g(lock_);
    TL_LOG(2, "T.%d, send_channel_open, l:%d, '%s'\n", id(), (int)ctx->local_id, addressee.c_str());
    t_msg_channel_open m{};
    m.sender_channel = ctx->local_id;
    m.initial_window_size = (uint32_t)ctx->local_window;
    m.max_packet_size = ctx->local_max_packet;
    // The cast only satisfies the record's field type: encoding reads the string, and this record
    // is not one that frees its strings, so addressee keeps its own.
    m.channel_addressee = const_cast<char*>(addressee.c_str());
    return send_record(TL_MSG_CHANNEL_OPEN, &m);
}

int QVN_tunnel::send_channel_open_confirm(QVN_channel_ctx* ctx)
{
    VIZ_Guard g(lock_);
    TL_LOG(2, "T.%d, send_channel_open_confirm, l:%d, r:%d\n", id(), (int)ctx->local_id, (int)ctx->remote_id);
    t_msg_channel_open_confirm m{};
    m.recipient_channel = ctx->remote_id;
    m.sender_channel = ctx->local_id;
    m.initial_window_size = (uint32_t)ctx->local_window;
    m.max_packet_size = ctx->local_max_packet;
    return send_record(TL_MSG_CHANNEL_OPEN_CONFIRMATION, &m);
}

// Takes the peer's channel id instead of a record, because a refused open may have no record on
// this side.
int QVN_tunnel::send_channel_open_failure(uint32_t recipient, eTL_Reason_Code reason, const char* text)
{
    VIZ_Guard g(lock_);
    TL_LOG(2, "T.%d, send_channel_open_failure(r:%d)\n", id(), (int)recipient);
    t_msg_channel_open_failure m{};
    m.recipient_channel = recipient;
    m.reason_code = reason;
    m.description = const_cast<char*>(text);
    return send_record(TL_MSG_CHANNEL_OPEN_FAILURE, &m);
}

int QVN_tunnel::send_window_adjust(QVN_channel_ctx* ctx, uint32_t bytes)
{
    VIZ_Guard g(lock_);
    TL_LOG(3, "T.%d, send_window_adjust 0x%x %u\n", id(), ctx->remote_id, bytes);
    t_msg_channel_windows_adjust m{};
    m.recipient_channel = ctx->remote_id;
    m.bytes_to_add = bytes;
    const int r = send_record(TL_MSG_CHANNEL_WINDOW_ADJUST, &m);
    // The peer's credit grows only by what was really announced. process_msg_data measures
    // arriving data against it, so a grant that could not be sent must not count.
    if (r >= 0)
        ctx->peer_credit += bytes;
    return r;
}

int QVN_tunnel::send_channel_close(uint32_t recipient)
{
    VIZ_Guard g(lock_);
    TL_LOG(2, "T.%d, send_channel_close(r:%d)\n", id(), (int)recipient);
    t_msg_channel_close m{};
    m.recipient_channel = recipient;
    return send_record(TL_MSG_CHANNEL_CLOSE, &m);
}

// Sends all of data or fails; the caller has already limited length to the window and to the room
// in the out stream. Returns the count of data bytes without the framing, which is what deliver
// takes off the window.
int QVN_tunnel::send_channel_data(QVN_channel_ctx* ctx, const void* data, uint32_t length)
{
    VIZ_Guard g(lock_);
    // The data bytes one message can carry. clamp_packet made sure that this is above zero. With a
    // packet size of 4128 and an overhead of 8 (the header and one u32) it is 4120, so 10000 bytes
    // leave as 4120, 4120 and 1760.
    const uint32_t room = ctx->remote_max_packet - QVN_CHANNEL_DATA_OVERHEAD;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The messages are queued together and then written in blocks.
    const bool waiting = out_stream_.count() > 0;
    // A counter rather than a flag, so that batches can nest: the write below waits until the
    // outermost one has ended.
    ++batching_;
    int res = 0;
    for (uint32_t done = 0; done < length && res >= 0;) {
        const uint32_t n = std::min(room, length - done);
        t_msg_channel_data m{};
        m.recipient_channel = ctx->remote_id;
        res = send_record(TL_MSG_CHANNEL_DATA, &m, p + done, n);
        VIZ_ASSERT(res < 0 || res == (int)(n + QVN_CHANNEL_DATA_OVERHEAD));
        done += n;
    }
    // Lowered before the failure check, because a return that left it raised would make later
    // sends queue without writing.
    --batching_;
    if (res < 0)
        return res;
    // When output was already waiting before this batch, the new messages stay behind it and go
    // out with it, in order.
    if (link_connected_ && !waiting && !batching_) {
        res = flush_out_stream();
        if (res < 0)
            return res;
    }
    return (int)length;
}

// --- messages received ------------------------------------------------------------

int QVN_tunnel::process_msg_channel_open(const unsigned char* body, uint32_t size)
{
    // The holder frees the decoded strings on every way out, including the exception of a record
    // that does not decode. Decoding needs no tunnel state and so runs before the lock is taken.
    VURO_Value<t_msg_channel_open> m;
    qvn_decode_record(body, size, &m.value);
    VIZ_Guard g(lock_);
    const VIZ_String addressee(m.value.channel_addressee ? m.value.channel_addressee : "");
    TL_LOG(2, "T.%d, process_msg_channel_open, '%s', r:%d\n", id(), addressee.c_str(), (int)m.value.sender_channel);
    QVN_channel_ctx* ctx = nullptr;
    QVN_delivery_handle* local = nullptr;
    const uint16_t packet = clamp_packet(m.value.max_packet_size);
    // A full table and an unusable packet size take the same path as a local end that cannot be
    // made: no end results, and the peer gets an open failure.
    const bool room = channels_.size() < QVN_TUNNEL_MAX_CHANNELS;
    if (!room)
        refusal_lines_.Print("T.%d, %u channels already: '%s' refused\n", id(), (unsigned)channels_.size(),
                             addressee.c_str());
    if (packet && room) {
        try {
            // The window is cut to INT_MAX because it is kept as a signed number. The record
            // enters the table before the local end is made, as the end is given a pointer to it;
            // the pointer stays good because the table holds the record through a unique_ptr.
            std::unique_ptr<QVN_channel_ctx> made(new QVN_channel_ctx(next_channel_id(), QVN_BUF_BUFFER, addressee, this));
            made->remote_id = m.value.sender_channel;
            made->remote_window = (int)std::min<uint32_t>(m.value.initial_window_size, INT_MAX);
            made->remote_initial_window = made->remote_window;
            made->remote_max_packet = packet;
            ctx = made.get();
            channels_.emplace(ctx->local_id, std::move(made));
            if (QVN_Server* node = srv())
                local = new_QVN_local_req(node, addressee, ctx);
        } catch (const VIZ_Exception&) {
            TL_LOG(0, "T.%d, Failed to create channel ctx\n", id());
        }
    }
    if (local) {
        ctx->local_ = local;
        ctx->state = QVN_channel_ctx::open;
        const int r = send_channel_open_confirm(ctx);
        if (r < 0) {
            remove_channel(ctx);
        } else {
            // The end may send only after the confirmation has been queued, so the channel's first
            // data cannot come ahead of it in the stream.
            QVN_end_ref end(local);
            end->unhold_input();
        }
        return r;
    }
    const int r = send_channel_open_failure(m.value.sender_channel, TL_RC_OPEN_CONNECT_FAILED,
                                            "failed to create local connection");
    // Set when the record was made but its end was not. The channel never became open, so
    // remove_channel adds no close to the failure just sent.
    if (ctx)
        remove_channel(ctx);
    return r;
}

int QVN_tunnel::process_msg_open_channel_confirm(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_open_confirm> m;
    qvn_decode_record(body, size, &m.value);
    VIZ_Guard g(lock_);
    TL_LOG(2, "T.%d, process_msg_open_channel_confirm, l:%d, r:%d\n", id(), (int)m.value.recipient_channel,
           (int)m.value.sender_channel);
    QVN_channel_ctx* ctx = find_channel(m.value.recipient_channel);
    if (!ctx) {
        // Below the error limit the tunnel lives on, and the peer is told that the channel it
        // believes open does not exist here.
        if (protocol_error("T.%d, Invalid Open Channel Confirm received for non-existing channel %d\n", id(),
                           (int)m.value.recipient_channel) < 0)
            return -WSAENOTCONN;
        return send_channel_open_failure(m.value.sender_channel, TL_RC_OPEN_CONNECT_FAILED,
                                         "unknown channel confirmed");
    }
    // The end left while the open was under way with nothing queued. No close could be sent then,
    // as the peer's id was unknown; this message brings it. The record stays until the peer
    // answers the close or the deadline passes.
    if (ctx->state == QVN_channel_ctx::closed)
        return send_channel_close(m.value.sender_channel);
    // A repeated confirmation is ignored, so it cannot replace the peer's id or refill the window
    // of a running channel.
    if (ctx->state != QVN_channel_ctx::opening)
        return 0;
    ctx->remote_id = m.value.sender_channel;
    ctx->remote_window = (int)std::min<uint32_t>(m.value.initial_window_size, INT_MAX);
    ctx->remote_initial_window = ctx->remote_window;
    ctx->remote_max_packet = clamp_packet(m.value.max_packet_size);
    if (!ctx->remote_max_packet) {
        // Nothing could ever be sent on it: close it like an unlinked one.
        ctx->state = QVN_channel_ctx::open;
        // Being open with a known peer id is what makes the removal send a close. The record is
        // gone after it, so the error line takes its numbers from the message.
        remove_channel(ctx);
        return protocol_error("T.%d, channel %d, packet size %u leaves no room for data\n", id(),
                              (int)m.value.recipient_channel, (unsigned)m.value.max_packet_size);
    }
    ctx->state = QVN_channel_ctx::open;
    // The end left during the opening with bytes still queued. Now that the window and packet size
    // are known, they can go out, followed by the close.
    if (ctx->draining) {
        drain_channel(ctx);
        return 0;
    }
    // A tunnel still in the handshake node may confirm before the node has
    // attached the end; attaching then unholds it.
    if (ctx->local_) {
        QVN_end_ref end(ctx->local_);
        end->unhold_input();
    }
    return 0;
}

int QVN_tunnel::process_msg_open_channel_failure(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_open_failure> m;
    qvn_decode_record(body, size, &m.value);
    VIZ_Guard g(lock_);
    const char* text = m.value.description ? m.value.description : "";
    TL_LOG(2, "T.%d, process_msg_open_channel_failure, l:%d, '%s'\n", id(), (int)m.value.recipient_channel, text);
    if (QVN_channel_ctx* ctx = find_channel(m.value.recipient_channel)) {
        // Set before the removal, so the reason is in the record when the end is unlinked.
        ctx->end_code = WSAECONNREFUSED;
        remove_channel(ctx);
        return 0;
    }
    return protocol_error("T.%d, process_msg_open_channel_failure, unknown channel %d, '%s'\n", id(),
                          (int)m.value.recipient_channel, text);
}

int QVN_tunnel::process_msg_window_adjust(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_windows_adjust> m;
    qvn_decode_record(body, size, &m.value);
    VIZ_Guard g(lock_);
    QVN_channel_ctx* ctx = find_channel(m.value.recipient_channel);
    if (!ctx)
        return protocol_error("T.%d, window adjust for invalid channel %d\n", id(), (int)m.value.recipient_channel);
    // An adjustment can cross this side's close on the way. That is ordinary, so it is dropped
    // without counting as a protocol error.
    if (ctx->state != QVN_channel_ctx::open)
        return 0;
    const int before = ctx->remote_window;
    ctx->remote_window = saturated_add(before, m.value.bytes_to_add);
    TL_LOG(3, "T.%d, process_msg_window_adjust 0x%x %u -> %u\n", id(), ctx->local_id, (unsigned)before,
           (unsigned)ctx->remote_window);
    // Must come before the check of the local end: a draining channel has lost its end, and the
    // added window serves its queue instead.
    if (ctx->draining) {
        drain_channel(ctx);
        return 0;
    }
    VIZ_ASSERT(ctx->local_);
    if (ctx->local_ && ctx->window_reopened()) {
        QVN_end_ref end(ctx->local_);
        // Lets the end send again but leaves waking its user to the end of the pass, when the
        // tunnel's lock is free. Several adjustments in one pass then cause one wake-up.
        end->unhold_input_untold();
        note_untold(ctx->local_);
    }
    return 0;
}

int QVN_tunnel::process_msg_data(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_data> m;
    qvn_decode_record(body, size, &m.value);
    // The record is one u32; the raw data follows it.
    const uint32_t header = QVN_CHANNEL_DATA_OVERHEAD - TUNNEL_HEADER_SIZE;
    const unsigned char* data = body + header;
    // Cannot wrap below zero: a body too short for the record has already raised the decoding
    // error.
    const uint32_t count = size - header;
    VIZ_Guard g(lock_);
    QVN_channel_ctx* ctx = find_channel(m.value.recipient_channel);
    if (!ctx)
        return protocol_error("T.%d, data arrived for unknown channel %d\n", id(), (int)m.value.recipient_channel);
    // A set deadline marks a channel closed on this side, whether it still drains or not. Data
    // beyond the remaining credit does not pass here and meets the error below.
    if (ctx->close_deadline && (int64_t)count <= ctx->peer_credit) {
        // Sent before the peer saw this side's close: dropped, no error.
        ctx->peer_credit -= count;
        TL_LOG(3, "T.%d, channel %d closed here: %u bytes that crossed the close dropped\n", id(), (int)ctx->local_id,
               count);
        return 0;
    }
    if (ctx->state != QVN_channel_ctx::open || !ctx->local_)
        return protocol_error("T.%d, channel %d in state %d (local=0x%x) while data arrived\n", id(),
                              (int)ctx->local_id, ctx->state, (unsigned)(uintptr_t)ctx->local_);
    TL_LOG(3, "T.%d, process_msg_data ctx:0x%x, %d bytes, LocatW:%u\n", id(), (unsigned)(uintptr_t)ctx, (int)count,
           (unsigned)ctx->local_window);
    // The credit falls as data arrives, while local_window falls as the end reports bytes through
    // window, so the limit holds however slowly the end reads. With a credit of 1000, a message of
    // 1200 bytes ends the channel, and none of it is delivered.
    if ((int64_t)count > ctx->peer_credit) {
        const uint32_t channel = ctx->local_id;
        const int64_t credit = ctx->peer_credit;
        remove_channel(ctx);
        return protocol_error("T.%d, channel %d, %u bytes arrived beyond the granted window (%lld)\n", id(),
                              (int)channel, count, (long long)credit);
    }
    ctx->peer_credit -= count;
    QVN_delivery_handle* local = ctx->local_;
    // Keeps the end alive through the delivery and the note that follows, even if its user lets it
    // go meanwhile.
    QVN_end_ref end(local);
    const int r = end->deliver((int32_t)ctx->local_id, data, count);
    if (r >= 0)
        note_untold(local);
    if (r < 0) {
        TL_LOG(2, "T.%d, channel %d local delivery failed (%d) '%s'\n", id(), (int)ctx->local_id, r,
               WSA_Error_Name(-r));
        // A failing end costs its own channel, not the tunnel: the handler still returns 0, and
        // the other channels go on.
        remove_channel(ctx);
    }
    return 0;
}

int QVN_tunnel::process_msg_channel_close(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_close> m;
    qvn_decode_record(body, size, &m.value);
    VIZ_Guard g(lock_);
    TL_LOG(2, "T.%d, process_msg_channel_close, l:%d\n", id(), (int)m.value.recipient_channel);
    QVN_channel_ctx* ctx = find_channel(m.value.recipient_channel);
    if (!ctx)
        return protocol_error("T.%d, no channel %d found to close\n", id(), (int)m.value.recipient_channel);
    int r = 0;
    // In the closed state this message is the peer's answer to our close and needs no reply.
    // Otherwise the peer closes first and gets one answer; the state is set to closed so that
    // remove_channel does not send a second. Bytes still queued on a draining channel are dropped
    // with the record.
    if (ctx->state != QVN_channel_ctx::closed) {
        const bool answer = ctx->state == QVN_channel_ctx::open && ctx->remote_id != 0xffffffffu;
        ctx->state = QVN_channel_ctx::closed;
        if (answer)
            r = send_channel_close(ctx->remote_id);
    }
    remove_channel(ctx);
    return r;
}

// --- the peer's protocol errors ------------------------------------------------------

int QVN_tunnel::protocol_error(const char* format, ...)
{
    VIZ_Guard g(lock_);
    va_list args;
    va_start(args, format);
    protocol_lines_.VPrint(format, args);
    va_end(args);
    const int64_t now = VIZ_OS::monotonic_ms();
    // The interval begins with its first error and does not slide. An error 60000 ms or more after
    // that start opens a new interval and counts as its first.
    if (!protocol_errors_ || now - protocol_since_ >= QVN_TUNNEL_PROTOCOL_ERROR_INTERVAL_MS) {
        protocol_errors_ = 0;
        protocol_since_ = now;
    }
    // The first 1000 errors of an interval return 0; the 1001st returns the failure that closes
    // the tunnel.
    if (++protocol_errors_ <= QVN_TUNNEL_PROTOCOL_ERROR_LIMIT)
        return 0;
    TL_LOG(1, "T.%d, %u protocol errors of the peer within %lld s: the tunnel closes\n", id(),
           (unsigned)protocol_errors_, (long long)(QVN_TUNNEL_PROTOCOL_ERROR_INTERVAL_MS / 1000));
    return -WSAENOTCONN;
}

// --- the channel ends' face ---------------------------------------------------------

void QVN_tunnel::allow_outbound()
{
    VIZ_Guard g(lock_);
    TL_LOG(4, "T.%d, allow_outbound\n", id());
    // Each end is called with a reference of its own: unholding one may end
    // a channel whose user then lets its end go.
    std::vector<QVN_end_ref> ends;
    std::vector<QVN_channel_ctx*> draining;
    for (auto& [id, ctx] : channels_)
        if (ctx->draining)
            draining.push_back(ctx.get());
    for (QVN_channel_ctx* ctx : draining)
        drain_channel(ctx);
    // Ends whose peer grants no room would only wait again.
    for (auto& [id, ctx] : channels_)
        if (ctx->local_ && ctx->state == QVN_channel_ctx::open && ctx->window_reopened())
            ends.emplace_back(ctx->local_);
    for (QVN_end_ref& end : ends)
        end->unhold_input();
}

void QVN_tunnel::hold_input() { VIZ_ASSERT(!"a tunnel never holds input"); }

void QVN_tunnel::unhold_input() { VIZ_ASSERT(!"a tunnel never holds input"); }

// Takes as much of data as may go now and returns that count. 0 tells the caller to wait, and is
// also the answer for a channel that is unknown or not open; a negative value is a failure.
int QVN_tunnel::deliver(int32_t channel, const void* data, uint32_t length)
{
    VIZ_Guard g(lock_);
    QVN_channel_ctx* ctx = find_channel((uint32_t)channel);
    if (!ctx || ctx->state != QVN_channel_ctx::open)
        return 0;
    TL_LOG(3, "T.%d, deliver(%d, 0x%x, %u, RemoteW:%d)\n", id(), channel, (unsigned)(uintptr_t)data, length,
           ctx->remote_window);
    // Channel data fills the out stream to half its bound; the end waits for
    // the rest until it has gone out (allow_outbound).
    const size_t queued = out_stream_.count();
    const uint32_t room = queued < QVN_TUNNEL_CHANNEL_DATA_MARK ? (uint32_t)(QVN_TUNNEL_CHANNEL_DATA_MARK - queued) : 0;
    // The smallest of the three limits decides. With 130000 bytes queued, the mark of 131072
    // leaves room for 1072, so 5000 bytes against a window of 3000 send 1072. The window is raised
    // to 0 first, as a negative one would turn into a huge unsigned number. The limit counts data
    // without framing, so the stream may pass the mark by the headers.
    const uint32_t n = std::min({length, (uint32_t)std::max(ctx->remote_window, 0), room});
    if (!n)
        return 0;
    const int r = send_channel_data(ctx, data, n);
    if (r < 0) {
        TL_LOG(2, "T.%d, deliver() - Error (%d) %s\n", id(), r, WSA_Error_Name(-r));
        return r;
    }
    // Charged after the send has succeeded. The lock is held from the check to here, so two
    // senders cannot spend the same window.
    ctx->remote_window -= r;
    TL_LOG(3, "T.%d, deliver() result %d bytes, RW:%d\n", id(), r, ctx->remote_window);
    return r;
}

void QVN_tunnel::window(int32_t channel, uint32_t bytes)
{
    VIZ_Guard g(lock_);
    QVN_channel_ctx* ctx = find_channel((uint32_t)channel);
    if (!ctx)
        return;
    ctx->local_window -= (int)bytes;
    TL_LOG(3, "T.%d, window 0x%x -%u (LW:%d)\n", id(), (unsigned)channel, bytes, ctx->local_window);
    // Grants are gathered until more than a third of the window is used, which spares a message
    // per read. With an initial window of 90000, a rest of 60000 sends nothing, and a rest of
    // 59999 grants 30001 at once.
    if (ctx->local_window < ctx->initial_local_window * 2 / 3) {
        const int add = ctx->initial_local_window - ctx->local_window;
        if (ctx->state == QVN_channel_ctx::open)
            send_window_adjust(ctx, (uint32_t)add);
        // Also refilled when the channel is not open and no adjustment was sent.
        ctx->local_window = ctx->initial_local_window;
    }
}

// Called for an end that goes away. Unlike remove_channel it keeps the record, which still has to
// send its queue and wait for the peer's close; process_msg_channel_close or
// check_closing_channels frees it later.
void QVN_tunnel::unlink(int32_t channel)
{
    VIZ_Guard g(lock_);
    // The end's own thread may wait on the socket as the tunnel's reader.
    wake_reader();
    TL_LOG(4, "T.%d, unlink channel %d\n", id(), (int)channel);
    if (QVN_channel_ctx* ctx = find_channel((uint32_t)channel))
        close_channel(ctx, Channel_Close::after_queue);
    follower_gone(channel);
}

void QVN_tunnel::close_channel(QVN_channel_ctx* ctx, Channel_Close how)
{
    VIZ_Guard g(lock_);
    ctx->local_ = nullptr;
    // The first close sets the deadline, and a later one, such as that of remove_channel, does not
    // extend it. With a time-out of -1 the channel gets 10000 ms.
    if (!ctx->close_deadline)
        ctx->close_deadline = VIZ_OS::monotonic_ms() + (timeout_ > 0 ? timeout_ : QVN_CHANNEL_CLOSE_DEADLINE_MS);
    const bool open = ctx->state == QVN_channel_ctx::open && ctx->remote_id != 0;
    // A channel still opening drains once the peer has confirmed it.
    if (how == Channel_Close::after_queue && (open || ctx->state == QVN_channel_ctx::opening) && ctx->out_queue &&
        ctx->out_queue->count() > 0) {
        TL_LOG(2, "T.%d, channel %d closes after its %u queued bytes\n", id(), (int)ctx->local_id,
               (unsigned)ctx->out_queue->count());
        // A channel still opening keeps that state here, and process_msg_open_channel_confirm
        // starts the draining.
        ctx->draining = true;
        if (open)
            drain_channel(ctx);
        return;
    }
    // A channel already closed sends nothing, so closing twice is harmless to the peer. One still
    // opening sends nothing either; its confirmation, when it comes, is answered with the close.
    if (open)
        send_channel_close(ctx->remote_id);
    ctx->draining = false;
    ctx->state = QVN_channel_ctx::closed;
}

// Sends the queue in order through deliver, under the same limits as a live end. It may stop
// part-way; process_msg_window_adjust and allow_outbound call it again. The queue must exist,
// which holds because draining is set only for a channel with queued bytes.
void QVN_tunnel::drain_channel(QVN_channel_ctx* ctx)
{
    VIZ_Guard g(lock_);
    mem_chunk_chain* q = ctx->out_queue.get();
    while (q->count() > 0) {
        const char* p;
        const size_t n = q->peek(&p);
        const int r = deliver((int32_t)ctx->local_id, p, (uint32_t)n);
        if (r <= 0)
            break;
        // Only what was accepted leaves the queue, so a partly sent chunk continues at the right
        // byte next time.
        q->skip((size_t)r);
        ctx->sent += (uint32_t)r;
        // A part taken means that the window or the out stream is full, so another try now would
        // send nothing.
        if ((size_t)r != n)
            break;
    }
    if (q->count() > 0)
        return;
    TL_LOG(3, "T.%d, channel %d drained\n", id(), (int)ctx->local_id);
    ctx->draining = false;
    // Queued behind the last data, so the peer receives all of it before the close.
    send_channel_close(ctx->remote_id);
    ctx->state = QVN_channel_ctx::closed;
}

void QVN_tunnel::check_closing_channels()
{
    VIZ_Guard g(lock_);
    const int64_t now = VIZ_OS::monotonic_ms();
    // Collected first, because remove_channel erases from the table and would break the loop over
    // it.
    std::vector<QVN_channel_ctx*> due;
    for (auto& [id, ctx] : channels_)
        if (ctx->close_deadline && now >= ctx->close_deadline)
            due.push_back(ctx.get());
    for (QVN_channel_ctx* ctx : due) {
        if (ctx->draining) {
            drop_lines_.Print("T.%d, channel %d did not drain in time: its %u queued bytes are dropped\n", id(),
                              (int)ctx->local_id, (unsigned)ctx->out_queue->count());
            ctx->draining = false;
        } else {
            TL_LOG(2, "T.%d, channel %d, the peer did not answer the close in time\n", id(), (int)ctx->local_id);
        }
        // The close goes now to a channel that was open; the record goes.
        remove_channel(ctx);
    }
}

void QVN_tunnel::dump_channels(FILE* out)
{
    VIZ_Guard g(lock_);
    for (auto& [id, ctx] : channels_) {
        // A channel whose end has left has no handle: it is listed as 'M' with the id -1, like an
        // in-memory one.
        QVN_handle* end = ctx->local_ ? ctx->local_->cast_QVN_handle() : nullptr;
        const bool tcp = end && end->type() == QVN_handle::T_TCP_Local;
        VIZ_String peer;
        if (tcp) {
            const t_ip_endpoint ep = static_cast<QVN_tcp_local*>(end)->peer_endpoint();
            peer.format("%pe", (const void*)&ep);
        }
        VIZ_fprintf(out,
                    "  ch:%d\t%c.%d\tstatus:%d, remote_id:%d, \t%s %s\n       \tcache:   down: %d,\tup: %d,\trule:%s\n"
                    "       \tsummary: down: %u,\tup: %u\n",
                    (int)ctx->local_id, tcp ? 'L' : 'M', end ? end->id() : -1, ctx->state, (int)ctx->remote_id,
                    ctx->addressee.c_str(), peer.c_str(), (int)ctx->in_queue.count(),
                    (int)(ctx->out_queue ? ctx->out_queue->count() : 0), buffering_name(ctx->buffering),
                    ctx->delivered, ctx->sent);
    }
}

// Channels that are closing do not count, as they have already dropped their end.
bool QVN_tunnel::refers_to(int32_t handle_id)
{
    VIZ_Guard g(lock_);
    for (auto& [id, ctx] : channels_)
        if (ctx->local_ && ctx->local_->cast_QVN_handle()->id() == handle_id)
            return true;
    return false;
}
