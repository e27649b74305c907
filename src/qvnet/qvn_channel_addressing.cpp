/*
 * Turns the request texts of channels into tunnels and local ends, for both directions. For a
 * local caller, new_QVN_ctx() splits off the buffering name, finds the tunnel from the next hop
 * and lets open_on() create the channel and attach the caller's end. For a channel opened by a
 * peer, new_QVN_local_req() reads the addressee and makes either an in-memory session end or a TCP
 * connection, and the TCP cases pass the port allow-list first. The allow-list and the port map
 * are process-wide and share one mutex. The small hop functions cut the texts at ';' and ':' for
 * both directions.
 */
#include "qvnet/qvn_channel_addressing.h"

#include "qvnet/qvn_log.h"
#include "qvnet/qvn_mem_local.h"
#include "qvnet/qvn_server.h"
#include "qvnet/qvn_tcp_local.h"
#include "qvnet/qvn_tunnel.h"
#include "viz/viz_socket_error.h"
#include "vuro/ipc/ipc_app_types.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define SRV_LOG(level, ...) VIZ_Debug_Print(qvn_srv_group(), level, __VA_ARGS__)

namespace {

std::mutex allowed_lock;
std::vector<uint16_t> allowed_ports;
std::vector<std::pair<uint16_t, uint16_t>> port_map;

// Indexed by the QVN_buffering values, so the order here must follow that enum.
const char* const buffering_names[] = {"undefined", "no-buffer", "buffer", "buffer_or_disconnect"};

// A decimal number that is all of text, within [0, limit]; -1 otherwise.
int64_t decimal(const VIZ_String& text, int64_t limit)
{
    // Ten digits hold the largest limit used here, 4294967295, and cannot overflow the 64-bit sum.
    // Leading zeros count towards the length.
    if (text.empty() || text.size() > 10)
        return -1;
    int64_t v = 0;
    for (const char* p = text.c_str(); *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v <= limit ? v : -1;
}

// Null and handles of another type both give null, so a caller can pass a lookup result straight
// in and test once.
QVN_tunnel* as_tunnel(QVN_handle* h)
{
    return h && h->type() == QVN_handle::T_Tunnel ? static_cast<QVN_tunnel*>(h->cast_owner()) : nullptr;
}

QVN_delivery_handle* new_srv_mem_local(QVN_Server* node, QVN_channel_ctx* ctx)
{
    QVN_session_acceptor* acceptor = node->session_acceptor();
    if (!acceptor)
        return nullptr;
    QVN_mem_local* end = new QVN_mem_local(ctx);
    if (node->add_handle(end, false) < 0)
        return nullptr;
    // This reference is held across add_session(). It is given back here only when that call
    // throws; on success it stays with the end.
    end->add_ref();
    try {
        acceptor->add_session(end);
    } catch (...) {
        SRV_LOG(0, "QVN_Server::new_srv_mem_local Exception in add_session()\n");
        end->release();
        node->close_handle(end);
        return nullptr;
    }
    return end;
}

// Takes ip in host byte order. The socket does not block, so the returned end may still be
// connecting, and a refusal by the port can show up after this call has succeeded.
QVN_delivery_handle* new_tcp_local(QVN_Server* node, uint32_t ip, uint16_t port, QVN_channel_ctx* ctx,
                                   const VIZ_String& addressee)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        SRV_LOG(1, "Failed to establish TCP connection to port %d. Error %d\n", port, -WSA_From_Errno(errno));
        return nullptr;
    }
    // Request/reply peers (a database server behind "port:") would see a
    // request's last small segment wait for the delayed acknowledgement of
    // the one before it under Nagle's algorithm: tens of milliseconds a call.
    const int on = 1;
    // A failure here costs only latency, so it is logged and the connection goes on.
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        SRV_LOG(1, "TCP_NODELAY for port %d failed. Error %d\n", port, -WSA_From_Errno(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    if (::connect(s, (const sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        // The code is taken before close(), which may overwrite errno.
        const int code = -WSA_From_Errno(errno);
        ::close(s);
        SRV_LOG(1, "Failed to establish TCP connection to port %d. Error %d\n", port, code);
        return nullptr;
    }
    QVN_tcp_local* end = new QVN_tcp_local(s, ctx, addressee);
    if (node->add_handle(end, false) < 0)
        return nullptr;
    return end;
}

// "IP:PORT" at the front of text (dotted IPv4, decimal port) into ep; the
// text behind it, or none.
const char* parse_ip_port(const char* text, t_ip_endpoint* ep)
{
    const char* colon = std::strchr(text, ':');
    if (!colon || colon - text > 15)
        return nullptr;
    char ip[16] = {};
    std::memcpy(ip, text, (size_t)(colon - text));
    in_addr a{};
    if (::inet_pton(AF_INET, ip, &a) != 1)
        return nullptr;
    const char* end = std::strchr(colon + 1, ':');
    const VIZ_String digits = end ? VIZ_String(colon + 1, (size_t)(end - colon - 1), 0) : VIZ_String(colon + 1);
    const int64_t port = decimal(digits, 65535);
    if (port < 0)
        return nullptr;
    *ep = t_ip_endpoint(t_ip_address::v4(ntohl(a.s_addr)), (uint16_t)port);
    return end ? end + 1 : colon + 1 + digits.size();
}

// "local:IP:PORT:peer:IP:PORT" into local and peer.
bool parse_reverse_endpoints(const char* text, t_ip_endpoint* local, t_ip_endpoint* peer)
{
    if (std::strncmp(text, "local:", 6) != 0)
        return false;
    const char* p = parse_ip_port(text + 6, local);
    // parse_ip_port() has already stepped over the colon behind the port, so "peer:" must follow
    // directly. On a failure from here on, local has already been written.
    if (!p || std::strncmp(p, "peer:", 5) != 0)
        return false;
    p = parse_ip_port(p + 5, peer);
    return p && !*p;
}

// Opens the channel and attaches its end under the tunnel's lock: a tunnel
// still in the handshake node may close on that node's thread meanwhile,
// and its channels go with it.
QVN_channel_ctx* open_on(QVN_tunnel* tunnel, int buffering, const VIZ_String& addressee, const QVN_end_maker& make_end)
{
    VIZ_Guard g(tunnel->lock());
    QVN_channel_ctx* ctx = tunnel->new_channel(buffering, addressee);
    QVN_delivery_handle* end = make_end(ctx);
    if (!end) {
        // Without an end the new channel is taken out of the tunnel again, and ctx must not be
        // used after that.
        tunnel->unlink((int32_t)ctx->local_id);
        return nullptr;
    }
    ctx->local_ = end;
    // A channel confirmed already lets its end send at once.
    if (ctx->state == QVN_channel_ctx::open) {
        QVN_end_ref ref(end);
        ref->unhold_input();
    }
    return ctx;
}

} // namespace

// The search starts at 1, so the text "undefined" gives the same result as an unknown name.
int parse_buffering(const char* text)
{
    for (int i = 1; i < 4; ++i)
        if (std::strcmp(text, buffering_names[i]) == 0)
            return i;
    return QVN_BUF_UNDEFINED;
}

const char* buffering_name(int mode) { return mode >= 0 && mode < 4 ? buffering_names[mode] : "<unknown>"; }

// A hop without a colon has an empty name: "port:80" gives "port", while a plain tunnel name gives
// nothing and so matches none of the keywords.
VIZ_String hop_name(const char* text)
{
    const char* colon = std::strchr(text, ':');
    return colon ? VIZ_String(text, (size_t)(colon - text), 0) : VIZ_String();
}

// Only the first colon splits, so "reverse:handle:7" gives "handle:7"; the value stops at a ';'.
VIZ_String hop_value(const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (!colon)
        return VIZ_String();
    const char* end = std::strchr(colon + 1, ';');
    return end ? VIZ_String(colon + 1, (size_t)(end - colon - 1), 0) : VIZ_String(colon + 1);
}

// Together with rest_of_route() this peels a route: "buffer;t1;port:80" gives "buffer" and
// "t1;port:80". Without a ';' the whole text is the first hop and the rest is empty.
VIZ_String first_hop(const char* text)
{
    const char* semi = std::strchr(text, ';');
    return semi ? VIZ_String(text, (size_t)(semi - text), 0) : VIZ_String(text);
}

VIZ_String rest_of_route(const char* text)
{
    const char* semi = std::strchr(text, ';');
    return semi ? VIZ_String(semi + 1) : VIZ_String();
}

// Replaces the whole list; ports from an earlier call are not kept.
void qvn_set_allowed_local_ports(const std::vector<uint16_t>& ports)
{
    std::lock_guard<std::mutex> g(allowed_lock);
    allowed_ports = ports;
}

void qvn_set_local_port_map(const std::vector<std::pair<uint16_t, uint16_t>>& map)
{
    std::lock_guard<std::mutex> g(allowed_lock);
    port_map = map;
}

// The first matching pair decides and the result is not mapped again: with 80 to 81 and 81 to 82,
// port 80 gives 81. A port without a pair stands for itself.
uint16_t qvn_local_port_target(uint16_t port)
{
    std::lock_guard<std::mutex> g(allowed_lock);
    for (const auto& [from, to] : port_map)
        if (from == port)
            return to;
    return port;
}

bool qvn_local_port_allowed(uint16_t port)
{
    std::lock_guard<std::mutex> g(allowed_lock);
    return std::find(allowed_ports.begin(), allowed_ports.end(), port) != allowed_ports.end();
}

// For "buffer;t1;port:5000" the mode is QVN_BUF_BUFFER, the tunnel is looked up as "t1" and the
// peer is sent the addressee "port:5000".
QVN_channel_ctx* new_QVN_ctx(QVN_Server* node, const VIZ_String& request, const QVN_end_maker& make_end)
{
    int buffering = parse_buffering(first_hop(request.c_str()).c_str());
    VIZ_String route = request;
    // An unknown first hop is not dropped but read as the start of the route, so "t1;port:5000"
    // still finds its tunnel, with the mode left undefined.
    if (buffering == QVN_BUF_UNDEFINED)
        SRV_LOG(1, "No 'buffering' tag specified\n");
    else
        route = rest_of_route(request.c_str());
    const VIZ_String hop = first_hop(route.c_str());
    const VIZ_String name = hop_name(hop.c_str());
    if (name == "reverse") {
        // A name that matched proves there is a colon, so the + 1 steps over it and stays inside
        // the text. For "reverse:handle:7" the rest is "handle:7".
        const VIZ_String rest(hop.c_str() + name.size() + 1);
        const VIZ_String kind = hop_name(rest.c_str());
        QVN_handle* h = nullptr;
        if (kind == "handle") {
            const int64_t id = decimal(hop_value(rest.c_str()), INT32_MAX);
            h = id < 0 ? nullptr : node->find_handle((int32_t)id);
            // A handle id may name only an in-memory end; TCP ends are reached through the
            // endpoint form.
            if (h && h->type() != QVN_handle::T_Mem_Local)
                return nullptr;
        } else if (kind == "endpoint") {
            // The channel of a local TCP connection, named by its endpoints.
            t_ip_endpoint local, peer;
            if (!parse_reverse_endpoints(rest.c_str() + kind.size() + 1, &local, &peer) || peer.addr.ip4 == 0)
                return nullptr;
            h = node->find_tcp_local(peer, local);
        } else {
            SRV_LOG(0, "new_QVN_ctx, Unsupported request: '%s'\n", route.c_str());
            return nullptr;
        }
        if (!h) {
            SRV_LOG(0, "new_QVN_ctx, Cannot find original handle for request '%s'\n", route.c_str());
            return nullptr;
        }
        t_channel_info info;
        // The original end tells which tunnel carries it. An end without channel information and
        // one whose handle is no tunnel are treated alike.
        QVN_tunnel* tunnel = h->cast_owner()->channel_info(&info) ? as_tunnel(info.tunnel) : nullptr;
        if (!tunnel) {
            if (kind == "endpoint")
                SRV_LOG(0, "new_QVN_ctx, '%s' - original connection is closed\n", route.c_str());
            else
                SRV_LOG(0, "new_QVN_ctx, '%s' - ctx doesn't exist\n", route.c_str());
            return nullptr;
        }
        VIZ_String addressee;
        // The channel is named by the peer's own number for it, because the peer looks it up in
        // its table in new_QVN_local_req(). A remote id of 5 gives "reverse:channel:5;". Hops
        // after the reverse hop are not passed on.
        addressee.format("reverse:channel:%d;", (int)info.remote_id);
        return open_on(tunnel, buffering, addressee, make_end);
    }
    // "tunnel:ID" names the tunnel by its handle, which the peer cannot
    // change; a name can be taken over by any peer's HELLO.
    QVN_tunnel* tunnel = nullptr;
    if (name == "tunnel") {
        const int64_t id = decimal(hop_value(hop.c_str()), INT32_MAX);
        tunnel = id < 0 ? nullptr : as_tunnel(node->find_handle((int32_t)id));
    } else {
        // The whole hop is looked up, not its name part, so a tunnel name may itself contain a
        // colon.
        tunnel = as_tunnel(node->find_tunnel(hop));
    }
    if (!tunnel) {
        node->dump(stdout);
        SRV_LOG(0, "new_QVN_ctx, No tunnel found for '%s'\n", route.c_str());
        return nullptr;
    }
    return open_on(tunnel, buffering, rest_of_route(route.c_str()), make_end);
}

// The end exists already, so the maker just hands it over. Exceptions, such as a refused queue
// chunk while the channel is made, become a null result, and this function does not close end on
// failure.
QVN_channel_ctx* new_QVN_tcp_local_came(QVN_Server* node, const VIZ_String& request, QVN_delivery_handle* end)
{
    QVN_channel_ctx* ctx = nullptr;
    try {
        ctx = new_QVN_ctx(node, request, [end](QVN_channel_ctx*) { return end; });
    } catch (...) {
        ctx = nullptr;
    }
    if (!ctx) {
        SRV_LOG(0, "new_QVN_tcp_local_came, Failed to create QVN ctx '%s'\n", request.c_str());
        return nullptr;
    }
    return ctx;
}

// Only the first hop decides what is made; null tells the caller that there is no local end for
// the channel.
QVN_delivery_handle* new_QVN_local_req(QVN_Server* node, const VIZ_String& addressee, QVN_channel_ctx* ctx)
{
    const VIZ_String hop = first_hop(addressee.c_str());
    const VIZ_String name = hop_name(hop.c_str());
    if (name == "app") {
        const VIZ_String app = hop_value(hop.c_str());
        t_app_type type;
        if (!t_app_type_from_string(app.c_str(), &type)) {
            SRV_LOG(1, "Unsupported local connector requested '%s'. Unknown APP\n", addressee.c_str());
            return nullptr;
        }
        // This application is served inside the process by the session acceptor. No port is
        // involved, so the allow-list is not asked.
        if (type == AT_CLIENT_GATE)
            return new_srv_mem_local(node, ctx);
        if (!node->app2ep()) {
            SRV_LOG(1, "app2ep() function is not provided\n");
            return nullptr;
        }
        const t_ip_endpoint ep = node->app2ep()((int)type);
        // new_tcp_local() builds an IPv4 socket address, so no other version can be used.
        if (ep.addr.version != 4) {
            SRV_LOG(1, "Unable to resolve address for app:%s\n", app.c_str());
            return nullptr;
        }
        // The check is on the port the name resolved to, so an application name opens nothing that
        // the list does not hold.
        if (!qvn_local_port_allowed(ep.port)) {
            SRV_LOG(1, "Local port %d is not allowed for channels from peers\n", ep.port);
            return nullptr;
        }
        return new_tcp_local(node, ep.addr.ip4, ep.port, ctx, addressee);
    }
    if (name == "port") {
        const int64_t port = decimal(hop_value(hop.c_str()), 65535);
        // The failure value is tested before the cast, which would turn -1 into port 65535.
        if (port < 0 || !qvn_local_port_allowed((uint16_t)port)) {
            SRV_LOG(1, "Local port %s is not allowed for channels from peers\n", hop_value(hop.c_str()).c_str());
            return nullptr;
        }
        // The address is 127.0.0.1. Mapping comes after the check, so with a pair 5000 to 6001 it
        // is 5000 that must be on the list.
        return new_tcp_local(node, 0x7F000001, qvn_local_port_target((uint16_t)port), ctx, addressee);
    }
    if (name == "reverse") {
        const VIZ_String rest(hop.c_str() + name.size() + 1);
        if (hop_name(rest.c_str()) != "channel")
            return nullptr;
        const int64_t channel = decimal(hop_value(rest.c_str()), UINT32_MAX);
        // The search covers only the tunnel that carries the new channel, so a peer cannot name a
        // channel of another tunnel. The channel found is just proof that the number exists; the
        // new end is not tied to it here.
        if (channel < 0 || !ctx->tunnel->find_channel((uint32_t)channel)) {
            SRV_LOG(1, "new_QVN_local_req, Invalid requested '%s'. Unknown channel %d\n", addressee.c_str(),
                    (int)channel);
            return nullptr;
        }
        return new_srv_mem_local(node, ctx);
    }
    SRV_LOG(1, "Unsupported local connector requested '%s'. Unknown Type\n", addressee.c_str());
    return nullptr;
}
