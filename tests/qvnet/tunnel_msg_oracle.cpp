/*
 * Turns plain arguments into the XDR bytes of tunnel message bodies. The builders fill a record
 * and hand it, with its xdr routine, to one shared encoder. No length or type header is put in
 * front.
 */
#include "qvnet/tunnel_msg_oracle.h"

#include "ipc_oracle.h"

namespace tirpc {

namespace {

template <class T>
Bytes encode(bool_t (*proc)(XDR*, T*), T record)
{
    // A record that needs more than this room makes proc fail, and the result is then empty.
    char room[4124];
    XDR x;
    xdrmem_create(&x, room, sizeof room, XDR_ENCODE);
    Bytes out;
    if (proc(&x, &record))
        out.assign(room, room + xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// XDR cannot encode a null string, so null becomes "". Encoding only reads the text, which makes
// the cast harmless.
char* text(const char* s) { return const_cast<char*>(s ? s : ""); }

} // namespace

Bytes global_request(int type, const char* hop)
{
    o_msg_global_request r{};
    r.request_type = type;
    r.o_msg_global_request_u.my_hop = text(hop);
    return encode(xdr_o_msg_global_request, r);
}

// XDR widens max_packet to four bytes and pads the text: "port:3306" takes 4 + 9 + 3 bytes, the
// whole body 28.
Bytes channel_open(uint32_t sender, uint32_t window, uint16_t max_packet, const char* addressee)
{
    return encode(xdr_o_msg_channel_open, o_msg_channel_open{sender, window, max_packet, text(addressee)});
}

// Recipient comes before sender; swapped arguments would still compile.
Bytes channel_open_confirm(uint32_t recipient, uint32_t sender, uint32_t window, uint16_t max_packet)
{
    return encode(xdr_o_msg_channel_open_confirm, o_msg_channel_open_confirm{recipient, sender, window, max_packet});
}

Bytes channel_open_failure(uint32_t recipient, int reason, const char* description)
{
    return encode(xdr_o_msg_channel_open_failure, o_msg_channel_open_failure{recipient, reason, text(description)});
}

Bytes channel_windows_adjust(uint32_t recipient, uint32_t bytes)
{
    return encode(xdr_o_msg_channel_windows_adjust, o_msg_channel_windows_adjust{recipient, bytes});
}

Bytes channel_data(uint32_t recipient) { return encode(xdr_o_msg_channel_data, o_msg_channel_data{recipient}); }
Bytes channel_eof(uint32_t recipient) { return encode(xdr_o_msg_channel_eof, o_msg_channel_eof{recipient}); }
Bytes channel_close(uint32_t recipient) { return encode(xdr_o_msg_channel_close, o_msg_channel_close{recipient}); }

} // namespace tirpc
