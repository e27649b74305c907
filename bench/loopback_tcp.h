// The raw loopback TCP ceiling for the throughput benchmarks: one message of
// state.range(0) bytes per iteration from the benchmark's thread to a
// reading thread over one connection on the given loopback address; and
// the wall time of one such copy of a given size, for a benchmark that
// sets its own figure beside it in the same run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

inline void RunLoopbackTcp(benchmark::State& state, uint32_t address)
{
    const size_t size = size_t(state.range(0));
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        state.SkipWithError("loopback listener");
        ::close(listener);
        return;
    }
    int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("loopback connect");
        ::close(listener);
        ::close(sender);
        return;
    }
    int receiver = ::accept(listener, nullptr, nullptr);
    std::vector<char> out(size, 'x');
    const size_t total = size * size_t(state.max_iterations);
    std::thread reader([&] {
        std::vector<char> in(1 << 16);
        size_t got = 0;
        while (got < total) {
            const ssize_t r = ::read(receiver, in.data(), in.size());
            if (r <= 0)
                break;
            got += size_t(r);
        }
    });
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t w = ::write(sender, out.data() + sent, size - sent);
            if (w <= 0)
                break;
            sent += size_t(w);
        }
    }
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations() * size));
    ::close(sender);
    ::close(receiver);
    ::close(listener);
}

// Seconds to send `bytes` from this thread to a reading thread over a new
// connection on the given loopback address, until the reader has them all
// (the connection's set-up not included); negative when it failed.
inline double LoopbackCopySeconds(uint32_t address, size_t bytes)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    int sender = -1, receiver = -1;
    double seconds = -1;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        (sender = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
        ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (receiver = ::accept(listener, nullptr, nullptr)) >= 0) {
        std::vector<char> out(1 << 20, 'x');
        size_t got = 0;
        const auto start = std::chrono::steady_clock::now();
        std::thread reader([&] {
            std::vector<char> in(1 << 16);
            while (got < bytes) {
                const ssize_t r = ::read(receiver, in.data(), in.size());
                if (r <= 0)
                    break;
                got += size_t(r);
            }
        });
        for (size_t sent = 0; sent < bytes;) {
            const ssize_t w = ::write(sender, out.data(), std::min(out.size(), bytes - sent));
            if (w <= 0)
                break;
            sent += size_t(w);
        }
        ::shutdown(sender, SHUT_WR);
        reader.join();
        if (got == bytes)
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    for (int fd : {sender, receiver, listener})
        if (fd >= 0)
            ::close(fd);
    return seconds;
}
