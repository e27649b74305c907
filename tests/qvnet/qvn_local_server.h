// Local TCP servers that a QVN node's allowed local port leads to in the
// tests, on 127.0.0.1 with a port of the kernel's choice.
//
// qvn_listen_loopback: a listening socket with the given backlog, its port
// in *port; -1 when it could not listen.
//
// Qvn_Echo_Server: echoes every connection back (every byte, however the
// sends split) until its peer closes; or, given an answer, writes the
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

private:
    void run()
    {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        std::vector<char> buf(65536);
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (size_t i = fds.size(); i-- > 0;) {
                if (!fds[i].revents)
                    continue;
                if (i == 0) {
                    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        continue;
                    if (!answer_.empty()) {
                        (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                        ::close(c);
                    } else {
                        ++accepted;
                        fds.push_back({c, POLLIN, 0});
                    }
                    continue;
                }
                const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
                bool ok = n > 0;
                for (ssize_t done = 0; ok && done < n;) {
                    const ssize_t w = ::send(fds[i].fd, buf.data() + done, (size_t)(n - done), MSG_NOSIGNAL);
                    ok = w > 0;
                    done += w;
                }
                if (!ok) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + (long)i);
                }
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
            ::close(fds[i].fd);
    }

    std::string answer_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
