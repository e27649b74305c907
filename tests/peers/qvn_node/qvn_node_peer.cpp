// qvn_node_peer: a QVN node in a process of its own, the far end of a
// tunnel for tests that kill it.
//
//   qvn_node_peer --address 127.0.0.N --port P [--allow-port M]...
//                 [--map-port N=M]... [--log-settings FILE]
//
// The node listens for tunnels on the address and port; --allow-port lets
// channels from the tunnel's peer reach the local port M ("port:M"), for
// instance a database server; --map-port lets "port:N" reach local port M
// (a QV system's fixed database port served by a private server);
// --log-settings loads the log settings from FILE (its device and levels,
// so that a test can read which channels the peer opened). Once it listens,
// one line goes to standard output:
//   ready <address>:<port>
// and the process serves until SIGTERM or SIGINT, then ends with code 0.
// Bad arguments or a listener that cannot be made end it with code 2.
#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_srv.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: qvn_node_peer --address 127.0.0.N --port P [--allow-port M]... "
                         "[--map-port N=M]... [--log-settings FILE]\n");
    return 2;
}

bool parse_port(const char* text, uint16_t* port)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0 || v > 65535)
        return false;
    *port = (uint16_t)v;
    return true;
}

// "N=M": two ports.
bool parse_mapping(const char* text, uint16_t* from, uint16_t* to)
{
    const char* equals = std::strchr(text, '=');
    if (!equals)
        return false;
    const std::string first(text, (size_t)(equals - text));
    return parse_port(first.c_str(), from) && parse_port(equals + 1, to);
}

} // namespace

int main(int argc, char** argv)
{
    const char* address = nullptr;
    uint16_t port = 0;
    const char* log_settings = nullptr;
    std::vector<uint16_t> allowed;
    std::vector<std::pair<uint16_t, uint16_t>> mapped;
    for (int i = 1; i + 1 < argc; i += 2) {
        uint16_t p = 0;
        uint16_t to = 0;
        if (!std::strcmp(argv[i], "--address"))
            address = argv[i + 1];
        else if (!std::strcmp(argv[i], "--port") && parse_port(argv[i + 1], &p))
            port = p;
        else if (!std::strcmp(argv[i], "--allow-port") && parse_port(argv[i + 1], &p))
            allowed.push_back(p);
        else if (!std::strcmp(argv[i], "--map-port") && parse_mapping(argv[i + 1], &p, &to)) {
            allowed.push_back(p);
            mapped.emplace_back(p, to);
        } else if (!std::strcmp(argv[i], "--log-settings"))
            log_settings = argv[i + 1];
        else
            return usage();
    }
    in_addr a{};
    if (argc % 2 != 1 || !address || !port || ::inet_pton(AF_INET, address, &a) != 1)
        return usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    LibCGlobalInit();
    qvn_global_init();
    if (log_settings)
        VIZ_Debug_Manager::instance()->reload(log_settings);
    qvn_set_allowed_local_ports(allowed);
    qvn_set_local_port_map(mapped);
    auto* node = new QVN_Srv(VIZ_String("qv:peer"), 100, nullptr, nullptr, 60000);
    if (node->new_QVN_tunnel_acceptor_safe(port, 10, ntohl(a.s_addr)) < 0) {
        std::fprintf(stderr, "qvn_node_peer: cannot listen on %s:%u\n", address, (unsigned)port);
        return 2;
    }
    std::printf("ready %s:%u\n", address, (unsigned)port);
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    delete node;
    qvn_global_cleanup();
    LibCGlobalDone();
    return 0;
}
