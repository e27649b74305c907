// The process's QVN node and its companion handshake node.
//
// QVN_Srv (thread "QVN_Srv") is the node the engine uses; it becomes
// QVN_Srv::instance when built and stops being it when destroyed. Its
// QVN_HandshakeSrv (thread "QVN_HandshakeSrv", same name and limits, same
// counters) owns every tunnel from its creation until it is established
// (handshake done, first application data received) and then hands it over
// with request code 0, waiting for the parent. Tunnels opened through
// QVN_Srv and listeners for incoming tunnels start in the handshake node;
// QVN_Srv keeps outgoing tunnels on its pending list meanwhile, so they can
// be found by id and by name.
//
// Lifetime: the constructor returns with both threads running. Stopping
// QVN_Srv destroys the handshake node first (its thread is joined), then
// ends its own loop; the destructor stops and joins whatever still runs.
// Nothing may call into a node while it is being destroyed except through
// requests already waiting, which return -10057.
#pragma once

#include "qvnet/qvn_server.h"

class QVN_Srv;

class QVN_HandshakeSrv : public QVN_Server {
public:
    QVN_HandshakeSrv(const VIZ_String& name, uint32_t max_connections,
                     std::shared_ptr<t_srv_counters> counters, int accepted_tunnel_timeout_ms,
                     QVN_Srv* parent);
    ~QVN_HandshakeSrv() override;

    // An accepted tunnel comes to the parent after its handshake: the place
    // is the parent's.
    bool hold_tunnel_place() override;
    void give_back_tunnel_place() override;

protected:
    void on_handle_processed(QVN_handle* handle) override;
    void release_handle(QVN_handle* handle) override;

private:
    QVN_Srv* parent_;
};

class QVN_Srv : public QVN_Server {
public:
    QVN_Srv(const VIZ_String& name, uint32_t max_connections, QVN_session_acceptor* session_acceptor,
            QVN_app2ep app2ep, int accepted_tunnel_timeout_ms);
    ~QVN_Srv() override;

    static QVN_Srv* instance() noexcept { return instance_.load(std::memory_order_acquire); }

    void on_stop() override;
    int new_QVN_tunnel_safe(const VIZ_String& name, const t_ip_endpoint& ep, int timeout_ms,
                            QVN_disconnect_callback callback) override;
    int new_QVN_tunnel_acceptor_safe(uint16_t port, int max_tunnels, uint32_t bind_ip = 0x7F000001) override;

    // The hand-over call of the handshake node: code 0 to this node, waiting.
    int take_handle(QVN_handle* handle);
    // Any thread: holds a place in this node's wait set for a tunnel that
    // comes here after its handshake (false: every place is taken or held),
    // and gives one back. An outgoing tunnel's place becomes its pending
    // entry; an accepted one's is given back once the tunnel came or closed.
    bool hold_place();
    void give_back_place();

protected:
    void on_add_tunnel(QVN_event_handle_check* tunnel) override;
    void on_tunnel_attached(QVN_event_handle_check* tunnel) override;

private:
    void destroy_handshake();

    std::atomic<QVN_HandshakeSrv*> handshake_{nullptr};
    static std::atomic<QVN_Srv*> instance_;
};

// Start and stop of the QVN layer's process globals. The start starts the
// SSL layer (raising VIZ_Exception when its context cannot be made) and
// installs the tunnel factory. The cleanup stops and destroys the process's
// node when one exists, so no QVN thread outlives the engine run that
// created it, and then frees the SSL context.
void qvn_global_init();
void qvn_global_cleanup();
