// A QVN tunnel: one SSL connection between two QVN nodes, carrying framed
// messages (two big-endian u16, the total length with the header and the
// eTL_MSG type, then the XDR record), announcing its node with HELLO and
// kept alive by heartbeats and an input time-out. QVN_tunnel_acceptor is the
// listener that makes tunnels of incoming connections.
//
// Frames are checked before anything is decoded: a total length below the
// header or above MAX_TUNNEL_PACKET_SIZE, an unknown or unsupported type, or
// a record that does not decode within its frame fails the input handling,
// and the node closes the tunnel.
//
// The channel messages (open, confirmation, failure, window, data, close)
// are handed to the channel layer (qvn_tunnel_channels.cpp), which keeps the
// tunnel's channel table, opens channels from either side, enforces the
// windows in both directions and closes channels.
//
// Ownership: reference-counted (QVN_handle); the node holds the first
// reference. The tunnel owns its SSL socket, hence its descriptor.
// Threads: the node's thread (first the handshake node's, after the
// hand-over the node's own) runs the event operations, the keepalive checks
// and the requests; the delivery face is for the channel ends' threads,
// which also run the input pass while the input is lent to them (below).
// A reader's pass does nothing that belongs to the node's thread: it moves
// the tunnel in no node queue and triggers no event of the node's.
// Everything takes the tunnel's recursive lock. A send made off the node's
// thread posts request code 9 instead of moving the tunnel in out_que, once
// until the node has carried it out and at most about once a second: a
// bulk sender does not wake the node for every message. An end that waits
// for the peer's window is woken once the window is back to half of what
// the peer first granted, not at every adjustment. Channel data is cut
// into messages that are queued together and written in blocks of up to one
// TLS record; the records of one batch leave in one send (the SSL socket
// gathers them until the tunnel flushes), so the peer reads the batch in
// one wake-up.
//
// Reading by the ends' threads (the lease). Once the tunnel is in the
// process's node, a thread that waits in a blocking call of an in-memory
// end (for input, or for window to send) becomes the tunnel's reader
// (lead_or_follow): it waits on the socket itself and runs the input pass,
// so a steady stream costs one wake-up per socket read, not the node's
// wake-up and then the end's. One reader at a time; the others wait on
// their end's condition as followers, and a reader that leaves passes the
// lead to one of them, which reads in turn (or, no longer waiting, passes
// it on at once). Meanwhile the node has left the socket's input (it clears
// its interest at the first input event it sees while an end's thread
// reads) and goes on serving its other handles, sleeping its full wait. So
// a reader that leaves with no follower tells a node that sleeps so through
// its request queue, and the node takes the input back at once unless a
// thread reads again first: a frame that arrives after the last reader
// left (a peer's open, a close) waits for no wake-up of the node's. While
// readers leave and come back (a stream), the node looks again every
// QVN_LEASE_IDLE_MS instead of being told at every read; a reader that has
// waited longer than that lets it sleep again. A reader's pass stops
// at the first frame that only the node may handle (a peer's channel open,
// a frame for a channel that does not end in an in-memory end) and at a
// failure, and hands the input back to the node at once; the node takes a
// lead that was passed back when nobody read for QVN_LEASE_IDLE_MS (the
// follower lost its channel), and never lends the input while it is
// paused. A reader waits on the socket and on a wake-up descriptor that the
// tunnel's close and its channels' closes signal. The states and their
// transitions are QVN_lease and qvn_lease_after below.
//
// Log lines go to "qvn_tunnel" and name the tunnel "T.<handle id>". Names
// that carry an account word ("QVArchive:<account>") are logged masked.
#pragma once

#include "qvnet/mem_chunk.h"
#include "qvnet/qvn_channel_ctx.h"
#include "qvnet/qvn_handle.h"
#include "qvnet/qvn_handle_factory.h"
#include "qvnet/qvn_would_block.h"
#include "qvnet/ssl_socket.h"
#include "viz/bounded_lines.h"
#include "vuro/ipc/qvn_tunnel_msg.h"
#include "vuro/vuro_memory_stream.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

constexpr uint32_t MAX_TUNNEL_PACKET_SIZE = 4128;
// One read takes up to a whole TLS record behind an unfinished frame.
constexpr uint32_t TUNNEL_IN_BUFFER_SIZE = 16384 + MAX_TUNNEL_PACKET_SIZE;
// The out stream's chunks: one write takes what a chunk holds, as much as
// one TLS record carries.
constexpr size_t TUNNEL_OUT_CHUNK_SIZE = 16384;
constexpr uint32_t TUNNEL_HEADER_SIZE = 4;
// Output idle for longer than this sends a heartbeat.
constexpr uint32_t TUNNEL_HB_INTERVAL_MS = 5000;
// A send off the node's thread tells the node (request code 9) only when
// the node's last notice of output is older than this.
constexpr uint32_t QVN_OUTPUT_NOTICE_MS = 1000;
// The bound of a tunnel's out stream. Channel data from the local ends
// fills it to half of this at most (the ends wait until it has gone out);
// what the tunnel answers on its own (refusals, confirmations, window
// adjustments, closes) grows with what the peer sends, so at the bound the
// tunnel stops reading its peer until the peer has read down to half, and
// a peer that reads nothing meanwhile meets the input time-out.
constexpr size_t QVN_TUNNEL_OUT_LIMIT = 256 * 1024;
// The bound's three marks: channel data fills the out stream up to the
// first, the peer's input pauses at the second and resumes at the third.
constexpr size_t QVN_TUNNEL_CHANNEL_DATA_MARK = QVN_TUNNEL_OUT_LIMIT / 2;
constexpr size_t QVN_TUNNEL_PAUSE_MARK = QVN_TUNNEL_OUT_LIMIT;
constexpr size_t QVN_TUNNEL_RESUME_MARK = QVN_TUNNEL_OUT_LIMIT / 2;
// Channels one tunnel carries at most, opened from either side; a peer's
// open beyond it is refused. A channel closed on this side counts until it
// has drained and the peer answered, or its close deadline dropped it.
constexpr size_t QVN_TUNNEL_MAX_CHANNELS = 256;
// A channel closed on this side drains and waits for the peer's close for
// at most the tunnel's input time-out (this long when it has none); then it
// is dropped with the bytes it still holds.
constexpr int QVN_CHANNEL_CLOSE_DEADLINE_MS = 10000;
// A peer's protocol errors (frames for channels that do not exist or are
// not open, data beyond the window, a packet size that leaves no room):
// each writes a line through the tunnel's bounded lines (the first few of
// an interval, then a summary), and more than this many within one
// interval close the tunnel. A correct peer meets a few of them when a
// channel closes on both sides at once.
constexpr uint32_t QVN_TUNNEL_PROTOCOL_ERROR_LIMIT = 1000;
constexpr int64_t QVN_TUNNEL_PROTOCOL_ERROR_INTERVAL_MS = 60000;

// Decodes a record from a frame's body (bounded by it); raises the XDR
// error of a record that does not decode. The caller frees it (VURO_Value).
template <class T>
void qvn_decode_record(const unsigned char* body, uint32_t size, T* record)
{
    VURO_Memory_Stream s(body, body + size, nullptr, nullptr);
    s.set_mode(XDR_Stream::DECODE);
    vuro_record_traits<T>::proc(&s, record);
}

// Who reads a tunnel's socket (the lease, above).
enum class QVN_lease : uint8_t {
    off,         // not lendable: not yet in the process's node, or closed
    node_reads,  // the node watches and reads the socket
    reading,     // an end's thread reads; the node leaves the socket at its
                 // first input event
    passed,      // the reader left and woke a follower to read next; the
                 // node takes the input back if nobody reads for
                 // QVN_LEASE_IDLE_MS
    left,        // the reader left with nobody to take over; the node,
                 // told or looking again by itself, takes the input back at
                 // once unless an end's thread reads again first
    handed_back, // a reader met a frame for the node, or input paused: the
                 // node takes the input back at once, no thread reads before
    failed,      // a reader's pass failed: the node closes the tunnel
};

enum class QVN_lease_event : uint8_t {
    lendable,          // the tunnel came to the process's node
    lead,              // an end's thread begins to read
    leave_to_follower, // the reader leaves and wakes a follower
    leave_alone,       // the reader leaves with no follower to wake
    leave_for_node,    // the reader leaves at a frame for the node (or a pause)
    leave_failed,      // the reader's pass failed
    take_back,         // the node reads the socket again
    resume,            // the paused input resumes: the node reads it
    close,             // the tunnel closes
};

// Every transition of the lease; an event that does not apply leaves the
// state as it is (a reader that leaves a closed tunnel changes nothing).
// Leading while input is paused is refused before this is asked.
constexpr QVN_lease qvn_lease_after(QVN_lease s, QVN_lease_event e)
{
    using S = QVN_lease;
    using E = QVN_lease_event;
    const bool lent_free = s == S::passed || s == S::left;
    switch (e) {
    case E::lendable:
        return s == S::off ? S::node_reads : s;
    case E::lead:
        return s == S::node_reads || lent_free ? S::reading : s;
    case E::leave_to_follower:
        return s == S::reading || s == S::passed ? S::passed : s;
    case E::leave_alone:
        return s == S::reading || s == S::passed ? S::left : s;
    case E::leave_for_node:
        return s == S::reading ? S::handed_back : s;
    case E::leave_failed:
        return s == S::reading ? S::failed : s;
    case E::take_back:
        return lent_free || s == S::handed_back ? S::node_reads : s;
    case E::resume:
        return lent_free || s == S::handed_back ? S::node_reads : s;
    case E::close:
        return S::off;
    }
    return s;
}

class QVN_tunnel : public QVN_delivery_handle, public QVN_event_handle_check {
public:
    enum State : int { non_identified = 0,
                       identified = 1,
                       closed = 2 };

    // An empty name makes the accepted (SSL server) side, non-identified;
    // otherwise the outgoing side, identified. timeout_ms: input time-out,
    // -1 never. Raises VIZ_Exception when the SSL object cannot be made (the
    // descriptor is closed then).
    QVN_tunnel(SOCKET socket, const VIZ_String& name, int timeout_ms, QVN_disconnect_callback callback);
    ~QVN_tunnel() override;

    // QVN_handle
    QVN_delivery_handle* cast_owner() override { return this; }
    void close() override;
    bool is_open() override;
    int start() override;
    int handle_input(uint32_t* mask, int quantum) override;
    int handle_output(uint32_t* mask, int quantum) override;
    int connected() override;

    // QVN_event_handle_check
    int check_in(bool* acted) override;
    int check_out(bool* acted) override;
    int input_timeout() override { return timeout_; }
    bool is_established() override;
    bool is_accepted() override { return accepted_; }
    int64_t handshake_deadline() override { return handshake_deadline_; }
    int process_cached_input() override;
    int send_hello(const VIZ_String& name) override { return send_hello_packet(name); }
    t_ip_endpoint peer_endpoint() override;
    void touch_output() override;
    bool is_identified() override;
    VIZ_String tunnel_name() override;
    void dump_channels(FILE* out) override;
    bool refers_to(int32_t handle_id) override;
    void check_closing_channels() override;
    void lend_input() override;
    int check_lease(int64_t now_ms, bool* due, bool* lent) override;

    // The lease, for the threads of in-memory ends (without their end's
    // lock for lead_read, under it for the others). lead_or_follow: true
    // when the caller is now the reader and is to call lead_read; false
    // when it is registered as a follower of the channel and is to wait on
    // its condition (a reader's pass or its leaving wakes it).
    bool lead_or_follow(int32_t channel);
    // A follower woke: true when the leaving reader passed it the lead,
    // which it now holds and is to give up through lead_read(false) even
    // when it no longer needs to read.
    bool unfollow(int32_t channel);
    // Waits on the socket (only runs what it holds when not wait), runs the
    // input pass and leaves: wakes a follower, or else tells the node, which
    // then watches the socket again. Holds a reference on the tunnel.
    void lead_read(bool wait = true);
    // For tests: the lease's state now.
    QVN_lease lease();

    // QVN_delivery_handle (the channel ends' side)
    void hold_input() override;
    void unhold_input() override;
    int deliver(int32_t channel, const void* data, uint32_t length) override;
    void window(int32_t channel, uint32_t bytes) override;
    void unlink(int32_t channel) override;
    QVN_handle* cast_QVN_handle() override { return this; }

    // The channel table (under the tunnel's lock). new_channel opens an
    // outgoing channel and raises Socket_Error when the open cannot be sent;
    // remove_channel unlinks the local end and deletes the record.
    QVN_channel_ctx* new_channel(int buffering, const VIZ_String& addressee);
    QVN_channel_ctx* find_channel(uint32_t id);
    void remove_channel(QVN_channel_ctx* ctx);
    size_t channel_count();
    VIZ_Critical_Section& lock() noexcept { return lock_; }

    int send_hello_packet(const VIZ_String& name);
    int send_hb_prob();
    // Queues a framed message and writes it at once when nothing else waits;
    // its length, -12 when the out stream refused it, or a failure.
    virtual int send(const void* message, uint32_t length);
    // Frames record (and raw bytes behind it) and sends it; a record that
    // does not fit one message raises the XDR overflow error.
    template <class T>
    int send_record(eTL_MSG type, T* record, const void* raw = nullptr, uint32_t raw_length = 0)
    {
        return send_message(type, vuro_record_traits<T>::proc, record, raw, raw_length);
    }


protected:
    int send_message(eTL_MSG type, vuro_xdr_proc proc, void* record, const void* raw, uint32_t raw_length);
    // One frame at the start of data: its length when handled,
    // QVN_FRAME_INCOMPLETE when more bytes are needed,
    // QVN_FRAME_FOR_NODE when a reader's pass met a frame that only the
    // node handles (left in the buffer), or a failure (a negated code).
    static constexpr int QVN_FRAME_INCOMPLETE = 0;
    static constexpr int QVN_FRAME_FOR_NODE = QVN_WOULD_BLOCK;
    int process_incoming(const unsigned char* data, uint32_t size);
    int process_global_request(const unsigned char* body, uint32_t size);
    // The channel layer (qvn_tunnel_channels.cpp): each handler gets the
    // body behind the header and returns a negative failure or not.
    int process_msg_channel_open(const unsigned char* body, uint32_t size);
    int process_msg_open_channel_confirm(const unsigned char* body, uint32_t size);
    int process_msg_open_channel_failure(const unsigned char* body, uint32_t size);
    int process_msg_window_adjust(const unsigned char* body, uint32_t size);
    int process_msg_data(const unsigned char* body, uint32_t size);
    int process_msg_channel_close(const unsigned char* body, uint32_t size);
    int send_channel_open(QVN_channel_ctx* ctx, const VIZ_String& addressee);
    int send_channel_open_confirm(QVN_channel_ctx* ctx);
    int send_channel_open_failure(uint32_t recipient, eTL_Reason_Code reason, const char* text);
    int send_window_adjust(QVN_channel_ctx* ctx, uint32_t bytes);
    int send_channel_close(uint32_t recipient);
    // Cuts data into messages of the remote maximum packet size.
    int send_channel_data(QVN_channel_ctx* ctx, const void* data, uint32_t length);
    void allow_outbound();
    // Ends the channel's local side, where every close of a channel begins
    // (the states are in qvn_channel_ctx.h): sends the close at once, or
    // after what its output queue still holds (the channel then drains),
    // and sets the deadline by which the channel is dropped.
    enum class Channel_Close { at_once,
                               after_queue };
    void close_channel(QVN_channel_ctx* ctx, Channel_Close how);
    // Sends what a draining channel's queue holds as far as the window
    // goes, then the close.
    void drain_channel(QVN_channel_ctx* ctx);
    // A protocol error of the peer: its line (bounded), and -10057 once the
    // errors of the interval pass the limit (the tunnel then closes), else 0.
    int protocol_error(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);

private:
    int input_pass(int quantum);
    int output_pass(int quantum);
    // The out stream reached its bound: stop reading the peer. Resumed by
    // the output pass once half of it has gone.
    void pause_input();
    void resume_input();
    // The node has carried out request code 9 (or output went from its own
    // thread): the next send may post one again.
    void output_request_done();
    int process_buffer();
    // The input work of handle_input, handle_output and
    // process_cached_input, under the tunnel's lock.
    int input_event(int quantum);
    int output_event(int quantum);
    int cached_input();
    // An end that was delivered to or had its window reopened in this
    // pass; told (tell_user) once the pass has let the tunnel's lock go,
    // once each: a reader wakes once per batch, not per message.
    void note_untold(QVN_delivery_handle* end);
    // Runs a pass under the tunnel's lock, then tells the ends it noted
    // (and, when the pass is not a reader's, wakes a reader that waits on
    // the socket meanwhile).
    template <class Pass>
    int pass_then_tell(Pass pass, bool by_reader = false);
    uint32_t next_channel_id();
    // Removes every channel (the tunnel closes).
    void remove_all_channels();
    // Writes the head of the out stream once; the write's result.
    int write_head();
    // Sends the records the SSL socket holds back; when it would block,
    // the node reports the socket writable again (output_pass flushes).
    int flush_held();
    // Writes what the out stream holds while the socket takes it (the
    // node's output event takes the rest) and tells the node that output
    // went; a failure shuts the connection down.
    int flush_out_stream();

    VIZ_Critical_Section lock_;
    bool accepted_;
    std::unique_ptr<SSL_Socket> ssl_;
    int state_;
    bool established_ = false;
    bool link_connected_;
    unsigned char in_buf_[TUNNEL_IN_BUFFER_SIZE];
    uint32_t in_size_ = 0;
    // The ends noted in the pass that runs (note_untold).
    std::vector<QVN_end_ref> untold_;
    bool in_pass_ = false;
    mem_chunk_chain out_stream_;
    bool input_paused_ = false;
    // Messages are being queued together: send only queues them.
    int batching_ = 0;
    // Request code 9 is on its way to the node; cleared only by
    // output_request_done.
    bool output_posted_ = false;
    uint32_t last_input_;
    uint32_t last_output_;
    int timeout_;
    const int64_t handshake_deadline_;
    QVN_disconnect_callback callback_;
    std::unordered_map<uint32_t, std::unique_ptr<QVN_channel_ctx>> channels_{10};
    uint32_t last_channel_id_ = 0;
    // The summaries' names ("T.<id>, ..."), which the bounded lines below
    // use for as long as they live.
    const std::string protocol_what_;
    const std::string refusal_what_;
    const std::string drop_what_;
    BoundedLines protocol_lines_;
    BoundedLines refusal_lines_;
    BoundedLines drop_lines_;
    uint32_t protocol_errors_ = 0; // within the interval since protocol_since_
    int64_t protocol_since_ = 0;

    // The lease (see above). Under lead_lock_, which is taken last: under
    // the tunnel's lock or an end's, and nothing else under it.
    VIZ_Critical_Section lead_lock_;
    QVN_lease lease_ = QVN_lease::off;
    // The output bound paused the input (input_paused_, mirrored for the
    // ends' threads, which may not take the tunnel's lock): nobody leads.
    bool lend_paused_ = false;
    int64_t lead_left_ms_ = 0;
    int32_t passed_to_ = -1; // the follower's channel while passed
    // When the node looks at the lease again by itself (its lease check
    // sets it): a reader that leaves alone tells the node only when that
    // is later than QVN_LEASE_IDLE_MS from now.
    int64_t node_back_ms_ = INT64_MAX;
    std::vector<int32_t> followers_; // channels whose end waits to lead
    // Applies an event under lead_lock_; the state before it.
    QVN_lease lease_step(QVN_lease_event e);
    // Under the tunnel's lock, once the reader has left (or the follower it
    // passed the lead to lost its channel, gone): wakes the next follower
    // whose channel still has its end, or else tells the node.
    void pass_lead(int32_t gone);
    // Under the tunnel's lock: the channel's end no longer waits; when the
    // lead was passed to it, it goes on to the next follower or the node.
    void follower_gone(int32_t channel);
    // Under the tunnel's lock: a reader's pass runs, and it met a frame
    // that the node is to handle (QVN_FRAME_FOR_NODE).
    bool reader_pass_ = false;
    bool needs_node_ = false;
    // Wakes a reader waiting on the socket (a close).
    int wake_fd_ = -1;
    void wake_reader();
    // The reader's pass: the frame at data may be handled off the node.
    bool reader_may_handle(uint16_t type, const unsigned char* body, uint32_t size);
};

// Handshakes of one listener in flight from one peer address at most; the
// address's further connections wait their turn, not ahead of others.
constexpr int QVN_HANDSHAKES_PER_ADDRESS = 16;
// Accepted connections that wait to begin their handshake, at most; beyond
// it the newest of the address with the most of them is closed.
constexpr size_t QVN_ACCEPTED_WAITING = 256;

// Listener for incoming tunnels: takes the connections of the listen queue
// and begins each one's handshake, oldest first, as an accepted tunnel with
// the node's accepted-tunnel time-out, added to the acceptor's node with
// start, once the node holds a place for the tunnel (hold_tunnel_place) and
// its peer address has fewer than QVN_HANDSHAKES_PER_ADDRESS in flight;
// until then the connection waits here (the node calls handle_input again).
// A newcomer, a connection from an address with no handshake in flight,
// that finds no place takes the place of the oldest handshake of an address
// with two or more in flight, once that one has had half its time (a
// handshake that goes on is over long before, even on a loaded machine; one
// that is younger is left to end, as a busy address's callers' are). So
// however many places stalling or trickling peers take, from fewer
// addresses than the node has places, a caller from another address begins
// its handshake within about half the handshake time (and the node's wait,
// QVN_NODE_WAIT_MS),
// and that handshake, its address's only one, is not closed for another
// newcomer; peers from as many addresses as the node has places, one each,
// keep it waiting until the handshake time frees their places, which then
// go to the connections that wait, oldest first.
// A connection is refused (closed) while the node counts max_tunnels + 4
// tunnels or more. The destructor closes the connections still waiting.
class QVN_tunnel_acceptor : public QVN_event_handle {
public:
    // Takes the listening socket over.
    QVN_tunnel_acceptor(TCP_Socket* listening, int max_tunnels, std::shared_ptr<t_srv_counters> counters,
                        int accepted_timeout_ms);
    ~QVN_tunnel_acceptor() override;

    QVN_delivery_handle* cast_owner() override { return nullptr; }
    int handle_input(uint32_t* mask, int quantum) override;
    int handle_output(uint32_t*, int) override { return 0; }
    int connected() override { return 0; }

private:
    struct Connection {
        SOCKET socket;
        uint32_t address; // the peer's IPv4 address, host order
    };
    // An accepted tunnel of this listener, in its handshake while it is
    // the node's handle with that id and not established.
    struct Handshake {
        int32_t id;
        const QVN_handle* tunnel;
        uint32_t address;
        // Monotonic ms: from then on it may give its place up to a newcomer.
        int64_t yields_ms;
    };
    // Closes the newest waiting connection of the address with the most.
    void shed();
    void start_waiting(QVN_Server* node);
    // For a newcomer (an address with no handshake in flight): closes the
    // oldest handshake whose address has two or more in flight, once it has
    // had half its time; false when none was closed.
    bool make_room(QVN_Server* node, const Connection& newcomer, std::map<uint32_t, int>& in_flight);
    // Begins the handshake on a place the node holds: false when no
    // tunnel came of it.
    bool begin_handshake(QVN_Server* node, const Connection& c);

    std::unique_ptr<TCP_Socket> listening_;
    int max_tunnels_;
    std::shared_ptr<t_srv_counters> counters_;
    int accepted_timeout_;
    std::deque<Connection> waiting_;
    std::vector<Handshake> handshakes_;
};

// The factory that makes tunnels and their listeners; qvn_global_init
// installs it. It also makes the local TCP listeners and resolves the
// in-memory channel requests of the node (request code 4).
class QVN_tunnel_factory : public QVN_handle_factory {
public:
    QVN_event_handle_check* new_tunnel(TCP_Socket* socket, const VIZ_String& name, int timeout_ms,
                                       QVN_disconnect_callback callback) override;
    QVN_event_handle* new_tunnel_acceptor(TCP_Socket* listening, int max_tunnels,
                                          std::shared_ptr<t_srv_counters> counters,
                                          int accepted_timeout_ms) override;
    QVN_event_handle* new_local_acceptor(TCP_Socket* listening) override;
    QVN_Socket_Ptr* open_mem_channel(QVN_Server* node, const VIZ_String& request) override;

    static QVN_tunnel_factory* instance();
};
