#include "qvnet/qvn_tunnel.h"

#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_mem_local.h"
#include "qvnet/qvn_tcp_local.h"
#include "qvnet/qvn_tunnel_msg_dump.h"
#include "qvnet/qvn_server.h"
#include "viz/viz_thread.h"
#include "viz/viz_time.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#define TL_LOG(level, ...) VIZ_Debug_Print(qvn_tunnel_group(), level, __VA_ARGS__)

namespace {

bool time_over(uint32_t since, uint32_t limit_ms)
{
    return (int32_t)(VIZ_OS::tick_count() - since) > (int32_t)limit_ms;
}

bool quantum_over(uint32_t start, int quantum)
{
    return quantum != -1 && (int32_t)(VIZ_OS::tick_count() - start) >= quantum;
}

// An accepted tunnel's time for its handshake: the handshake time, or its
// input time-out when that is shorter.
int64_t handshake_limit(int timeout_ms)
{
    const int limit = qvn_handshake_time();
    return timeout_ms == -1 ? limit : std::min(limit, timeout_ms);
}

uint16_t get_u16(const unsigned char* p) { return (uint16_t)((p[0] << 8) | p[1]); }

uint32_t get_u32(const unsigned char* p) { return ((uint32_t)get_u16(p) << 16) | get_u16(p + 2); }

// Calls a tunnel's disconnect callback once, on its own thread, after the
// tunnel has gone; deletes itself when done.
class QVN_disconnect_notify_thread : public VIZ_Thread {
public:
    QVN_disconnect_notify_thread(QVN_disconnect_callback callback, int32_t id)
        : VIZ_Thread("t_disconnect_notify"), callback_(callback), id_(id)
    {
    }

    void execute() override
    {
        try {
            callback_(id_);
        } catch (const VIZ_Exception& e) {
            TL_LOG(0, "Exception in QVN_disconnect_notify_thread: '%s'\n", e.what());
        } catch (...) {
            TL_LOG(0, "Exception in QVN_disconnect_notify_thread\n");
        }
        // Nobody waits for this thread: it deletes itself when it ends.
        stop_auto_delete();
    }

private:
    QVN_disconnect_callback callback_;
    int32_t id_;
};

} // namespace

QVN_tunnel::QVN_tunnel(SOCKET socket, const VIZ_String& name, int timeout_ms, QVN_disconnect_callback callback)
    : QVN_event_handle_check(T_Tunnel, socket, name.empty()), accepted_(name.empty()),
      ssl_(new SSL_Socket(socket, name.empty(), true)), state_(name.empty() ? non_identified : identified),
      link_connected_(name.empty()), out_stream_(TUNNEL_OUT_CHUNK_SIZE),
      last_input_(VIZ_OS::tick_count()), last_output_(last_input_), timeout_(timeout_ms),
      handshake_deadline_(accepted_ ? VIZ_OS::monotonic_ms() + handshake_limit(timeout_ms) : INT64_MAX),
      callback_(callback),
      protocol_what_("T." + std::to_string(id()) + ", protocol errors of the peer"),
      refusal_what_("T." + std::to_string(id()) + ", channels the peer opened beyond the limit"),
      drop_what_("T." + std::to_string(id()) + ", closed channels dropped"),
      protocol_lines_(*qvn_tunnel_group(), 1, protocol_what_.c_str()),
      refusal_lines_(*qvn_tunnel_group(), 1, refusal_what_.c_str()),
      drop_lines_(*qvn_tunnel_group(), 1, drop_what_.c_str()), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    this->name = name;
    if (wake_fd_ < 0)
        TL_LOG(0, "T.%d, eventfd failed (%s): a close reaches a thread that reads the socket only after up to %d ms\n",
               id(), std::strerror(errno), QVN_READER_WAIT_MS);
}

QVN_tunnel::~QVN_tunnel()
{
    {
        VIZ_Guard g(lock_);
        TL_LOG(2, "~QVN_tunnel\n");
        if (callback_) {
            try {
                (new QVN_disconnect_notify_thread(callback_, id()))->start();
            } catch (const VIZ_Exception& e) {
                TL_LOG(0, "Exception in QVN_disconnect_notify_thread: '%s'\n", e.what());
            }
        }
        remove_all_channels();
        ssl_.reset();
    }
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

// --- the node's face ----------------------------------------------------------

int QVN_tunnel::connected()
{
    VIZ_Guard g(lock_);
    link_connected_ = true;
    t_ip_endpoint peer = ssl_->peer_endpoint();
    TL_LOG(2, "T.%d, connected. Peer:%pe\n", id(), (const void*)&peer);
    return 0;
}

int QVN_tunnel::start()
{
    VIZ_Guard g(lock_);
    if (accepted_) {
        t_ip_endpoint peer = ssl_->peer_endpoint();
        TL_LOG(2, "T.%d, accepted. Peer:%pe\n", id(), (const void*)&peer);
        return 0;
    }
    QVN_Server* node = srv();
    VIZ_ASSERT(node);
    return node ? send_hello_packet(node->node_name()) : -WSAENOTCONN;
}

void QVN_tunnel::close()
{
    VIZ_Guard g(lock_);
    state_ = closed;
    TL_LOG(2, "QVN_tunnel::close\n");
    {
        VIZ_Guard lg(lead_lock_);
        lease_step(QVN_lease_event::close);
    }
    remove_all_channels();
    wake_reader();
}

bool QVN_tunnel::is_open()
{
    VIZ_Guard g(lock_);
    return state_ != closed;
}

bool QVN_tunnel::is_established()
{
    VIZ_Guard g(lock_);
    return established_;
}

bool QVN_tunnel::is_identified()
{
    VIZ_Guard g(lock_);
    return state_ == identified;
}

VIZ_String QVN_tunnel::tunnel_name()
{
    VIZ_Guard g(lock_);
    return name;
}

t_ip_endpoint QVN_tunnel::peer_endpoint()
{
    VIZ_Guard g(lock_);
    return ssl_->peer_endpoint();
}

void QVN_tunnel::touch_output()
{
    VIZ_Guard g(lock_);
    last_output_ = VIZ_OS::tick_count();
    output_request_done();
}

void QVN_tunnel::output_request_done()
{
    // At most one request code 9 is on its way; one lost on the way (it
    // reached the handshake node after the hand-over) must not keep the
    // next from being posted.
    output_posted_ = false;
}

template <class Pass>
int QVN_tunnel::pass_then_tell(Pass pass, bool by_reader)
{
    std::vector<QVN_end_ref> untold;
    int r;
    {
        VIZ_Guard g(lock_);
        struct Mark {
            bool& in;
            ~Mark() { in = false; }
        } mark{in_pass_};
        in_pass_ = true;
        r = pass();
        untold.swap(untold_);
    }
    for (QVN_end_ref& end : untold)
        end->tell_user();
    // An end's thread that began to read the socket while this pass read
    // it waits for bytes this pass took, maybe for its own end: it looks
    // again. (Its end's lock orders the two: it began before the end was
    // told, or it found the input and did not begin.)
    if (!untold.empty() && !by_reader) {
        bool reading;
        {
            VIZ_Guard lg(lead_lock_);
            reading = lease_ == QVN_lease::reading;
        }
        if (reading)
            wake_reader();
    }
    return r;
}

void QVN_tunnel::note_untold(QVN_delivery_handle* end)
{
    // Outside a pass (a handler called on its own) the end hears at once.
    if (!in_pass_) {
        end->tell_user();
        return;
    }
    if (std::none_of(untold_.begin(), untold_.end(), [end](const QVN_end_ref& e) { return e.get() == end; }))
        untold_.emplace_back(end);
}

int QVN_tunnel::handle_input(uint32_t*, int quantum)
{
    {
        VIZ_Guard lg(lead_lock_);
        // The reader left with nobody to take over: the node reads.
        lease_step(QVN_lease_event::take_back);
        if (lease_ != QVN_lease::node_reads && lease_ != QVN_lease::off) {
            // An end's thread reads, or the node is about to take the
            // input back by its lease check: it leaves the socket.
            if (QVN_Server* node = srv())
                node->lend_input(socket());
            return 1;
        }
    }
    return pass_then_tell([&] { return input_event(quantum); });
}

// --- the lease ----------------------------------------------------------------

void QVN_tunnel::wake_reader()
{
    const uint64_t one = 1;
    if (wake_fd_ >= 0)
        (void)!::write(wake_fd_, &one, sizeof one);
}

QVN_lease QVN_tunnel::lease_step(QVN_lease_event e)
{
    const QVN_lease before = lease_;
    lease_ = qvn_lease_after(lease_, e);
    return before;
}

QVN_lease QVN_tunnel::lease()
{
    VIZ_Guard lg(lead_lock_);
    return lease_;
}

void QVN_tunnel::lend_input()
{
    VIZ_Guard g(lock_);
    VIZ_Guard lg(lead_lock_);
    if (state_ != closed)
        lease_step(QVN_lease_event::lendable);
}

bool QVN_tunnel::lead_or_follow(int32_t channel)
{
    VIZ_Guard lg(lead_lock_);
    auto it = std::find(followers_.begin(), followers_.end(), channel);
    if (!lend_paused_ && lease_step(QVN_lease_event::lead) != lease_) {
        passed_to_ = -1;
        if (it != followers_.end())
            followers_.erase(it);
        return true;
    }
    if (it == followers_.end())
        followers_.push_back(channel);
    return false;
}

bool QVN_tunnel::unfollow(int32_t channel)
{
    VIZ_Guard lg(lead_lock_);
    followers_.erase(std::remove(followers_.begin(), followers_.end(), channel), followers_.end());
    if (lease_ != QVN_lease::passed || passed_to_ != channel)
        return false;
    lease_step(QVN_lease_event::lead);
    passed_to_ = -1;
    return true;
}

void QVN_tunnel::lead_read(bool wait)
{
    bool readable;
    {
        VIZ_Guard g(lock_);
        readable = state_ != closed && !input_paused_;
        wait = wait && readable && !ssl_->has_pending();
    }
    if (wait) {
        pollfd p[2] = {{socket(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, QVN_READER_WAIT_MS) > 0 && (p[1].revents & POLLIN)) {
            uint64_t value;
            (void)!::read(wake_fd_, &value, sizeof value);
        }
    }
    bool hand_back = false;
    int r = 1;
    if (readable)
        r = pass_then_tell([&] {
            if (state_ == closed || input_paused_)
                return 1;
            // A frame for the node that an earlier pass met has been read by
            // the node since (this thread leads again).
            needs_node_ = false;
            reader_pass_ = true;
            int n = input_pass(qvn_time_quantum());
            reader_pass_ = false;
            hand_back = needs_node_ || input_paused_;
            return n == QVN_WOULD_BLOCK ? 1 : n == 0 ? -WSAENOTCONN
                                                     : n;
        },
                           true);
    // Under the tunnel's lock and while it is open, the node is alive: its
    // close of the tunnel comes first. An end's lock may be taken under it
    // (the order in qvn_server.h), so a follower is woken from here.
    VIZ_Guard g(lock_);
    if (r < 0 || hand_back) {
        {
            VIZ_Guard lg(lead_lock_);
            lead_left_ms_ = VIZ_OS::monotonic_ms();
            if (lease_step(r < 0 ? QVN_lease_event::leave_failed : QVN_lease_event::leave_for_node) !=
                QVN_lease::reading)
                return;
        }
        if (state_ != closed)
            if (QVN_Server* node = srv())
                node->eec_tunnel_input(id());
        return;
    }
    {
        VIZ_Guard lg(lead_lock_);
        if (lease_ != QVN_lease::reading)
            return;
        lead_left_ms_ = VIZ_OS::monotonic_ms();
    }
    pass_lead(-1);
}

void QVN_tunnel::pass_lead(int32_t gone)
{
    int32_t next = -1;
    QVN_delivery_handle* end = nullptr;
    bool tell = false;
    {
        VIZ_Guard lg(lead_lock_);
        for (auto it = followers_.begin(); it != followers_.end() && next < 0;) {
            auto found = *it == gone ? channels_.end() : channels_.find((uint32_t)*it);
            if (found != channels_.end() && found->second->local_) {
                next = *it;
                end = found->second->local_;
            }
            // A follower whose channel has gone follows no more.
            it = followers_.erase(it);
        }
        lease_step(next >= 0 ? QVN_lease_event::leave_to_follower : QVN_lease_event::leave_alone);
        passed_to_ = next;
        // Nobody reads now. A node that sleeps its full wait is told, and
        // takes the socket back at once: the frames that arrive meanwhile
        // (a peer's open, a close) wait for no wake-up of its own. While
        // readers come and go the node looks again within
        // QVN_LEASE_IDLE_MS by itself, so a stream whose reader leaves and
        // comes back at every read does not wake it each time.
        const int64_t now = VIZ_OS::monotonic_ms();
        tell = next < 0 && node_back_ms_ > now + QVN_LEASE_IDLE_MS;
        if (tell)
            node_back_ms_ = now;
    }
    if (end) {
        QVN_end_ref ref(end);
        ref->wake_follower();
        return;
    }
    if (tell && state_ != closed)
        if (QVN_Server* node = srv())
            node->eec_tunnel_input(id());
}

void QVN_tunnel::follower_gone(int32_t channel)
{
    VIZ_Guard g(lock_);
    bool passed;
    {
        VIZ_Guard lg(lead_lock_);
        passed = lease_ == QVN_lease::passed && passed_to_ == channel;
    }
    if (passed)
        pass_lead(channel);
}

int QVN_tunnel::check_lease(int64_t now_ms, bool* due, bool* lent)
{
    {
        VIZ_Guard lg(lead_lock_);
        // A reader that left lately may leave again at any moment: the node
        // comes back soon (see pass_lead); one that has read for a while
        // lets it sleep, and tells it when it leaves.
        const bool lately = now_ms - lead_left_ms_ < QVN_LEASE_IDLE_MS;
        node_back_ms_ = lately ? now_ms + QVN_LEASE_IDLE_MS : INT64_MAX;
        switch (lease_) {
        case QVN_lease::off:
        case QVN_lease::node_reads:
            return 0;
        case QVN_lease::reading:
            *lent = true;
            *due = lately;
            return 0;
        case QVN_lease::passed:
            *lent = true;
            if (lately) {
                *due = true;
                return 0;
            }
            break;
        case QVN_lease::left:
        case QVN_lease::handed_back:
            break;
        case QVN_lease::failed:
            return -WSAENOTCONN;
        }
        *lent = false;
        lease_step(QVN_lease_event::take_back);
        passed_to_ = -1;
    }
    bool paused;
    {
        VIZ_Guard g(lock_);
        needs_node_ = false;
        paused = input_paused_;
    }
    if (!paused)
        if (QVN_Server* node = srv())
            node->reclaim_input(socket());
    // What the reader left in the buffer, or inside OpenSSL, announces
    // itself by no socket event.
    const int r = process_cached_input();
    return r < 0 ? r : 0;
}

bool QVN_tunnel::reader_may_handle(uint16_t type, const unsigned char* body, uint32_t size)
{
    // A peer's open makes an end on the node; an end other than an
    // in-memory one (a local TCP connection) is the node's to call.
    if (type == TL_MSG_GLOBAL_REQUEST)
        return true;
    if (type == TL_MSG_CHANNEL_OPEN || size < 4)
        return false;
    QVN_channel_ctx* ctx = find_channel(get_u32(body));
    return !ctx || !ctx->local_ || ctx->local_->cast_QVN_handle()->type() == QVN_handle::T_Mem_Local;
}

int QVN_tunnel::handle_output(uint32_t*, int quantum)
{
    return pass_then_tell([&] { return output_event(quantum); });
}

int QVN_tunnel::process_cached_input()
{
    return pass_then_tell([&] { return cached_input(); });
}

int QVN_tunnel::input_event(int quantum)
{
    int r = 0;
    // Only a failure stops the other direction: a write that would block
    // must not keep the read from taking the handshake further.
    if (ssl_->write_wants_read())
        r = output_pass(quantum);
    if (r >= 0 || r == QVN_WOULD_BLOCK)
        r = input_pass(quantum);
    // The read may have taken the handshake the write was waiting for to
    // its end (the peer's Finished came in behind the write's last try):
    // no socket event announces that, so the held-back bytes go out now.
    // Once per input event: a handshake still short of data answers
    // "would block" again.
    if ((r > 0 || r == QVN_WOULD_BLOCK) && ssl_->write_wants_read() && out_stream_.count() > 0) {
        const int w = output_pass(quantum);
        if (w < 0 && w != QVN_WOULD_BLOCK)
            return w;
    }
    if (r == QVN_WOULD_BLOCK)
        return 1;
    return r == 0 ? -WSAENOTCONN : r;
}

int QVN_tunnel::output_event(int quantum)
{
    int r = 0;
    // Decrypted bytes left inside OpenSSL announce themselves by no socket
    // event: input_pass triggered this turn to read them.
    if (ssl_->read_wants_write() || ssl_->has_pending()) {
        r = input_pass(quantum);
        if (r == 0)
            return -WSAENOTCONN;
    }
    if (r >= 0 || r == QVN_WOULD_BLOCK)
        r = output_pass(quantum);
    return r == QVN_WOULD_BLOCK ? 1 : r;
}

int QVN_tunnel::cached_input()
{
    int r = process_buffer();
    if (r >= 0 && ssl_->has_pending())
        r = input_pass(qvn_time_quantum());
    return r == QVN_WOULD_BLOCK ? 1 : r;
}

// --- input ----------------------------------------------------------------------

void QVN_tunnel::pause_input()
{
    if (input_paused_)
        return;
    input_paused_ = true;
    {
        VIZ_Guard lg(lead_lock_);
        lend_paused_ = true;
    }
    TL_LOG(1, "T.%d, the peer does not read: %u bytes wait to go out, its input is paused\n", id(),
           (unsigned)out_stream_.count());
    if (QVN_Server* node = srv())
        node->remove_event(socket(), INPUT_MASK);
}

void QVN_tunnel::resume_input()
{
    if (!input_paused_ || out_stream_.count() > QVN_TUNNEL_RESUME_MARK)
        return;
    input_paused_ = false;
    {
        VIZ_Guard lg(lead_lock_);
        lend_paused_ = false;
        lease_step(QVN_lease_event::resume);
    }
    TL_LOG(1, "T.%d, the peer reads again, its input resumes\n", id());
    if (QVN_Server* node = srv()) {
        node->add_event(socket(), INPUT_MASK);
        // What OpenSSL decrypted meanwhile announces itself by no event.
        node->trigger_curr_output_event();
    }
}

int QVN_tunnel::input_pass(int quantum)
{
    TL_LOG(4, "T.%d, __handle_input()\n", id());
    if (input_paused_ || out_stream_.count() >= QVN_TUNNEL_PAUSE_MARK) {
        pause_input();
        return QVN_WOULD_BLOCK;
    }
    const uint32_t start = VIZ_OS::tick_count();
    bool got = false;
    int r;
    do {
        VIZ_ASSERT(TUNNEL_IN_BUFFER_SIZE > in_size_);
        r = ssl_->read(in_buf_ + in_size_, TUNNEL_IN_BUFFER_SIZE - in_size_);
        if (r > 0) {
            got = true;
            in_size_ += (uint32_t)r;
            if (!established_) {
                // Processed after the hand-over to the node.
                established_ = true;
                r = QVN_WOULD_BLOCK;
                break;
            }
            // A failure, or a reader's pass stopped at a frame for the
            // node (QVN_FRAME_FOR_NODE, which is QVN_WOULD_BLOCK).
            int p = process_buffer();
            if (p < 0)
                r = p;
            else if (out_stream_.count() >= QVN_TUNNEL_PAUSE_MARK) {
                pause_input();
                r = QVN_WOULD_BLOCK;
            }
        }
    } while (r > 0 && !quantum_over(start, quantum));
    if (got) {
        last_input_ = VIZ_OS::tick_count();
        // A reader's tunnel is moved in in_que by the node's lease check.
        if (!reader_pass_)
            if (QVN_Server* node = srv())
                node->requeue_input(this);
    }
    // Bytes that OpenSSL has decrypted but not handed out yet: another turn
    // of this tunnel after the next wait reads them (a reader finds them at
    // its next turn, or the node when it takes the input back).
    if ((r > 0 || r == QVN_WOULD_BLOCK) && ssl_->has_pending() && established_ && got && !reader_pass_)
        if (QVN_Server* node = srv())
            node->trigger_curr_output_event();
    return r;
}

int QVN_tunnel::process_buffer()
{
    uint32_t done = 0;
    int r = 0;
    while (done < in_size_) {
        r = process_incoming(in_buf_ + done, in_size_ - done);
        if (r <= 0)
            break; // incomplete, for the node, or failed
        done += (uint32_t)r;
    }
    if (done > 0) {
        std::memmove(in_buf_, in_buf_ + done, in_size_ - done);
        in_size_ -= done;
    }
    return r;
}

int QVN_tunnel::process_incoming(const unsigned char* data, uint32_t size)
{
    TL_LOG(4, "T.%d, process_incoming(0x%pp, %u)\n", id(), (const void*)data, size);
    if (size < 2) {
        TL_LOG(3, "T.%d, process_incoming, too short to say\n", id());
        return QVN_FRAME_INCOMPLETE;
    }
    const uint32_t length = get_u16(data);
    // A length below the header would make the body negative.
    if (length > MAX_TUNNEL_PACKET_SIZE || length < TUNNEL_HEADER_SIZE) {
        TL_LOG(0, "T.%d, process_incoming, Invalid msg size %d\n", id(), (int)length);
        return -WSAENOTCONN;
    }
    if (size < length) {
        TL_LOG(3, "T.%d, process_incoming, not enough data (msg_length %d > size %d)\n", id(), (int)length,
               (int)size);
        return QVN_FRAME_INCOMPLETE;
    }
    const uint16_t type = get_u16(data + 2);
    TL_LOG(3, "T.%d, incoming msg, size:%d, type:%s\n", id(), (int)length, __E2S_eTL_MSG((eTL_MSG)type));
    if (type > TL_MSG_CHANNEL_FAILURE) {
        TL_LOG(0, "T.%d, incoming msg, Unknown msg type: %d\n", id(), (int)type);
        return -WSAENOTCONN;
    }
    const unsigned char* body = data + TUNNEL_HEADER_SIZE;
    const uint32_t body_size = length - TUNNEL_HEADER_SIZE;
    if (reader_pass_ && !reader_may_handle(type, body, body_size)) {
        // Left in the buffer for the node, which takes the input back.
        needs_node_ = true;
        return QVN_FRAME_FOR_NODE;
    }
    if (qvn_tunnel_group()->is_enabled(4))
        TL_LOG(4, "T.%d, in  %s\n", id(), qvn_message_text(type, body, body_size).c_str());
    int r;
    try {
        switch (type) {
        case TL_MSG_GLOBAL_REQUEST:
            r = process_global_request(body, body_size);
            break;
        case TL_MSG_CHANNEL_OPEN:
            r = process_msg_channel_open(body, body_size);
            break;
        case TL_MSG_CHANNEL_OPEN_CONFIRMATION:
            r = process_msg_open_channel_confirm(body, body_size);
            break;
        case TL_MSG_CHANNEL_OPEN_FAILURE:
            r = process_msg_open_channel_failure(body, body_size);
            break;
        case TL_MSG_CHANNEL_WINDOW_ADJUST:
            r = process_msg_window_adjust(body, body_size);
            break;
        case TL_MSG_CHANNEL_DATA:
            r = process_msg_data(body, body_size);
            break;
        case TL_MSG_CHANNEL_CLOSE:
            r = process_msg_channel_close(body, body_size);
            break;
        default:
            TL_LOG(0, "T.%d, incoming msg, Unsuppored msg type: %s\n", id(), __E2S_eTL_MSG((eTL_MSG)type));
            return -WSAENOTCONN;
        }
    } catch (const VIZ_Exception& e) {
        // The frame stays at the front of the buffer: the tunnel cannot go
        // on past it.
        TL_LOG(0, "T.%d, incoming msg, %s does not decode: %s\n", id(), __E2S_eTL_MSG((eTL_MSG)type), e.what());
        return -WSAENOTCONN;
    }
    return r < 0 ? r : (int)length;
}

int QVN_tunnel::process_global_request(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_global_request> m;
    qvn_decode_record(body, size, &m.value);
    if (m.value.request_type == TL_GREQUEST_HELLO) {
        name = m.value.my_hop ? m.value.my_hop : "";
        state_ = identified;
        TL_LOG(2, "T.%d, HELLO '%s'\n", id(), qvn_loggable_name(name).c_str());
    } else {
        TL_LOG(2, "T.%d, HB\n", id());
    }
    return (int)size;
}

// --- output ---------------------------------------------------------------------

int QVN_tunnel::write_head()
{
    const char* head = nullptr;
    const size_t n = out_stream_.peek(&head);
    int r = ssl_->write(head, (uint32_t)n);
    if (r > 0)
        out_stream_.skip((size_t)r);
    else if (r == QVN_WOULD_BLOCK && !ssl_->write_wants_read())
        // Writable again is reported once the socket drains.
        if (QVN_Server* node = srv())
            node->arm_output(socket());
    return r;
}

int QVN_tunnel::flush_held()
{
    const int r = ssl_->flush();
    if (r == QVN_WOULD_BLOCK && !ssl_->write_wants_read())
        if (QVN_Server* node = srv())
            node->arm_output(socket());
    return r;
}

int QVN_tunnel::output_pass(int quantum)
{
    TL_LOG(4, "T.%d, __handle_output()\n", id());
    const uint32_t start = VIZ_OS::tick_count();
    int r = 0;
    bool attempted = false;
    while (out_stream_.count() > 0 && r >= 0) {
        attempted = true;
        r = write_head();
        if (quantum_over(start, quantum))
            break;
    }
    if (r >= 0 && ssl_->unflushed()) {
        attempted = true;
        r = flush_held();
    }
    QVN_Server* node = srv();
    if (attempted) {
        last_output_ = VIZ_OS::tick_count();
        output_request_done();
        if (node)
            node->requeue_output(this);
    }
    if (r >= 0 && out_stream_.count() > 0) {
        TL_LOG(1, "T.%d, out_stream is interrupted by timeout\n", id());
        if (node)
            node->trigger_curr_output_event();
        r = QVN_WOULD_BLOCK;
    }
    if (r >= 0 || r == QVN_WOULD_BLOCK)
        resume_input();
    if (out_stream_.count() == 0) {
        TL_LOG(3, "T.%d, out_stream is empty ->allow outbound\n", id());
        allow_outbound();
    }
    return r < 0 ? r : (int)out_stream_.count();
}

int QVN_tunnel::send(const void* message, uint32_t length)
{
    VIZ_Guard g(lock_);
    TL_LOG(4, "T.%d, send %u\n", id(), length);
    const bool waiting = out_stream_.count() > 0;
    if (out_stream_.write(message, length) != (int)length)
        return -12;
    if (!link_connected_ || waiting || batching_)
        return (int)length;
    const int r = flush_out_stream();
    return r < 0 ? r : (int)length;
}

int QVN_tunnel::flush_out_stream()
{
    int r = 0;
    // The whole batch leaves in one send: the peer wakes once for it (a
    // first record sent ahead would wake it twice).
    while (out_stream_.count() > 0 && r >= 0) {
        r = write_head();
        if (r == QVN_WOULD_BLOCK)
            break;
    }
    if (r >= 0)
        r = flush_held();
    if (r < 0 && r != QVN_WOULD_BLOCK) {
        TL_LOG(2, "T.%d, send, shutdown because of '%s' (%d)\n", id(), WSA_Error_Name(-r), -r);
        ssl_->shutdown();
        return r;
    }
    // The node learns of output at most about once a second: enough for
    // the keepalive walk's order, and a bulk sender does not wake it for
    // every write.
    if (!output_posted_ && time_over(last_output_, QVN_OUTPUT_NOTICE_MS))
        if (QVN_Server* node = srv()) {
            output_posted_ = true;
            node->eec_tunnel_output(id());
        }
    return 0;
}

int QVN_tunnel::send_message(eTL_MSG type, vuro_xdr_proc proc, void* record, const void* raw, uint32_t raw_length)
{
    unsigned char buf[MAX_TUNNEL_PACKET_SIZE];
    VURO_Memory_Stream s(nullptr, nullptr, buf + TUNNEL_HEADER_SIZE, buf + sizeof buf);
    proc(&s, record);
    const uint32_t record_size = (uint32_t)s.size();
    if (raw_length > sizeof buf - TUNNEL_HEADER_SIZE - record_size)
        throw VIZ_Exception("tunnel message too long");
    if (raw_length)
        std::memcpy(buf + TUNNEL_HEADER_SIZE + record_size, raw, raw_length);
    const uint32_t total = TUNNEL_HEADER_SIZE + record_size + raw_length;
    buf[0] = (unsigned char)(total >> 8);
    buf[1] = (unsigned char)total;
    buf[2] = (unsigned char)((uint32_t)type >> 8);
    buf[3] = (unsigned char)type;
    if (qvn_tunnel_group()->is_enabled(4))
        TL_LOG(4, "T.%d, out %s\n", id(), qvn_message_text((uint16_t)type, buf + TUNNEL_HEADER_SIZE, total - TUNNEL_HEADER_SIZE).c_str());
    return send(buf, total);
}

int QVN_tunnel::send_hello_packet(const VIZ_String& hop)
{
    VIZ_Guard g(lock_);
    TL_LOG(2, "T.%d, send_hello_packet, name:%s\n", id(), qvn_loggable_name(hop).c_str());
    t_msg_global_request m{};
    m.request_type = TL_GREQUEST_HELLO;
    m.my_hop = const_cast<char*>(hop.c_str());
    return send_record(TL_MSG_GLOBAL_REQUEST, &m);
}

int QVN_tunnel::send_hb_prob()
{
    VIZ_Guard g(lock_);
    TL_LOG(3, "T.%d, send_hb_prob\n", id());
    t_msg_global_request m{};
    m.request_type = TL_GREQUEST_HB;
    return send_record(TL_MSG_GLOBAL_REQUEST, &m);
}

// --- keepalive ------------------------------------------------------------------

int QVN_tunnel::check_in(bool* acted)
{
    VIZ_Guard g(lock_);
    TL_LOG(4, "T.%d, check_in()\n", id());
    *acted = false;
    if (timeout_ == -1) {
        TL_LOG(4, "check_in() skipped\n");
        return 0;
    }
    if (time_over(last_input_, (uint32_t)timeout_)) {
        TL_LOG(1, "T.%d, check_in(), connection timeout\n", id());
        *acted = true;
        return -WSAENOTCONN;
    }
    return 0;
}

int QVN_tunnel::check_out(bool* acted)
{
    VIZ_Guard g(lock_);
    TL_LOG(4, "T.%d, check_out()\n", id());
    *acted = false;
    if (!time_over(last_output_, TUNNEL_HB_INTERVAL_MS))
        return 0;
    *acted = true;
    output_request_done();
    return established_ ? send_hb_prob() : 0;
}

// --- the listener -----------------------------------------------------------------

QVN_tunnel_acceptor::QVN_tunnel_acceptor(TCP_Socket* listening, int max_tunnels,
                                         std::shared_ptr<t_srv_counters> counters, int accepted_timeout_ms)
    : QVN_event_handle(T_Tunnel_Acceptor, listening->handle(), true), listening_(listening),
      max_tunnels_(max_tunnels), counters_(std::move(counters)), accepted_timeout_(accepted_timeout_ms)
{
}

QVN_tunnel_acceptor::~QVN_tunnel_acceptor()
{
    for (const Connection& c : waiting_)
        ::close(c.socket);
}

int QVN_tunnel_acceptor::handle_input(uint32_t*, int)
{
    TL_LOG(4, "QVN_tunnel_acceptor::handle_input()\n");
    QVN_Server* node = srv();
    if (!node)
        return 1;
    // What the listen queue holds comes here, so that a connection whose
    // address has its most handshakes in flight waits beside the others,
    // not ahead of them. Without waiting: the listener stays open whatever
    // became of a connection that was announced.
    for (size_t taken = 0; taken < QVN_ACCEPTED_WAITING; ++taken) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const SOCKET s = ::accept4(listening_->handle(), (sockaddr*)&peer, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s == INVALID_SOCKET) {
            const int code = WSA_Last_Error();
            if (code != WSAEWOULDBLOCK && code != WSAEINTR)
                TL_LOG(0, "QVN_tunnel_acceptor::handle_input, error = %d (%s)\n", code, WSA_Error_Name(code));
            break;
        }
        waiting_.push_back({s, peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0});
        if (waiting_.size() > QVN_ACCEPTED_WAITING)
            shed();
    }
    start_waiting(node);
    return 1;
}

void QVN_tunnel_acceptor::shed()
{
    // One peer that keeps connecting fills the queue with its own
    // connections: its newest goes.
    std::map<uint32_t, size_t> per_address;
    for (const Connection& c : waiting_)
        ++per_address[c.address];
    const auto most = std::max_element(per_address.begin(), per_address.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto newest = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                     [&](const Connection& c) { return c.address == most->first; });
    const t_ip_endpoint peer{t_ip_address::v4(most->first), 0};
    TL_LOG(2, "QVN_tunnel_acceptor, %u connections wait: the newest of the %u from %pe closed\n",
           (unsigned)waiting_.size(), (unsigned)most->second, (const void*)&peer);
    ::close(newest->socket);
    waiting_.erase(std::next(newest).base());
}

void QVN_tunnel_acceptor::start_waiting(QVN_Server* node)
{
    // A handshake is over once its tunnel is established or has left the
    // node (handed over, or closed).
    std::erase_if(handshakes_, [&](const Handshake& h) {
        QVN_handle* t = node->find_handle(h.id);
        return t != h.tunnel || static_cast<QVN_event_handle_check*>(t)->is_established();
    });
    std::map<uint32_t, int> in_flight;
    for (const Handshake& h : handshakes_)
        ++in_flight[h.address];
    bool full = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const Connection c = *it;
        const int own = in_flight[c.address];
        // Once no place is left, only a newcomer (below) may still begin.
        if (own >= QVN_HANDSHAKES_PER_ADDRESS || (full && own > 0)) {
            ++it;
            continue;
        }
        if (counters_->tunnels.load() >= max_tunnels_ + 4) {
            TL_LOG(1, "QVN_tunnel_acceptor, too many connections, rejecting...\n");
            ::close(c.socket);
            it = waiting_.erase(it);
            continue;
        }
        // No place for the tunnel, in its handshake or after it: a
        // connection begun now would be closed after its caller had its
        // tunnel's id. It waits until a place frees up, unless it is a
        // newcomer, whose address has no handshake in flight, and a stalled
        // handshake gives its place up to it (make_room).
        if (!node->hold_tunnel_place() &&
            !(own == 0 && make_room(node, c, in_flight) && node->hold_tunnel_place())) {
            full = true;
            ++it;
            continue;
        }
        it = waiting_.erase(it);
        if (begin_handshake(node, c))
            ++in_flight[c.address];
    }
    if (full)
        TL_LOG(1, "QVN_tunnel_acceptor, the node watches %d of %d sockets or its tunnels' node is full: %u "
                  "connections wait\n",
               node->sockets(), node->socket_limit(), (unsigned)waiting_.size());
    if (!waiting_.empty())
        node->listener_waits();
}

bool QVN_tunnel_acceptor::make_room(QVN_Server* node, const Connection& newcomer, std::map<uint32_t, int>& in_flight)
{
    // The oldest is the likeliest to stall: a handshake that goes on ends
    // in a moment. One that is its address's only one never goes, so the
    // newcomer's own handshake is never closed for another newcomer. The
    // list is in the order the handshakes began: when the oldest is too
    // young to go, so are the others.
    const auto oldest = std::find_if(handshakes_.begin(), handshakes_.end(),
                                     [&](const Handshake& h) { return in_flight[h.address] >= 2; });
    if (oldest == handshakes_.end() || VIZ_OS::monotonic_ms() < oldest->yields_ms)
        return false;
    QVN_handle* t = node->find_handle(oldest->id);
    if (t != oldest->tunnel)
        return false;
    const t_ip_endpoint from{t_ip_address::v4(newcomer.address), 0};
    const t_ip_endpoint holder{t_ip_address::v4(oldest->address), 0};
    TL_LOG(1,
           "QVN_tunnel_acceptor, a caller from %pe, which has no handshake in flight, takes the place of T.%d, "
           "the oldest handshake of the %d from %pe\n",
           (const void*)&from, oldest->id, in_flight[oldest->address], (const void*)&holder);
    --in_flight[oldest->address];
    handshakes_.erase(oldest);
    node->close_handle(t);
    return true;
}

bool QVN_tunnel_acceptor::begin_handshake(QVN_Server* node, const Connection& c)
{
    try {
        QVN_tunnel* t = new QVN_tunnel(c.socket, VIZ_String(), accepted_timeout_, nullptr);
        const int64_t deadline = t->handshake_deadline();
        const int64_t now = VIZ_OS::monotonic_ms();
        const Handshake h{t->id(), t, c.address, now + (deadline - now) / 2};
        // The tunnel, added or refused, gives its place back as it leaves
        // the node.
        if (node->add_handle(t, true) != 0)
            return false;
        handshakes_.push_back(h);
        return true;
    } catch (const std::bad_alloc&) {
        TL_LOG(1, "QVN_tunnel_acceptor, failed to create QVN_tunnel...\n");
    } catch (const VIZ_Exception& e) {
        TL_LOG(0, "QVN_tunnel_acceptor, failed with '%s'\n", e.what());
    }
    node->give_back_tunnel_place();
    return false;
}

// --- the factory ------------------------------------------------------------------

QVN_event_handle_check* QVN_tunnel_factory::new_tunnel(TCP_Socket* socket, const VIZ_String& name, int timeout_ms,
                                                       QVN_disconnect_callback callback)
{
    std::unique_ptr<TCP_Socket> owned(socket);
    return new QVN_tunnel(owned->release(), name, timeout_ms, callback);
}

QVN_event_handle* QVN_tunnel_factory::new_tunnel_acceptor(TCP_Socket* listening, int max_tunnels,
                                                          std::shared_ptr<t_srv_counters> counters,
                                                          int accepted_timeout_ms)
{
    return new QVN_tunnel_acceptor(listening, max_tunnels, std::move(counters), accepted_timeout_ms);
}

QVN_event_handle* QVN_tunnel_factory::new_local_acceptor(TCP_Socket* listening)
{
    return new QVN_tcp_local_acceptor(listening);
}

QVN_Socket_Ptr* QVN_tunnel_factory::open_mem_channel(QVN_Server* node, const VIZ_String& request)
{
    QVN_mem_local* end = nullptr;
    QVN_channel_ctx* ctx = new_QVN_ctx(node, request, [&](QVN_channel_ctx* made) -> QVN_delivery_handle* {
        end = new QVN_mem_local(made);
        node->add_handle(end, false);
        end->add_ref(); // the caller's
        return end;
    });
    return ctx ? end : nullptr;
}

QVN_tunnel_factory* QVN_tunnel_factory::instance()
{
    static QVN_tunnel_factory factory;
    return &factory;
}
