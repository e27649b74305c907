// The channel side of a tunnel: the channel messages, the delivery face that
// channel ends call and the channel lines of the connection dump.
//
// The channel table and the channel ends come with the channel layer; until
// then a tunnel has no channel, and every message is answered as one for a
// channel that is not there. Peers may not open channels towards this node:
// a CHANNEL_OPEN is refused with CHANNEL_OPEN_FAILURE.
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_tunnel.h"

#define TL_LOG(level, ...) VIZ_Debug_Print(qvn_tunnel_group(), level, __VA_ARGS__)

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

int QVN_tunnel::send_channel_close(uint32_t recipient)
{
    VIZ_Guard g(lock_);
    TL_LOG(2, "T.%d, send_channel_close(r:%d)\n", id(), (int)recipient);
    t_msg_channel_close m{};
    m.recipient_channel = recipient;
    return send_record(TL_MSG_CHANNEL_CLOSE, &m);
}

int QVN_tunnel::process_msg_channel_open(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_open> m;
    qvn_decode_record(body, size, &m.value);
    TL_LOG(2, "T.%d, process_msg_channel_open, '%s', r:%d\n", id(),
           m.value.channel_addressee ? m.value.channel_addressee : "", (int)m.value.sender_channel);
    return send_channel_open_failure(m.value.sender_channel, TL_RC_OPEN_CONNECT_FAILED,
                                     "failed to create local connection");
}

int QVN_tunnel::process_msg_open_channel_confirm(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_open_confirm> m;
    qvn_decode_record(body, size, &m.value);
    TL_LOG(2, "T.%d, process_msg_open_channel_confirm, l:%d, r:%d\n", id(), (int)m.value.recipient_channel,
           (int)m.value.sender_channel);
    TL_LOG(1, "T.%d, Invalid Open Channel Confirm received for non-existing channel %d\n", id(),
           (int)m.value.recipient_channel);
    return send_channel_open_failure(m.value.sender_channel, TL_RC_OPEN_CONNECT_FAILED, "unknown channel confirmed");
}

int QVN_tunnel::process_msg_open_channel_failure(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_open_failure> m;
    qvn_decode_record(body, size, &m.value);
    const char* text = m.value.description ? m.value.description : "";
    TL_LOG(2, "T.%d, process_msg_open_channel_failure, l:%d, '%s'\n", id(), (int)m.value.recipient_channel, text);
    TL_LOG(1, "T.%d, process_msg_open_channel_failure, unknown channel %d, '%s'\n", id(),
           (int)m.value.recipient_channel, text);
    return (int)size;
}

int QVN_tunnel::process_msg_window_adjust(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_windows_adjust> m;
    qvn_decode_record(body, size, &m.value);
    TL_LOG(1, "T.%d, window adjust for invalid channel %d\n", id(), (int)m.value.recipient_channel);
    return 0;
}

int QVN_tunnel::process_msg_data(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_data> m;
    qvn_decode_record(body, size, &m.value);
    TL_LOG(1, "T.%d, data arrived for unknown channel %d\n", id(), (int)m.value.recipient_channel);
    return 0;
}

int QVN_tunnel::process_msg_channel_close(const unsigned char* body, uint32_t size)
{
    VURO_Value<t_msg_channel_close> m;
    qvn_decode_record(body, size, &m.value);
    TL_LOG(2, "T.%d, process_msg_channel_close, l:%d\n", id(), (int)m.value.recipient_channel);
    TL_LOG(1, "T.%d, no channel %d found to close\n", id(), (int)m.value.recipient_channel);
    return 0;
}

void QVN_tunnel::allow_outbound() { TL_LOG(4, "T.%d, allow_outbound\n", id()); }

void QVN_tunnel::hold_input() { VIZ_ASSERT(!"a tunnel never holds input"); }

void QVN_tunnel::unhold_input() { VIZ_ASSERT(!"a tunnel never holds input"); }

int QVN_tunnel::deliver(int32_t, const void*, uint32_t) { return 0; }

void QVN_tunnel::window(int32_t, uint32_t) {}

void QVN_tunnel::unlink(int32_t channel)
{
    VIZ_Guard g(lock_);
    TL_LOG(4, "T.%d, unlink channel %d\n", id(), (int)channel);
}

void QVN_tunnel::dump_channels(FILE*) {}

bool QVN_tunnel::refers_to(int32_t) { return false; }
