// Local TCP servers that a QVN node's allowed local port leads to in the
// tests, on 127.0.0.1 with a port of the kernel's choice.
//
// qvn_listen_loopback: a listening socket with the given backlog, its port
// in *port; -1 when it could not listen.
//
// Qvn_Echo_Server: echoes every connection back (every byte, however the
// sends split) until its peer closes, each connection on its own (one that
// is not read stalls no other), except the connections it was told to keep
// deaf; or, given an answer, writes the
// answer to each connection and hangs up. port is 0 when it could not
// listen. One thread serves until the object is destroyed; accepted counts
// the connections it kept.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

inline int qvn_listen_loopback(uint16_t* port, int backlog)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, (sockaddr*)&a, sizeof a) != 0 || ::listen(s, backlog) != 0 ||
        ::getsockname(s, (sockaddr*)&a, &len) != 0) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

class Qvn_Echo_Server {
public:
    explicit Qvn_Echo_Server(std::string answer = std::string(), int backlog = 32) : answer_(std::move(answer))
    {
        listener_ = qvn_listen_loopback(&port, backlog);
        thread_ = std::thread([this] { run(); });
    }
    ~Qvn_Echo_Server()
    {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    Qvn_Echo_Server(const Qvn_Echo_Server&) = delete;
    Qvn_Echo_Server& operator=(const Qvn_Echo_Server&) = delete;

    uint16_t port = 0;
    std::atomic<int> accepted{0};
    // The next this many connections are kept but never read (a server
    // that stopped reading its client).
    std::atomic<int> deaf{0};

private:
    void run()
    {
        // Each connection echoes on its own: what it could not write yet
        // waits in pending, and the connection is not read meanwhile, so
        // one peer that reads nothing stalls only its own connection.
        struct Connection {
            int fd;
            std::string pending;
            bool deaf;
        };
        std::vector<Connection> connections;
        std::vector<pollfd> fds;
        std::vector<char> buf(65536);
        while (!stop_) {
            fds.assign(1, {listener_, POLLIN, 0});
            for (const Connection& c : connections)
                fds.push_back({c.deaf ? -1 : c.fd, (short)(c.pending.empty() ? POLLIN : POLLOUT), 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (size_t i = fds.size(); i-- > 1;) {
                if (!fds[i].revents)
                    continue;
                Connection& c = connections[i - 1];
                bool ok = true;
                if (c.pending.empty()) {
                    const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
                    ok = n > 0 || (n < 0 && errno == EAGAIN);
                    if (n > 0)
                        c.pending.assign(buf.data(), (size_t)n);
                }
                if (ok && !c.pending.empty()) {
                    const ssize_t w = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
                    ok = w > 0 || (w < 0 && errno == EAGAIN);
                    if (w > 0)
                        c.pending.erase(0, (size_t)w);
                }
                if (!ok) {
                    ::close(c.fd);
                    connections.erase(connections.begin() + (long)(i - 1));
                }
            }
            if (fds[0].revents) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0)
                    continue;
                if (!answer_.empty()) {
                    (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                    ::close(c);
                } else {
                    ++accepted;
                    const bool is_deaf = deaf.load() > 0;
                    if (is_deaf)
                        --deaf;
                    connections.push_back({c, std::string(), is_deaf});
                }
            }
        }
        for (const Connection& c : connections)
            ::close(c.fd);
    }

    std::string answer_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
