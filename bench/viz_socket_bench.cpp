// Loopback throughput of TCP_Socket against a plain non-blocking socket loop
// in the same program: 1 GiB per iteration, received in 64 KiB pieces, sent
// in 64 KiB pieces from a second thread. The two should be within 10 %.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "viz/viz_tcp_socket.h"

namespace {

// Must stay a multiple of kChunk (here 16384 chunks). The sender works in whole chunks, so any
// excess would stay in the connection and be counted by the next iteration.
constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kChunk = 64 * 1024;

// One thread can set up both ends, because the kernel completes the connection to a listening
// socket before accept is called; listen therefore has to come before open. The address is
// declared ahead of the listener, which is constructed with a pointer to it.
struct Wrapped_Pair {
    Wrapped_Pair() : address(t_ip_address::v4(0x7F002B01)), listener(0, &address)
    {
        listener.listen();
        client = std::make_unique<TCP_Socket>();
        client->open(listener.local_endpoint(), 5000);
        server.reset(listener.accept(5000));
    }
    t_ip_address address;
    TCP_Socket listener;
    std::unique_ptr<TCP_Socket> client;
    std::unique_ptr<TCP_Socket> server;
};

void BM_TcpSocket_Throughput(benchmark::State& state)
{
    Wrapped_Pair p;
    std::vector<char> out(kChunk, 'w'), in(kChunk);
    for (auto _ : state) {
        // Sending needs its own thread: with a single one, the socket buffers would fill and
        // nobody would drain them. The thread is started and joined inside the timed loop, so its
        // cost is part of the figure.
        std::thread sender([&] {
            for (size_t sent = 0; sent < kTotal; sent += kChunk)
                p.client->send(out.data(), kChunk, 10000);
        });
        size_t got = 0;
        while (got < kTotal)
            got += p.server->recv(in.data(), kChunk, 10000);
        sender.join();
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// The baseline: the same transfer with plain calls, waiting in poll only
// when a call would block.
void raw_send_all(int fd, const char* p, size_t n)
{
    // A send may take only part of the data: if 40000 of 65536 bytes go out, p moves on and 25536
    // remain. EINTR matches neither branch below and simply retries.
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE that would end
        // the program.
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            n -= size_t(r);
        } else if (errno == EAGAIN) {
            pollfd pf = {fd, POLLOUT, 0};
            ::poll(&pf, 1, 10000);
        } else if (errno != EINTR) {
            return;
        }
    }
}

// Returns as soon as some bytes arrive, possibly fewer than n, so the caller adds up the counts.
// Zero stands for both a closed connection and an error.
size_t raw_recv(int fd, char* p, size_t n)
{
    for (;;) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r > 0)
            return size_t(r);
        if (r == 0)
            return 0;
        if (errno == EAGAIN) {
            pollfd pf = {fd, POLLIN, 0};
            ::poll(&pf, 1, 10000);
        } else if (errno != EINTR) {
            return 0;
        }
    }
}

void BM_RawSocket_Throughput(benchmark::State& state)
{
    // Same connection set-up, then the descriptors are driven directly.
    Wrapped_Pair p;
    // The descriptors are borrowed from p, which has to stay alive until the sender is joined.
    const int c = p.client->handle(), s = p.server->handle();
    std::vector<char> out(kChunk, 'w'), in(kChunk);
    for (auto _ : state) {
        std::thread sender([&] {
            for (size_t sent = 0; sent < kTotal; sent += kChunk)
                raw_send_all(c, out.data(), kChunk);
        });
        size_t got = 0;
        while (got < kTotal) {
            const size_t n = raw_recv(s, in.data(), kChunk);
            if (n == 0)
                break;
            got += n;
        }
        sender.join();
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

} // namespace

// The two variants alternate and each runs twice, so drift of the machine shows as a difference
// between equal runs. Wall time is used because half of the work happens on the sender thread, and
// waiting in poll uses no CPU time. Four iterations move 4 GiB.
BENCHMARK(BM_RawSocket_Throughput)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_TcpSocket_Throughput)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_RawSocket_Throughput)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_TcpSocket_Throughput)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
