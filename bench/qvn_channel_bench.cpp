// Throughput of one channel through a QVN tunnel on loopback, beside the
// peers that bound it, in the same run: a plain TLS connection with the same
// cipher (ADH-AES256-SHA, our SSL socket's context), socat with openssl and
// the same suite (security level 0, TLS 1.2 at most), and socat over raw
// TCP. The channel: an in-memory end on one node sends 64 MiB in 64 KiB
// pieces; the peer node's TCP end passes it to a local sink. socat: a
// listener writes to /dev/null what a client reads from `head -c 64M
// /dev/zero`. Counters: CPU per MB (the process's, or both socat sides with
// head) and context switches per MB (the process's).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/ssl_socket.h"
#include "viz/lib_c_global.h"

extern char** environ;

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

struct Usage {
    double cpu_s;
    double switches;
};

Usage self_usage()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return Usage{ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
                 double(ru.ru_nvcsw + ru.ru_nivcsw)};
}

void report_usage(benchmark::State& state, const Usage& before, const Usage& after, size_t bytes)
{
    const double mb = double(bytes) / (1 << 20);
    state.counters["cpu_ms_per_MB"] = 1000 * (after.cpu_s - before.cpu_s) / mb;
    state.counters["switches_per_MB"] = (after.switches - before.switches) / mb;
}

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
                const Usage before = self_usage();
                for (auto _ : state) {
                    for (size_t sent = 0; sent < kTotal; sent += kChunk)
                        socket->send(out.data(), kChunk);
                    expected += kTotal;
                    while (sink.received.load() < expected)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                report_usage(state, before, self_usage(), state.iterations() * kTotal);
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
        const Usage before = self_usage();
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
        report_usage(state, before, self_usage(), state.iterations() * kTotal);
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    }
    ssl_global_cleanup();
    LibCGlobalDone();
}

// A command through sh, its output discarded; the process id or -1.
pid_t spawn_shell(const std::string& command)
{
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Its CPU seconds, with those of the children it waited for; negative when
// it failed.
double wait_cpu(pid_t pid)
{
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// A TCP port on 127.0.0.1 in the LISTEN state (from /proc/net/tcp).
bool listening(uint16_t port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line))
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    return false;
}

uint16_t free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, (sockaddr*)&a, sizeof a);
    ::getsockname(s, (sockaddr*)&a, &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// 64 MiB from a socat client to a socat listener per iteration; tls: with
// openssl and our suite, else raw TCP.
void RunSocat(benchmark::State& state, bool tls)
{
    const std::string suite = ",verify=0,cipher=ADH-AES256-SHA:@SECLEVEL=0,openssl-max-proto-version=TLS1.2";
    double cpu = 0;
    for (auto _ : state) {
        const uint16_t port = free_port();
        const std::string listen = tls ? "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr" + suite
                                       : "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
        const std::string connect =
            tls ? "OPENSSL:127.0.0.1:" + std::to_string(port) + suite : "TCP:127.0.0.1:" + std::to_string(port);
        const pid_t server = spawn_shell("exec socat -u " + listen + " OPEN:/dev/null");
        if (server < 0) {
            state.SkipWithError("socat does not start");
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!listening(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto start = std::chrono::steady_clock::now();
        const pid_t client = spawn_shell("head -c " + std::to_string(kTotal) + " /dev/zero | socat -u - " + connect);
        const double client_cpu = client < 0 ? -1 : wait_cpu(client);
        const double server_cpu = wait_cpu(server);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (client_cpu < 0 || server_cpu < 0) {
            state.SkipWithError("socat failed (is it installed?)");
            return;
        }
        cpu += client_cpu + server_cpu;
    }
    state.counters["cpu_ms_per_MB"] = 1000 * cpu / (double(state.iterations()) * kTotal / (1 << 20));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_SocatOpenssl_Throughput(benchmark::State& state) { RunSocat(state, true); }
void BM_SocatRawTcp_Throughput(benchmark::State& state) { RunSocat(state, false); }

} // namespace

BENCHMARK(BM_QvnChannel_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainTls_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SocatOpenssl_Throughput)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_SocatRawTcp_Throughput)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
