// Throughput of one channel through a QVN tunnel on loopback, beside a plain
// TLS connection with the same cipher (ADH-AES256-SHA, our SSL socket's
// context) in the same run. The channel: an in-memory end on one node sends
// 64 MiB in 64 KiB pieces; the peer node's TCP end passes it to a local
// sink. The baseline: one SSL socket writes the same bytes to another.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/ssl_socket.h"
#include "viz/lib_c_global.h"

namespace {

constexpr size_t kTotal = size_t(64) << 20;
constexpr size_t kChunk = 64 * 1024;

// Counts what arrives on 127.0.0.1:port.
struct Sink {
    Sink()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, (sockaddr*)&a, sizeof a);
        ::listen(listener, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            pollfd p{listener, POLLIN, 0};
            while (!stop && ::poll(&p, 1, 50) <= 0) {
            }
            if (stop)
                return;
            const int c = ::accept(listener, nullptr, nullptr);
            std::vector<char> buf(kChunk);
            pollfd q{c, POLLIN, 0};
            while (!stop) {
                if (::poll(&q, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                received += (size_t)n;
            }
            ::close(c);
        });
    }
    ~Sink()
    {
        stop = true;
        thread.join();
        ::close(listener);
    }
    int listener;
    uint16_t port = 0;
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

void BM_QvnChannel_Throughput(benchmark::State& state)
{
    LibCGlobalInit();
    qvn_global_init();
    {
        Sink sink;
        qvn_set_allowed_local_ports({sink.port});
        QVN_Srv* server = new QVN_Srv(VIZ_String("qv:999"), 100, nullptr, nullptr, 60000);
        server->new_QVN_tunnel_acceptor_safe(7505, 10, 0x7F005401);
        QVN_Srv* client = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
        t_ip_endpoint ep(t_ip_address::v4(0x7F005401), 7505);
        const int tunnel = client->new_QVN_tunnel_safe(VIZ_String("qv:999"), ep, 10000, nullptr);
        VIZ_String request;
        request.format("no-buffer;tunnel:%d;port:%u", tunnel, (unsigned)sink.port);
        {
            QVN_Socket_Holder socket;
            if (tunnel < 0 || client->eec_open_qvn_socket(request, socket) < 0) {
                state.SkipWithError("no channel");
            } else {
                std::vector<char> out(kChunk, 'c');
                size_t expected = 0;
                for (auto _ : state) {
                    for (size_t sent = 0; sent < kTotal; sent += kChunk)
                        socket->send(out.data(), kChunk);
                    expected += kTotal;
                    while (sink.received.load() < expected)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
            }
        }
        delete client;
        delete server;
    }
    qvn_global_cleanup();
    qvn_set_handle_factory(nullptr);
    qvn_set_allowed_local_ports({});
    LibCGlobalDone();
}

void wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 100);
}

void BM_PlainTls_Throughput(benchmark::State& state)
{
    LibCGlobalInit();
    ssl_global_init();
    {
        t_ip_address a = t_ip_address::v4(0x7F005402);
        TCP_Socket listener(0, &a);
        listener.listen();
        TCP_Socket c;
        c.open(listener.local_endpoint(), 5000);
        std::unique_ptr<TCP_Socket> s(listener.accept(5000));
        SSL_Socket client(c.release(), false);
        SSL_Socket server(s->release(), true);
        std::vector<char> out(kChunk, 't'), in(kChunk);
        for (auto _ : state) {
            std::thread sender([&] {
                for (size_t sent = 0; sent < kTotal;) {
                    const int r = client.write(out.data(), (uint32_t)std::min(kChunk, kTotal - sent));
                    if (r > 0)
                        sent += (size_t)r;
                    else if (r == -11)
                        wait_for(client.handle(), POLLIN | POLLOUT);
                    else
                        return;
                }
            });
            size_t got = 0;
            while (got < kTotal) {
                const int r = server.read(in.data(), (uint32_t)kChunk);
                if (r > 0)
                    got += (size_t)r;
                else if (r == -11)
                    wait_for(server.handle(), POLLIN | POLLOUT);
                else
                    break;
            }
            sender.join();
            benchmark::DoNotOptimize(in.data());
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    }
    ssl_global_cleanup();
    LibCGlobalDone();
}

} // namespace

BENCHMARK(BM_QvnChannel_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainTls_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
