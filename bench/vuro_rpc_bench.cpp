// Round trip of a small VURO call over loopback TCP (one u32 argument and
// result) against a raw TCP ping-pong of the same bytes: a 24-byte request
// record and a 20-byte reply record.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "vuro/vuro_client.h"
#include "vuro_echo_server.h"
#include "vuro_test_support.h"

namespace {

// A connected loopback pair: {client fd, server fd}.
std::pair<int, int> loopback_pair()
{
    // The port in sa stays zero, so the kernel picks a free one at bind, and getsockname reads it
    // back for connect. The connect returns before accept runs, since the listen queue holds the
    // finished connection; that lets one thread do both. Closing the listener leaves the accepted
    // socket open.
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(ls, 1);
    socklen_t len = sizeof sa;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int s = accept(ls, nullptr, nullptr);
    close(ls);
    return {c, s};
}

void vuro_call(benchmark::State& state)
{
    auto [cfd, sfd] = loopback_pair();
    std::thread server(serve_plus_one, sfd);
    {
        Fd_Socket sock(cfd);
        VURO_TCP_Client_Connection conn(&sock);
        uint32_t arg = 1, result = 0;
        for (auto _ : state) {
            conn.call(vuro_method_id(153, 1, 1), 0x1DFEC9AE, &result, vuro_proc<XDR_u_int>, &arg,
                      vuro_proc<XDR_u_int>, false);
            benchmark::DoNotOptimize(result);
        }
        // Gives the server end of stream, so it must come before the join, which waits for that
        // thread.
        shutdown(cfd, SHUT_RDWR);
    }
    server.join();
}

void raw_ping_pong(benchmark::State& state)
{
    auto [cfd, sfd] = loopback_pair();
    // The descriptor is copied by an init-capture because sfd is a structured binding, which a
    // C++17 lambda cannot capture by name.
    std::thread server([fd = sfd] {
        // The first four bytes are a record header with the top bit set and the length of what
        // follows: 4 + 16 = 20 here, and 4 + 20 = 24 for the request below.
        unsigned char req[24], rep[20] = {0x80, 0, 0, 16};
        for (;;) {
            size_t got = 0;
            // TCP keeps no message boundaries, so a request may arrive in pieces; the reply goes
            // out only after all 24 bytes are in.
            while (got < sizeof req) {
                const ssize_t n = recv(fd, req + got, sizeof req - got, 0);
                if (n <= 0) {
                    close(fd);
                    return;
                }
                got += size_t(n);
            }
            std::memcpy(rep + 4, req + 4, 4);
            send(fd, rep, sizeof rep, MSG_NOSIGNAL);
        }
    });
    unsigned char req[24] = {0x80, 0, 0, 20}, rep[20];
    for (auto _ : state) {
        send(cfd, req, sizeof req, MSG_NOSIGNAL);
        size_t got = 0;
        while (got < sizeof rep)
            got += size_t(recv(cfd, rep + got, sizeof rep - got, 0));
        benchmark::DoNotOptimize(rep);
    }
    // The server's recv now returns 0, and its thread closes its own descriptor and ends; only
    // then can the join return.
    shutdown(cfd, SHUT_RDWR);
    server.join();
    close(cfd);
}

// Wall time, because much of a round trip is spent in the server thread and in waiting.
BENCHMARK(raw_ping_pong)->UseRealTime();
BENCHMARK(vuro_call)->UseRealTime();

} // namespace
