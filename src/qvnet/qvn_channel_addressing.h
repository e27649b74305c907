// Channel request texts and how a node resolves them.
//
// A local caller's request is BUFFERING;ROUTE: the buffering name, then the
// tunnel (its name as the whole first hop, "tunnel:ID" for a tunnel handle,
// "reverse:handle:ID" for the tunnel of an existing in-memory end, or
// "reverse:endpoint:local:IP:PORT:peer:IP:PORT" for the tunnel of the local
// TCP connection that joins those endpoints) and
// the hops the peer resolves. A peer's addressee is "port:N", "app:NAME" or
// "reverse:channel:N".
//
// A peer reaches a local port only when the port is on the allow-list,
// which is empty unless set: an unauthenticated peer must not be able to use
// this node as a relay into the machine's local services.
//
// Threads: the resolving calls run on the node's thread (request code 4,
// the tunnel's input handling, the TCP ends). The allow-list may be set
// from any thread. Failures are logged and give none; nothing is thrown.
#pragma once

#include "viz/viz_string.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class QVN_Server;
class QVN_delivery_handle;
class QVN_event_handle;
struct QVN_channel_ctx;

VIZ_String hop_name(const char* text);
VIZ_String hop_value(const char* text);
VIZ_String first_hop(const char* text);
VIZ_String rest_of_route(const char* text);

// The local ports a peer's "port:N" may reach (default none).
void qvn_set_allowed_local_ports(const std::vector<uint16_t>& ports);
bool qvn_local_port_allowed(uint16_t port);
// Test peers that stand for a QV system: a peer's "port:N" (when allowed)
// reaches local port M instead, so that a fixed port of the QV system can
// be served by a private server on a free port. Empty unless set.
void qvn_set_local_port_map(const std::vector<std::pair<uint16_t, uint16_t>>& map);
uint16_t qvn_local_port_target(uint16_t port);

// Makes (or names) the local end of a new channel; none gives the channel up.
using QVN_end_maker = std::function<QVN_delivery_handle*(QVN_channel_ctx*)>;

// A new outgoing channel for a local caller's request, with the end that
// make_end gives as its local end, or none. The channel is made and its end
// attached under the tunnel's lock, so a tunnel that closes on another
// node's thread meanwhile takes both or neither; a channel confirmed before
// its end arrived lets the end send at once.
QVN_channel_ctx* new_QVN_ctx(QVN_Server* node, const VIZ_String& request, const QVN_end_maker& make_end);
// A local end for the addressee of a channel a peer opened, or none.
QVN_delivery_handle* new_QVN_local_req(QVN_Server* node, const VIZ_String& addressee, QVN_channel_ctx* ctx);
// A local TCP client's request: the channel with end as its local end, or none.
QVN_channel_ctx* new_QVN_tcp_local_came(QVN_Server* node, const VIZ_String& request, QVN_delivery_handle* end);
