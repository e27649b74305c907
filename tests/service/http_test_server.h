// A raw loopback HTTP server for the client tests: accepts one connection,
// reads the request up to its empty line, then plays a script of sends
// (with pauses) and ends by closing, resetting or holding the connection
// until the client goes away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

struct Http_Step {
    std::string bytes;
    int pause_ms = 0; // before the send
};

enum class Http_End { close,
                      reset,
                      hang };

class Http_Test_Server {
public:
    // address in host order; port 0 picks a free port.
    Http_Test_Server(uint32_t address, uint16_t port = 0) : address_(address)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0;
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Http_Test_Server()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const
    {
        in_addr a{htonl(address_)};
        return "http://" + std::string(::inet_ntoa(a)) + ":" + std::to_string(port_) + path;
    }

    void serve(std::vector<Http_Step> steps, Http_End end = Http_End::close)
    {
        thread_ = std::thread([this, steps = std::move(steps), end] { run(steps, end); });
    }
    // Waits for the script to end; the request text the server read.
    std::string request()
    {
        if (thread_.joinable())
            thread_.join();
        return request_;
    }
    bool accepted() const { return accepted_; }

private:
    void run(const std::vector<Http_Step>& steps, Http_End end)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        accepted_ = true;
        char b[4096];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0)
                break;
            request_.append(b, size_t(n));
        }
        // The script ends early when the client has gone or the server is
        // being destroyed.
        bool sending = true;
        for (const Http_Step& s : steps) {
            if (!sending || stop_)
                break;
            if (s.pause_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
            size_t at = 0;
            while (at < s.bytes.size()) {
                const ssize_t n = ::send(c, s.bytes.data() + at, s.bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    sending = false;
                    break;
                }
                at += size_t(n);
            }
        }
        if (end == Http_End::reset) {
            linger l{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (end == Http_End::hang) {
            // Holds the connection until the client closes it (or 20 s).
            for (int i = 0; i < 200 && !stop_; ++i) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 100) > 0 && ::recv(c, b, sizeof b, 0) <= 0)
                    break;
            }
        }
        ::close(c);
    }

    uint32_t address_;
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string request_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> stop_{false};
};
