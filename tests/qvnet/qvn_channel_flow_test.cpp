// The channel layer of one tunnel without a network: a probe tunnel records
// the messages it would send, and the tests feed it the peer's messages.
// Tables of packet cutting, window thresholds and peer offers, the receive
// window, the in-memory end's window batches and queue limit.
#include "qvnet/mem_chunk.h"
#include "qvnet/qvn_mem_local.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/qvn_tunnel.h"
#include "viz/lib_c_global.h"
#include "viz/viz_socket_error.h"

#include "support/debug_capture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace {

// One recorded message without its four-byte header, so body begins with the encoded record; for
// channel data that is the four-byte recipient channel followed by the payload.
struct Frame {
    uint16_t type;
    std::vector<unsigned char> body;
};

// Records what the tunnel sends instead of writing it.
class Probe_Tunnel : public QVN_tunnel {
public:
    explicit Probe_Tunnel(int fd) : QVN_tunnel(fd, VIZ_String("probe"), -1, nullptr) {}

    int send(const void* message, uint32_t length) override
    {
        const unsigned char* p = static_cast<const unsigned char*>(message);
        // The message type sits in header bytes 2 and 3, high byte first, and the body starts at
        // byte 4. Taking the bytes singly keeps the result independent of the host's byte order.
        sent.push_back({(uint16_t)((p[2] << 8) | p[3]), {p + 4, p + length}});
        // Reporting the full length tells the tunnel that the message went out whole, so no test
        // has to deal with a partial write.
        return (int)length;
    }

    // Builds a message body as a peer would: the record is serialized into buf and raw is appended
    // behind it. The record comes by value because proc takes a non-const pointer. There is no
    // header in the result, since the process_msg_ handlers called below take the body alone.
    template <class T>
    static std::vector<unsigned char> encode(T record, const std::vector<unsigned char>& raw = {})
    {
        unsigned char buf[MAX_TUNNEL_PACKET_SIZE];
        VURO_Memory_Stream s(nullptr, nullptr, buf, buf + sizeof buf);
        vuro_record_traits<T>::proc(&s, &record);
        std::vector<unsigned char> out(buf, buf + s.size());
        out.insert(out.end(), raw.begin(), raw.end());
        return out;
    }

    // Plays the peer accepting a channel: local is the id this tunnel chose, remote the peer's own
    // id, which the tunnel must put in what it sends from then on. Window and packet limit what
    // the tunnel may send, not what it may receive.
    int confirm(uint32_t local, uint32_t remote, uint32_t window, uint16_t packet)
    {
        auto b = encode(t_msg_channel_open_confirm{local, remote, window, packet});
        return process_msg_open_channel_confirm(b.data(), (uint32_t)b.size());
    }
    int adjust(uint32_t local, uint32_t bytes)
    {
        auto b = encode(t_msg_channel_windows_adjust{local, bytes});
        return process_msg_window_adjust(b.data(), (uint32_t)b.size());
    }
    int data(uint32_t local, size_t n)
    {
        auto b = encode(t_msg_channel_data{local}, std::vector<unsigned char>(n, 'd'));
        return process_msg_data(b.data(), (uint32_t)b.size());
    }
    int open(const char* to, uint32_t sender, uint32_t window, uint16_t packet)
    {
        // The record holds a plain char pointer, so the literal's const has to be cast away; the
        // text must not be written through it.
        auto b = encode(t_msg_channel_open{sender, window, packet, const_cast<char*>(to)});
        return process_msg_channel_open(b.data(), (uint32_t)b.size());
    }
    int close_from_peer(uint32_t local)
    {
        auto b = encode(t_msg_channel_close{local});
        return process_msg_channel_close(b.data(), (uint32_t)b.size());
    }

    // Returns copies in sending order, so a result stays usable after sent is cleared or grows.
    std::vector<Frame> of_type(eTL_MSG type) const
    {
        std::vector<Frame> out;
        for (const Frame& f : sent)
            if (f.type == type)
                out.push_back(f);
        return out;
    }
    // Records with a text field (open and open failure) own that text after decoding, and the
    // caller has to release it with the matching _Free function; the others need nothing.
    template <class T>
    static T decode(const Frame& f)
    {
        T t{};
        qvn_decode_record(f.body.data(), (uint32_t)f.body.size(), &t);
        return t;
    }

    // Grows over the whole test. A test that counts messages of one step clears it first, or
    // earlier channels' messages would be counted too.
    std::vector<Frame> sent;
};

// A channel end that counts what the tunnel does to it. The test owns it;
// the tunnel's references around its calls come and go.
struct Fake_End : QVN_delivery_handle, QVN_handle {
    Fake_End() : QVN_handle(T_Mem_Local) {}
    QVN_delivery_handle* cast_owner() override { return this; }
    void hold_input() override {}
    void unhold_input() override { ++unholds; }
    int deliver(int32_t, const void*, uint32_t length) override
    {
        // Counts the bytes even when the call is about to fail, so delivered shows what was
        // offered to the end, not what it accepted.
        delivered += length;
        return fail ? -10057 : (int)length;
    }
    void window(int32_t, uint32_t) override {}
    void unlink(int32_t) override { ++unlinks; }
    QVN_handle* cast_QVN_handle() override { return this; }
    // Goes up once when the channel is confirmed, even with a window of 0, and once more for a
    // window adjustment.
    int unholds = 0;
    int unlinks = 0;
    uint64_t delivered = 0;
    bool fail = false;
};

class QvnChannelFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        qvn_global_init();
        monitor = t_mem_chunk_monitor::acquire();
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        other = fds[1];
        tunnel = new Probe_Tunnel(fds[0]);
    }
    // Undoes SetUp in reverse: the tunnel goes while the chunk monitor and the globals still
    // exist. Only the second socket of the pair is closed here, because the first was handed to
    // the tunnel.
    void TearDown() override
    {
        tunnel->release();
        ::close(other);
        monitor->release();
        qvn_global_cleanup();
        qvn_set_handle_factory(nullptr);
        LibCGlobalDone();
    }
    // An outgoing channel with end attached and confirmed by the peer.
    QVN_channel_ctx* open_channel(QVN_delivery_handle* end, uint32_t window, uint16_t packet, int buffering = 1)
    {
        // The end must be attached before the confirmation, which already calls its unhold_input.
        // The peer's id is 77 throughout, and the tests look for it in outgoing messages. If the
        // confirmation is unacceptable (a packet size of 8), the channel is already removed on
        // return and the pointer must not be used.
        QVN_channel_ctx* ctx = tunnel->new_channel(buffering, VIZ_String("port:1"));
        ctx->local_ = end;
        tunnel->confirm(ctx->local_id, 77, window, packet);
        return ctx;
    }

    Debug_Capture capture;
    t_mem_chunk_monitor* monitor = nullptr;
    int other = -1;
    Probe_Tunnel* tunnel = nullptr;
};

TEST_F(QvnChannelFlow, DataIsCutToThePeersPacketSizeAndWindow)
{
    // The result is the smaller of window and length. The packet size includes 8 bytes of
    // overhead, the header and the recipient channel, so 100 leaves 92 bytes per piece: 250 goes
    // out as 92, 92 and 66. With 4128 and a window of 5000, 4120 goes first, then the 880 the
    // window still allows.
    struct Row {
        uint32_t packet, window, length;
        int result;
        std::vector<size_t> pieces;
    };
    const Row rows[] = {
        {4128, 32768, 10000, 10000, {4120, 4120, 1760}},
        {4128, 5000, 10000, 5000, {4120, 880}},
        {100, 32768, 250, 250, {92, 92, 66}},
        {9, 32768, 3, 3, {1, 1, 1}},
        {60000, 32768, 5000, 5000, {4120, 880}}, // clamped to one frame
        {4128, 0, 10, 0, {}},
        {4128, 4120, 4120, 4120, {4120}},
    };
    const std::vector<unsigned char> data(10000, 'x');
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.packet << "/" << row.window << "/" << row.length);
        Fake_End end;
        QVN_channel_ctx* ctx = open_channel(&end, row.window, (uint16_t)std::min<uint32_t>(row.packet, 65535));
        EXPECT_EQ(1, end.unholds);
        // Drops the data messages of the previous rows, which would otherwise be added to this
        // row's pieces.
        tunnel->sent.clear();
        EXPECT_EQ(row.result, tunnel->deliver((int32_t)ctx->local_id, data.data(), row.length));
        std::vector<size_t> pieces;
        for (const Frame& f : tunnel->of_type(TL_MSG_CHANNEL_DATA)) {
            EXPECT_EQ(77u, Probe_Tunnel::decode<t_msg_channel_data>(f).recipient_channel);
            // The body still carries the four-byte recipient channel before the payload.
            pieces.push_back(f.body.size() - 4);
        }
        EXPECT_EQ(row.pieces, pieces);
        EXPECT_EQ((int)(row.window - row.result), ctx->remote_window);
        // The channel points to end, which lives only for this pass of the loop, so it has to be
        // removed before the pass finishes.
        tunnel->remove_channel(ctx);
    }
}

TEST_F(QvnChannelFlow, AWindowAdjustmentRestoresTheWindowBelowTwoThirds)
{
    // Consumption lowers local_window, and an adjustment is sent once it falls below 21845, two
    // thirds of 32768 rounded down. Consuming 10923 leaves exactly 21845 and sends nothing; 10924
    // leaves 21844 and returns all 10924. Smaller amounts add up: 5000 alone is silent, and 5924
    // more gives one adjustment for the sum.
    struct Row {
        std::vector<uint32_t> consumed;
        std::vector<uint32_t> adjustments;
        int local_window;
    };
    const Row rows[] = {
        {{10923}, {}, 21845},
        {{10924}, {10924}, 32768},
        {{5000, 5924}, {10924}, 32768},
        {{2049}, {}, 30719},
        {{20000, 20000}, {20000, 20000}, 32768},
        {{32768}, {32768}, 32768},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.consumed[0]);
        Fake_End end;
        QVN_channel_ctx* ctx = open_channel(&end, 32768, 4128);
        tunnel->sent.clear();
        for (uint32_t n : row.consumed)
            tunnel->window((int32_t)ctx->local_id, n);
        std::vector<uint32_t> adjustments;
        for (const Frame& f : tunnel->of_type(TL_MSG_CHANNEL_WINDOW_ADJUST)) {
            const auto m = Probe_Tunnel::decode<t_msg_channel_windows_adjust>(f);
            EXPECT_EQ(77u, m.recipient_channel);
            adjustments.push_back(m.bytes_to_add);
        }
        EXPECT_EQ(row.adjustments, adjustments);
        EXPECT_EQ(row.local_window, ctx->local_window);
        tunnel->remove_channel(ctx);
    }
}

TEST_F(QvnChannelFlow, AnExhaustedWindowWaitsForTheAdjustmentAndSaturates)
{
    Fake_End end;
    QVN_channel_ctx* ctx = open_channel(&end, 0, 4128);
    tunnel->sent.clear();
    EXPECT_EQ(0, tunnel->deliver((int32_t)ctx->local_id, "abc", 3));
    EXPECT_TRUE(tunnel->sent.empty());
    // The peer's value is unsigned 32-bit while remote_window is an int, so the sum is capped at
    // INT_MAX instead of wrapping to a negative window. The second adjustment checks the cap when
    // the window is already full.
    EXPECT_EQ(0, tunnel->adjust(ctx->local_id, 0xffffffffu));
    // One from the confirmation and one from the adjustment that reopened the window.
    EXPECT_EQ(2, end.unholds);
    EXPECT_EQ(INT_MAX, ctx->remote_window);
    tunnel->adjust(ctx->local_id, 0xffffffffu);
    EXPECT_EQ(INT_MAX, ctx->remote_window);
    EXPECT_EQ(3, tunnel->deliver((int32_t)ctx->local_id, "abc", 3));
    // An adjustment for an unknown channel only warns.
    EXPECT_EQ(0, tunnel->adjust(999, 5));
    EXPECT_TRUE(capture.contains("window adjust for invalid channel 999"));
    tunnel->remove_channel(ctx);
}

TEST_F(QvnChannelFlow, DataBeyondTheGrantedWindowClosesTheChannel)
{
    Fake_End end;
    QVN_channel_ctx* ctx = open_channel(&end, 32768, 4128);
    // Copied now because the last packet removes the channel, after which ctx must not be read.
    const uint32_t id = ctx->local_id;
    for (int i = 0; i < 7; ++i)
        tunnel->data(id, 4120); // 28840 bytes
    // The end consumed 20000: the window granted grows by the adjustment.
    tunnel->window((int32_t)id, 20000);
    ASSERT_EQ(1u, tunnel->of_type(TL_MSG_CHANNEL_WINDOW_ADJUST).size());
    for (int i = 0; i < 5; ++i)
        tunnel->data(id, 4120); // 49440 in all, 52768 granted
    EXPECT_EQ(49440u, end.delivered);
    EXPECT_EQ(0, end.unlinks);
    // The grant is 32768 + 20000 = 52768, so 3328 bytes were left. The packet is larger and is
    // refused whole: nothing of it reaches the end.
    tunnel->data(id, 4120); // 53560
    EXPECT_EQ(49440u, end.delivered);
    EXPECT_EQ(1, end.unlinks);
    EXPECT_EQ(nullptr, tunnel->find_channel(id));
    ASSERT_EQ(1u, tunnel->of_type(TL_MSG_CHANNEL_CLOSE).size());
    EXPECT_EQ(77u, Probe_Tunnel::decode<t_msg_channel_close>(tunnel->of_type(TL_MSG_CHANNEL_CLOSE)[0]).recipient_channel);
}

TEST_F(QvnChannelFlow, OpeningConfirmingAndClosingFollowTheChannelStates)
{
    // Ids start at 1 and skip ids in use.
    QVN_channel_ctx* a = tunnel->new_channel(1, VIZ_String("port:1"));
    QVN_channel_ctx* b = tunnel->new_channel(1, VIZ_String("port:2"));
    EXPECT_EQ(1u, a->local_id);
    EXPECT_EQ(2u, b->local_id);
    // Index 1 is the open message of b; creating a channel sends its open message at once.
    const auto open = Probe_Tunnel::decode<t_msg_channel_open>(tunnel->of_type(TL_MSG_CHANNEL_OPEN)[1]);
    EXPECT_EQ(2u, open.sender_channel);
    EXPECT_EQ(32768u, open.initial_window_size);
    EXPECT_EQ(4128u, open.max_packet_size);
    EXPECT_STREQ("port:2", open.channel_addressee);
    t_msg_channel_open_Free(const_cast<t_msg_channel_open*>(&open));

    // a: unlinked while opening, then confirmed: answered with a close to
    // the confirming side's channel, and no close before that.
    tunnel->unlink((int32_t)a->local_id);
    // A close names the peer's channel id, which is unknown until the confirmation arrives, so the
    // close has to wait for it.
    EXPECT_TRUE(tunnel->of_type(TL_MSG_CHANNEL_CLOSE).empty());
    tunnel->confirm(1, 55, 32768, 4128);
    ASSERT_EQ(1u, tunnel->of_type(TL_MSG_CHANNEL_CLOSE).size());
    EXPECT_EQ(55u, Probe_Tunnel::decode<t_msg_channel_close>(tunnel->of_type(TL_MSG_CHANNEL_CLOSE)[0]).recipient_channel);
    // The peer's close of a closed channel removes it without an answer.
    tunnel->close_from_peer(1);
    EXPECT_EQ(nullptr, tunnel->find_channel(1));
    EXPECT_EQ(1u, tunnel->of_type(TL_MSG_CHANNEL_CLOSE).size());

    // b: open; the peer's close is answered and removes it.
    Fake_End end;
    b->local_ = &end;
    tunnel->confirm(2, 56, 32768, 4128);
    tunnel->close_from_peer(2);
    // The total is two: the earlier one for a and this answer for b.
    EXPECT_EQ(2u, tunnel->of_type(TL_MSG_CHANNEL_CLOSE).size());
    EXPECT_EQ(1, end.unlinks);
    EXPECT_EQ(0u, tunnel->channel_count());

    // An unknown confirmation is refused; a packet size without room for
    // data closes the channel.
    tunnel->confirm(40, 57, 32768, 4128);
    // The refusal goes to 57, the id the peer gave as its own, since 40 means nothing on this
    // side.
    const auto refusal = Probe_Tunnel::decode<t_msg_channel_open_failure>(tunnel->of_type(TL_MSG_CHANNEL_OPEN_FAILURE)[0]);
    EXPECT_EQ(57u, refusal.recipient_channel);
    EXPECT_STREQ("unknown channel confirmed", refusal.description);
    t_msg_channel_open_failure_Free(const_cast<t_msg_channel_open_failure*>(&refusal));
    Fake_End small;
    QVN_channel_ctx* c = open_channel(&small, 32768, 8);
    // The id is 3 although 1 and 2 are free again: numbering goes on from the last id instead of
    // reusing the lowest.
    EXPECT_EQ(nullptr, tunnel->find_channel(3));
    (void)c;
    EXPECT_EQ(1, small.unlinks);

    // A local delivery failure removes the channel.
    Fake_End failing;
    failing.fail = true;
    QVN_channel_ctx* d = open_channel(&failing, 32768, 4128);
    // The end returns a negative result from deliver, and the tunnel removes the channel during
    // this call, so d is not to be used afterwards.
    tunnel->data(d->local_id, 10);
    EXPECT_EQ(0u, tunnel->channel_count());
}

TEST_F(QvnChannelFlow, APeersOpenWithoutALocalEndIsRefused)
{
    // No node (hence no local end), and a packet size without room: both
    // refused with reason 2.
    tunnel->open("port:3306", 9, 32768, 4128);
    tunnel->open("port:3306", 10, 32768, 8);
    const auto failures = tunnel->of_type(TL_MSG_CHANNEL_OPEN_FAILURE);
    ASSERT_EQ(2u, failures.size());
    for (size_t i = 0; i < 2; ++i) {
        auto m = Probe_Tunnel::decode<t_msg_channel_open_failure>(failures[i]);
        // Each refusal echoes the sender id of its open, 9 and then 10, which is how the peer
        // matches it to its request.
        EXPECT_EQ(9u + i, m.recipient_channel);
        EXPECT_EQ(TL_RC_OPEN_CONNECT_FAILED, m.reason_code);
        EXPECT_STREQ("failed to create local connection", m.description);
        t_msg_channel_open_failure_Free(&m);
    }
    EXPECT_EQ(0u, tunnel->channel_count());
}

TEST_F(QvnChannelFlow, TheMemoryEndReturnsWindowInBatchesAndBoundsItsQueue)
{
    QVN_channel_ctx* ctx = tunnel->new_channel(QVN_BUF_BUFFER_OR_DISCONNECT, VIZ_String("port:1"));
    QVN_mem_local* end = new QVN_mem_local(ctx);
    ctx->local_ = end;
    char buf[4096];
    // Without input, -11 means nothing has arrived yet while the channel lives; the -10057 further
    // down means the channel is gone or has failed.
    EXPECT_EQ(-11, end->recv_nonblocking(buf, sizeof buf));
    // A window of 0 lets the peer's data in but nothing out, so what the end sends later stays in
    // out_queue.
    tunnel->confirm(ctx->local_id, 77, 0, 4128);
    tunnel->data(ctx->local_id, 4000);
    EXPECT_TRUE(end->has_input());
    EXPECT_EQ(2048, end->recv_nonblocking(buf, 2048));
    // The end keeps the 2048 consumed bytes to itself, so local_window has not moved. The next
    // byte makes 2049, which is reported in one go and leaves 30719, still too high for an
    // adjustment message.
    EXPECT_EQ(32768, ctx->local_window);
    EXPECT_EQ(1, end->recv_nonblocking(buf, 1));
    EXPECT_EQ(32768 - 2049, ctx->local_window);

    // No window: 249999 bytes are queued, one more fails the channel.
    std::vector<char> big(249999, 'q');
    end->send(big.data(), big.size());
    EXPECT_EQ(249999u, ctx->out_queue->count());
    EXPECT_THROW(end->send("!", 1), Socket_Error);
    // The failure lasts: after the throwing send, the nonblocking one reports it as a result
    // instead of an exception. What was queued before is kept and still goes out below.
    EXPECT_EQ(-10057, end->send_nonblocking("!", 1));
    // The window opens: the queue goes out as far as the window reaches.
    tunnel->sent.clear();
    tunnel->adjust(ctx->local_id, 10000);
    // 249999 queued less the 10000 the window allows.
    EXPECT_EQ(239999u, ctx->out_queue->count());
    size_t sent = 0;
    for (const Frame& f : tunnel->of_type(TL_MSG_CHANNEL_DATA))
        sent += f.body.size() - 4;
    EXPECT_EQ(10000u, sent);
    EXPECT_EQ(0, ctx->remote_window);

    // The channel goes: the end still reads what it had been given, and
    // then reads as gone.
    tunnel->remove_channel(ctx);
    EXPECT_TRUE(end->has_input());
    EXPECT_EQ(4000 - 2049, end->recv_nonblocking(buf, sizeof buf));
    EXPECT_FALSE(end->has_input());
    EXPECT_EQ(-10057, end->recv_nonblocking(buf, 1));
    EXPECT_THROW(end->recv(buf, 1), Socket_Error);
    // The test created this end and lets it go itself, after the channel that pointed to it is
    // removed.
    end->destroy();
}

} // namespace
