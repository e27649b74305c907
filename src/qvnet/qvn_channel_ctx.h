// One channel of a tunnel: its numbers on both sides, the windows and packet
// sizes of both directions, its buffering mode and the queues its local end
// uses (the input queue for bytes from the peer, the output queue, only in
// the buffering modes "buffer" and "buffer_or_disconnect", for bytes that
// wait for the peer's window).
//
// A channel's states (all under the tunnel's lock):
//   opening  -> open      the peer confirmed this side's open, or this side
//                         confirmed the peer's;
//   opening, open -> draining   the local end closed while its output queue
//                         held bytes (close_channel): they go out as the
//                         window allows, then the close;
//   open, draining -> closed    the close went out (close_channel at once,
//                         or the drain finished); the record waits for the
//                         peer's close;
//   any      -> removed   the peer's close or refusal, a failed delivery,
//                         data beyond the window, the tunnel's end, or the
//                         close deadline passed (remove_channel).
// Every close starts in close_channel, which also sets close_deadline.
//
// Ownership: the tunnel's channel table owns the record; local_ and tunnel
// are not owning. Threads: every field is read and changed under the
// tunnel's lock, except the queues and counters, which the local end uses
// under its own lock (taken after the tunnel's). Creating the record takes
// the first chunk of its queues and fails with Socket_Error 10057 when the
// chunk monitor refuses it.
#pragma once

#include "qvnet/mem_chunk.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_string.h"

#include <cstdint>
#include <memory>

class QVN_tunnel;
class QVN_delivery_handle;

constexpr int QVN_CHANNEL_WINDOW = 0x8000;
constexpr uint16_t QVN_CHANNEL_MAX_PACKET = 4128;
constexpr size_t QVN_CHANNEL_CHUNK_SIZE = 4256;
// Channel data messages carry 8 bytes of header and record before the data.
constexpr uint32_t QVN_CHANNEL_DATA_OVERHEAD = 8;

enum QVN_buffering : int {
    QVN_BUF_UNDEFINED = 0,
    QVN_BUF_NO_BUFFER = 1,
    QVN_BUF_BUFFER = 2,
    QVN_BUF_BUFFER_OR_DISCONNECT = 3,
};

struct QVN_channel_ctx {
    enum State : int { opening = 0,
                       open = 1,
                       closed = 2 };

    QVN_channel_ctx(uint32_t id, int buffering_mode, const VIZ_String& to, QVN_tunnel* owner)
        : local_id(id), addressee(to), in_queue(QVN_CHANNEL_CHUNK_SIZE),
          out_queue(buffering_mode == QVN_BUF_BUFFER || buffering_mode == QVN_BUF_BUFFER_OR_DISCONNECT
                        ? new mem_chunk_chain(QVN_CHANNEL_CHUNK_SIZE)
                        : nullptr),
          buffering(buffering_mode), tunnel(owner)
    {
    }

    int state = opening;
    uint32_t local_id;
    int initial_local_window = QVN_CHANNEL_WINDOW;
    int local_window = QVN_CHANNEL_WINDOW;
    uint16_t local_max_packet = QVN_CHANNEL_MAX_PACKET;
    uint32_t remote_id = 0xffffffffu;
    int remote_window = 0;
    // The window the peer granted first; an end waiting for window is
    // woken once half of it is back (window_reopened).
    int remote_initial_window = 0;
    uint16_t remote_max_packet = 0;
    VIZ_String addressee;
    mem_chunk_chain in_queue;
    std::unique_ptr<mem_chunk_chain> out_queue;
    int buffering;
    QVN_delivery_handle* local_ = nullptr;
    QVN_tunnel* tunnel;
    uint32_t delivered = 0; // bytes handed to the local party
    uint32_t sent = 0;      // bytes taken from it
    // Bytes the peer may still send: the window granted minus what arrived.
    // Data beyond it breaks the peer's side of the flow control.
    int64_t peer_credit = QVN_CHANNEL_WINDOW;
    // Why the channel ends, which its local end's calls report from then on
    // (a Winsock code): the peer refused it (WSAECONNREFUSED), its tunnel
    // closed (WSAECONNABORTED), or else it was closed (WSAENOTCONN).
    int end_code = WSAENOTCONN;
    // The local end has closed, but its output queue still holds bytes: they
    // go out as the window allows and the close follows them.
    bool draining = false;
    // Room in the peer's window to wake an end that waits for it.
    bool window_reopened() const { return remote_window > 0 && remote_window >= remote_initial_window / 2; }
    // Once this side has closed (monotonic ms; 0 while it has not): by then
    // the channel has drained and the peer has answered the close, or it is
    // dropped with what it still holds.
    int64_t close_deadline = 0;
};

// The buffering names "no-buffer", "buffer" and "buffer_or_disconnect" (exact);
// 0 ("undefined") for any other text.
int parse_buffering(const char* text);
const char* buffering_name(int mode);
