// One channel through a QVN tunnel on loopback, sender and receiver in two
// processes, beside the references that bound it, in the same run:
//   - a direct send/receive loop over one TCP connection (the ceiling of
//     the loopback itself), also in two processes;
//   - socat with openssl and the tunnel's suite (ADH-AES256-SHA, security
//     level 0, TLS 1.2 at most) and 64 KiB blocks (-b 65536) on both sides,
//     a listener writing to /dev/null what a client reads from `head -c`;
//   - plain TLS with the same suite through our SSL socket, in one process.
// Bulk cases move 64 MiB per iteration in 64 KiB pieces; the receiver
// acknowledges each 64 MiB, so an iteration ends when the bytes have
// arrived. The round-trip cases send 64 bytes and wait for their echo; the
// sequential-echo cases make 100 such exchanges one after another, each on
// a new channel or TCP connection, and report the slowest and the mean.
//
// The receiving process is forked before anything else starts: a QVN node
// whose peer-opened channels (app:AT_CLIENT_GATE) reach an in-memory end
// that discards (or echoes, when the first byte is 'E'), or a TCP listener
// that does the same. Counters: cpu_ms_per_MB (both processes, or both
// socat sides with head), and for the two-process cases the context
// switches per MB of the sender and of the receiver, all of them and the
// voluntary ones ("waits": for the channel mostly its window updates, each
// of which wakes the side that waits). The QVN case also reports them per
// thread (tx_ the sender's, rx_ the receiver's: user = the thread that
// sends, session = the one that consumes, node = the QVN node's thread;
// _vol voluntary, _invol preempted), from /proc/<pid>/task/*/status and,
// for the session threads, which end with their channel, from their own
// getrusage(RUSAGE_THREAD).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qvnet/qvn_srv.h"
#include "qvnet/ssl_socket.h"
#include "viz/lib_c_global.h"

extern char** environ;

namespace {

constexpr size_t kTotal = size_t(64) << 20;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPing = 64;
constexpr uint32_t kQvnAddress = 0x7F005401; // 127.0.84.1
constexpr uint32_t kTcpAddress = 0x7F005402; // 127.0.84.2
constexpr uint32_t kTlsAddress = 0x7F005403; // 127.0.84.3
constexpr uint16_t kQvnPort = 7505;

// CPU seconds, voluntary context switches (waits: a thread that had
// nothing to do, for the channel mostly for a window update) and all.
struct Usage {
    double cpu_s = 0;
    double waits = 0;
    double switches = 0;
    Usage operator-(const Usage& o) const { return Usage{cpu_s - o.cpu_s, waits - o.waits, switches - o.switches}; }
    Usage operator+(const Usage& o) const { return Usage{cpu_s + o.cpu_s, waits + o.waits, switches + o.switches}; }
};

Usage usage_of(const rusage& ru)
{
    return Usage{ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
                 double(ru.ru_nvcsw), double(ru.ru_nvcsw + ru.ru_nivcsw)};
}

Usage self_usage()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return usage_of(ru);
}

// Context switches of the process's threads, summed by thread name.
struct Switches {
    double voluntary = 0;
    double involuntary = 0;
};
using Thread_Switches = std::map<std::string, Switches>;

Thread_Switches thread_switches()
{
    Thread_Switches all;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return all;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::ifstream(task + "/comm") >> name;
        std::ifstream status(task + "/status");
        std::string line;
        Switches& s = all[name];
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                s.voluntary += std::stod(line.substr(24));
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                s.involuntary += std::stod(line.substr(27));
        }
    }
    ::closedir(dir);
    return all;
}

// The role of a thread by its name: the QVN node's, or the process's main
// thread (user).
std::string role_of(const std::string& name)
{
    if (name == "QVN_Srv")
        return "node";
    if (name.rfind("QVN_Handshake", 0) == 0)
        return "handshake";
    return "user";
}

// What a receiver does with a stream: discard it and acknowledge every
// kTotal bytes with 4 bytes, or echo it when its first byte is 'E'.
template <class Read, class Write>
void serve_stream(Read read, Write write)
{
    std::vector<char> buf(kChunk);
    size_t count = 0;
    bool first = true;
    bool echo = false;
    for (;;) {
        const size_t n = read(buf.data(), buf.size());
        if (n == 0)
            return;
        if (first)
            echo = buf[0] == 'E';
        first = false;
        if (echo) {
            write(buf.data(), n);
            continue;
        }
        for (count += n; count >= kTotal; count -= kTotal)
            write("done", 4);
    }
}

// The receiving process: forked, runs body(ready) where body writes one
// byte to ready once it serves, and ends when the parent lets go of it.
class Receiver_Process {
public:
    explicit Receiver_Process(const std::function<void(int ready, int control)>& body)
        : Receiver_Process([&body](int ready, int control, int) { body(ready, control); })
    {
    }
    // body may write a report to its third descriptor, which finish reads.
    explicit Receiver_Process(const std::function<void(int ready, int control, int report)>& body)
    {
        int ready[2], control[2], report[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(control[1]);
            ::close(report[0]);
            body(ready[1], control[0], report[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(control[0]);
        ::close(report[1]);
        control_ = control[1];
        report_ = report[0];
        pollfd p{ready[0], POLLIN, 0};
        char c;
        ok_ = pid_ > 0 && ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Receiver_Process()
    {
        finish();
        if (report_ >= 0)
            ::close(report_);
    }
    bool ok() const { return ok_; }
    // What the body reported, once finish has run.
    const std::string& report() const { return report_text_; }
    // Lets the receiver end and waits for it; its whole usage.
    Usage finish()
    {
        if (control_ >= 0) {
            ::close(control_);
            control_ = -1;
            rusage ru{};
            int status = 0;
            char buf[4096];
            for (ssize_t n; report_ >= 0 && (n = ::read(report_, buf, sizeof buf)) > 0;)
                report_text_.append(buf, size_t(n));
            if (pid_ > 0 && ::wait4(pid_, &status, 0, &ru) == pid_)
                usage_ = usage_of(ru);
        }
        return usage_;
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    int report_ = -1;
    std::string report_text_;
    bool ok_ = false;
    Usage usage_;
};

// Blocks until the parent closes its end of control.
void wait_for_parent(int control)
{
    char c;
    while (::read(control, &c, 1) > 0) {
    }
}

// The receiving node's sessions: each peer-opened channel served by a
// thread of its own until the channel ends.
class Serving_Acceptor : public QVN_session_acceptor {
public:
    ~Serving_Acceptor() override { join(); }
    void join()
    {
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }
    // The context switches of the session threads that have ended.
    Switches sessions()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sessions_;
    }
    void add_session(QVN_Socket_Ptr* socket) override
    {
        threads_.emplace_back([this, socket] {
            try {
                serve_stream([&](char* p, size_t n) { return socket->recv(p, n); },
                             [&](const char* p, size_t n) { socket->send(p, n); });
            } catch (const VIZ_Exception&) {
            }
            socket->destroy();
            rusage ru{};
            ::getrusage(RUSAGE_THREAD, &ru);
            std::lock_guard<std::mutex> g(lock_);
            sessions_.voluntary += double(ru.ru_nvcsw);
            sessions_.involuntary += double(ru.ru_nivcsw);
        });
    }

private:
    std::vector<std::thread> threads_;
    std::mutex lock_;
    Switches sessions_;
};

// "role voluntary involuntary" lines.
void write_switches(int fd, const std::map<std::string, Switches>& by_role)
{
    std::string text;
    for (const auto& [role, s] : by_role)
        text += role + " " + std::to_string(s.voluntary) + " " + std::to_string(s.involuntary) + "\n";
    (void)!::write(fd, text.data(), text.size());
}

void qvn_receiver(int ready, int control, int report)
{
    LibCGlobalInit();
    qvn_global_init();
    {
        Serving_Acceptor acceptor;
        QVN_Srv* node = new QVN_Srv(VIZ_String("qv:999"), 100, &acceptor, nullptr, 60000);
        if (node->new_QVN_tunnel_acceptor_safe(kQvnPort, 10, kQvnAddress) >= 0)
            (void)!::write(ready, "r", 1);
        wait_for_parent(control);
        std::map<std::string, Switches> by_role;
        for (const auto& [name, s] : thread_switches()) {
            Switches& r = by_role[role_of(name)];
            r.voluntary += s.voluntary;
            r.involuntary += s.involuntary;
        }
        // Ends the channels, so the session threads return.
        delete node;
        acceptor.join();
        by_role["session"] = acceptor.sessions();
        write_switches(report, by_role);
    }
    qvn_global_cleanup();
    LibCGlobalDone();
}

// A sending node with one channel to the receiving process's node.
struct Qvn_Sender {
    Qvn_Sender()
    {
        LibCGlobalInit();
        qvn_global_init();
        node = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
        t_ip_endpoint ep(t_ip_address::v4(kQvnAddress), kQvnPort);
        tunnel = node->new_QVN_tunnel_safe(VIZ_String("qv:999"), ep, 10000, nullptr);
        if (tunnel >= 0)
            open(socket);
    }
    // Another channel of the tunnel into s.
    void open(QVN_Socket_Holder& s)
    {
        VIZ_String request;
        request.format("no-buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);
        node->eec_open_qvn_socket(request, s);
    }
    ~Qvn_Sender()
    {
        socket.reset();
        delete node;
        qvn_global_cleanup();
        qvn_set_handle_factory(nullptr);
        LibCGlobalDone();
    }
    QVN_Srv* node = nullptr;
    int tunnel = -1;
    QVN_Socket_Holder socket;
};

// kEchoes exchanges one after another, each on a connection of its own
// (a channel, or a TCP connection): opened, 64 bytes echoed by the
// receiver's thread for it, closed. The slowest and the mean of them, in
// microseconds; exchange returns false when one failed.
constexpr int kEchoes = 100;

void sequential_echoes(benchmark::State& state, const std::function<bool(const char*, char*)>& exchange)
{
    std::vector<char> ping(kPing, 'E'), back(kPing);
    double slowest = 0, total = 0;
    int64_t count = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEchoes; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!exchange(ping.data(), back.data()) || back != ping) {
                state.SkipWithError("an echo failed");
                return;
            }
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            slowest = std::max(slowest, us);
            total += us;
            ++count;
        }
    }
    state.counters["slowest_us"] = slowest;
    state.counters["mean_us"] = count ? total / double(count) : 0;
}

// The per-thread counters: tx_<role>_vol/_invol from the sender's own
// threads (before and after), rx_<role>_... from the receiver's report.
void report_threads(benchmark::State& state, const Thread_Switches& before, const Thread_Switches& after,
                    const std::string& receiver_report, size_t bytes)
{
    const double mb = double(bytes) / (1 << 20);
    std::map<std::string, Switches> tx;
    for (const auto& [name, s] : after) {
        const auto b = before.find(name);
        Switches& r = tx[role_of(name)];
        r.voluntary += s.voluntary - (b == before.end() ? 0 : b->second.voluntary);
        r.involuntary += s.involuntary - (b == before.end() ? 0 : b->second.involuntary);
    }
    for (const auto& [role, s] : tx) {
        state.counters["tx_" + role + "_vol"] = s.voluntary / mb;
        state.counters["tx_" + role + "_invol"] = s.involuntary / mb;
    }
    std::istringstream in(receiver_report);
    std::string role;
    double voluntary, involuntary;
    while (in >> role >> voluntary >> involuntary) {
        state.counters["rx_" + role + "_vol"] = voluntary / mb;
        state.counters["rx_" + role + "_invol"] = involuntary / mb;
    }
}

void report_two_processes(benchmark::State& state, const Usage& sender, const Usage& receiver, size_t bytes)
{
    const double mb = double(bytes) / (1 << 20);
    state.counters["cpu_ms_per_MB"] = 1000 * (sender.cpu_s + receiver.cpu_s) / mb;
    state.counters["sender_switches_per_MB"] = sender.switches / mb;
    state.counters["receiver_switches_per_MB"] = receiver.switches / mb;
    state.counters["sender_waits_per_MB"] = sender.waits / mb;
    state.counters["receiver_waits_per_MB"] = receiver.waits / mb;
}

void BM_QvnChannel_TwoProcesses_Throughput(benchmark::State& state)
{
    Receiver_Process receiver(qvn_receiver);
    if (!receiver.ok()) {
        state.SkipWithError("the receiving node does not start");
        return;
    }
    Usage sent_usage;
    Thread_Switches threads_before, threads_after;
    {
        Qvn_Sender sender;
        if (!sender.socket) {
            state.SkipWithError("no channel");
            return;
        }
        std::vector<char> out(kChunk, 'c');
        char ack[4];
        const Usage before = self_usage();
        threads_before = thread_switches();
        for (auto _ : state) {
            for (size_t sent = 0; sent < kTotal; sent += kChunk)
                sender.socket->send(out.data(), kChunk);
            sender.socket->recv_exact(ack, sizeof ack);
        }
        threads_after = thread_switches();
        sent_usage = self_usage() - before;
    }
    report_two_processes(state, sent_usage, receiver.finish(), state.iterations() * kTotal);
    report_threads(state, threads_before, threads_after, receiver.report(), state.iterations() * kTotal);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// Runs body with a sending node whose channel reaches a receiving process;
// a skip when either is missing.
void with_qvn_sender(benchmark::State& state, const std::function<void(Qvn_Sender&)>& body)
{
    Receiver_Process receiver(qvn_receiver);
    if (!receiver.ok()) {
        state.SkipWithError("the receiving node does not start");
        return;
    }
    Qvn_Sender sender;
    if (!sender.socket) {
        state.SkipWithError("no channel");
        return;
    }
    body(sender);
}

void BM_QvnChannel_TwoProcesses_RoundTrip64(benchmark::State& state)
{
    with_qvn_sender(state, [&](Qvn_Sender& sender) {
        std::vector<char> ping(kPing, 'E'), back(kPing);
        for (auto _ : state) {
            sender.socket->send(ping.data(), ping.size());
            sender.socket->recv_exact(back.data(), back.size());
        }
    });
}

void BM_QvnChannel_TwoProcesses_SequentialEchoes(benchmark::State& state)
{
    with_qvn_sender(state, [&](Qvn_Sender& sender) {
        // A new channel for each echo.
        const auto exchange = [&](const char* ping, char* back) {
            QVN_Socket_Holder s;
            sender.open(s);
            if (!s)
                return false;
            try {
                s->send(ping, kPing);
                s->recv_exact(back, kPing);
            } catch (const VIZ_Exception&) {
                return false;
            }
            return true;
        };
        sequential_echoes(state, exchange);
    });
}

// The direct TCP loop: a listener on 127.0.84.2 that the forked receiver
// serves; the sender's connection to it, or -1.
struct Tcp_Pair {
    Tcp_Pair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kTcpAddress);
        socklen_t len = sizeof a;
        if (::bind(listener, (sockaddr*)&a, sizeof a) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, (sockaddr*)&a, &len) != 0) {
            ::close(listener);
            return;
        }
        receiver = std::make_unique<Receiver_Process>([listener](int ready, int control) {
            (void)!::write(ready, "r", 1);
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0)
                return;
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            serve_stream(
                [&](char* p, size_t n) {
                    const ssize_t r = ::recv(c, p, n, 0);
                    return r > 0 ? size_t(r) : size_t(0);
                },
                [&](const char* p, size_t n) {
                    for (size_t done = 0; done < n;) {
                        const ssize_t w = ::send(c, p + done, n - done, MSG_NOSIGNAL);
                        if (w <= 0)
                            return;
                        done += size_t(w);
                    }
                });
            wait_for_parent(control);
        });
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!receiver->ok() || ::connect(fd, (sockaddr*)&a, sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        ::close(listener);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Tcp_Pair()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send_all(const char* p, size_t n)
    {
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            done += size_t(w);
        }
        return true;
    }
    bool recv_all(char* p, size_t n)
    {
        for (size_t done = 0; done < n;) {
            const ssize_t r = ::recv(fd, p + done, n - done, 0);
            if (r <= 0)
                return false;
            done += size_t(r);
        }
        return true;
    }
    std::unique_ptr<Receiver_Process> receiver;
    int fd = -1;
};

void BM_DirectTcp_TwoProcesses_Throughput(benchmark::State& state)
{
    Usage sent_usage;
    std::unique_ptr<Receiver_Process> receiver;
    {
        Tcp_Pair pair;
        if (pair.fd < 0) {
            state.SkipWithError("no loopback connection");
            return;
        }
        std::vector<char> out(kChunk, 'c');
        char ack[4];
        const Usage before = self_usage();
        for (auto _ : state) {
            for (size_t sent = 0; sent < kTotal; sent += kChunk)
                pair.send_all(out.data(), kChunk);
            pair.recv_all(ack, sizeof ack);
        }
        sent_usage = self_usage() - before;
        receiver = std::move(pair.receiver);
    }
    report_two_processes(state, sent_usage, receiver->finish(), state.iterations() * kTotal);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_DirectTcp_TwoProcesses_RoundTrip64(benchmark::State& state)
{
    Tcp_Pair pair;
    if (pair.fd < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::vector<char> ping(kPing, 'E'), back(kPing);
    for (auto _ : state) {
        pair.send_all(ping.data(), ping.size());
        pair.recv_all(back.data(), back.size());
    }
}

// The TCP reference of the sequential echoes: a forked receiver that
// accepts on 127.0.84.2 and serves each connection by a thread of its own,
// as the receiving node serves each channel.
void BM_DirectTcp_TwoProcesses_SequentialEchoes(benchmark::State& state)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kTcpAddress);
    socklen_t len = sizeof a;
    if (::bind(listener, (sockaddr*)&a, sizeof a) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, (sockaddr*)&a, &len) != 0) {
        ::close(listener);
        state.SkipWithError("no loopback listener");
        return;
    }
    Receiver_Process receiver([listener](int ready, int control) {
        (void)!::write(ready, "r", 1);
        std::vector<std::thread> threads;
        for (;;) {
            pollfd p[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents)
                break;
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            threads.emplace_back([c] {
                const int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                char buf[kPing];
                for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                    (void)!::send(c, buf, size_t(n), MSG_NOSIGNAL);
                ::close(c);
            });
        }
        for (std::thread& t : threads)
            t.join();
    });
    ::close(listener);
    if (!receiver.ok()) {
        state.SkipWithError("the receiver does not start");
        return;
    }
    sequential_echoes(state, [&](const char* ping, char* back) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool ok = ::connect(fd, (sockaddr*)&a, sizeof a) == 0 && ::send(fd, ping, kPing, MSG_NOSIGNAL) == kPing;
        for (size_t done = 0; ok && done < kPing;) {
            const ssize_t r = ::recv(fd, back + done, kPing - done, 0);
            ok = r > 0;
            done += ok ? size_t(r) : 0;
        }
        ::close(fd);
        return ok;
    });
}

void wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 100);
}

void BM_PlainTls_OneProcess_Throughput(benchmark::State& state)
{
    LibCGlobalInit();
    ssl_global_init();
    {
        t_ip_address a = t_ip_address::v4(kTlsAddress);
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
                    else if (r == QVN_WOULD_BLOCK)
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
                else if (r == QVN_WOULD_BLOCK)
                    wait_for(server.handle(), POLLIN | POLLOUT);
                else
                    break;
            }
            sender.join();
            benchmark::DoNotOptimize(in.data());
        }
        const Usage after = self_usage();
        const double mb = double(state.iterations() * kTotal) / (1 << 20);
        state.counters["cpu_ms_per_MB"] = 1000 * (after.cpu_s - before.cpu_s) / mb;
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

// Its usage, with that of the children it waited for; negative CPU when it
// failed.
Usage wait_usage(pid_t pid)
{
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Usage{-1, 0, 0};
    return usage_of(ru);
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

// 64 MiB from a socat client to a socat listener per iteration, both with
// openssl, our suite and 64 KiB blocks.
void BM_SocatOpenssl64k_TwoProcesses_Throughput(benchmark::State& state)
{
    const std::string suite = ",verify=0,cipher=ADH-AES256-SHA:@SECLEVEL=0,openssl-max-proto-version=TLS1.2";
    Usage sender, receiver;
    for (auto _ : state) {
        const uint16_t port = free_port();
        const std::string listen = "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr" + suite;
        const std::string connect = "OPENSSL:127.0.0.1:" + std::to_string(port) + suite;
        const pid_t server = spawn_shell("exec socat -b 65536 -u " + listen + " OPEN:/dev/null");
        if (server < 0) {
            state.SkipWithError("socat does not start");
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!listening(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto start = std::chrono::steady_clock::now();
        const pid_t client =
            spawn_shell("head -c " + std::to_string(kTotal) + " /dev/zero | socat -b 65536 -u - " + connect);
        const Usage sent = client < 0 ? Usage{-1, 0, 0} : wait_usage(client);
        const Usage received = wait_usage(server);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (sent.cpu_s < 0 || received.cpu_s < 0) {
            state.SkipWithError("socat failed (is it installed?)");
            return;
        }
        sender = sender + sent;
        receiver = receiver + received;
    }
    report_two_processes(state, sender, receiver, state.iterations() * kTotal);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

} // namespace

// The forked receivers come first, before any other case has left threads.
BENCHMARK(BM_QvnChannel_TwoProcesses_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SocatOpenssl64k_TwoProcesses_Throughput)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_DirectTcp_TwoProcesses_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QvnChannel_TwoProcesses_RoundTrip64)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectTcp_TwoProcesses_RoundTrip64)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_QvnChannel_TwoProcesses_SequentialEchoes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectTcp_TwoProcesses_SequentialEchoes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainTls_OneProcess_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
