// Channel ends joined to local TCP connections, and the node's listener for
// local TCP clients.
//
// QVN_tcp_local: either a connection the node opened to a local port for a
// channel a peer opened (linked from the start, its connect completing in
// the node's loop), or a client of QVN_tcp_local_acceptor, which first sends
// "&&&;" + request text + "###\t" to name its channel; what follows is
// channel data. TCP input goes through a 4120-byte buffer; while it is full
// the node stops reading the socket, so a slow channel holds the client back.
//
// Ownership: reference-counted handles of the node, which own their
// descriptors. The channel context belongs to the tunnel.
// Threads: the node's loop, and the tunnel's calls, which come on the
// tunnel's node's thread (the handshake node's while the tunnel is still
// there). The end has no lock of its own: its node operations take the
// lock of its tunnel, which it holds a reference on once linked.
// Failures: a negative result of handle_input/handle_output makes the node
// close the handle; an unlinked end shuts its socket down so that the node
// sees the close, once it has written what the channel delivered before it
// ended. A client that closes its connection has what it sent go out
// before the channel's close.
#pragma once

#include "qvnet/qvn_channel_ctx.h"
#include "qvnet/qvn_handle.h"
#include "viz/viz_tcp_socket.h"

#include <memory>
#include <string>

constexpr uint32_t QVN_TCP_INPUT_BUFFER = 4120;

class QVN_tunnel;

class QVN_tcp_local : public QVN_delivery_handle, public QVN_event_handle {
public:
    // Takes the descriptor over. An empty text makes an accepted client
    // that waits for its header; otherwise the end is linked to ctx and its
    // connect is still in progress.
    QVN_tcp_local(int socket, QVN_channel_ctx* ctx, const VIZ_String& text);
    ~QVN_tcp_local() override;

    // QVN_handle / QVN_event_handle
    QVN_delivery_handle* cast_owner() override { return this; }
    void close() override;
    int handle_input(uint32_t* mask, int quantum) override;
    int handle_output(uint32_t* mask, int quantum) override;
    int connected() override;

    // QVN_delivery_handle
    void hold_input() override;
    void unhold_input() override;
    int deliver(int32_t channel, const void* data, uint32_t length) override;
    void window(int32_t, uint32_t) override {}
    void unlink(int32_t channel) override;
    QVN_handle* cast_QVN_handle() override { return this; }
    bool channel_info(t_channel_info* info) override;

    // The TCP peer's address and port (unset when the socket has none).
    t_ip_endpoint peer_endpoint() const;
    // The connection joins these endpoints (kind, port and address equal).
    // The endpoints are those read when the connection was made; when the
    // local port is the one asked but an endpoint differs, they are read
    // again before the answer.
    bool joins(const t_ip_endpoint& local, const t_ip_endpoint& peer);

private:
    int read_header();
    // Moves buffered input towards the tunnel (or the output queue).
    int pump();
    void move_local_window(uint32_t bytes);
    void shutdown_socket();
    void read_endpoints();
    void link_tunnel(QVN_channel_ctx* ctx);
    // Writes what the ended channel left; shuts the socket down when all of
    // it is out.
    int write_rest();

    QVN_channel_ctx* ctx_;
    // The tunnel of the channel, referenced from the link on (its lock
    // guards this end).
    QVN_tunnel* tunnel_ = nullptr;
    // What the channel delivered and the socket has not taken yet when the
    // channel ended; written before the shutdown.
    std::string rest_;
    t_ip_endpoint local_ep_;
    t_ip_endpoint peer_ep_;
    int status_;
    unsigned char buf_[QVN_TCP_INPUT_BUFFER];
    uint32_t fill_ = 0;
    uint32_t consumed_ = 0;
};

class QVN_tcp_local_acceptor : public QVN_event_handle {
public:
    // Takes the listening socket over.
    explicit QVN_tcp_local_acceptor(TCP_Socket* listening);
    ~QVN_tcp_local_acceptor() override;

    QVN_delivery_handle* cast_owner() override { return nullptr; }
    int handle_input(uint32_t* mask, int quantum) override;
    int handle_output(uint32_t*, int) override { return 0; }
    int connected() override { return 0; }

private:
    std::unique_ptr<TCP_Socket> listening_;
};
