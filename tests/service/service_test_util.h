// Shared pieces of the service tests: the runtime for the whole program,
// loopback clients (through the generated stubs and raw words), and a
// test module whose servants count themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipv4.h"
#include "viz/lib_c_global.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/vuro_module_def.h"
#include "vuro/vuro_client.h"

// The runtime runs through every test, as in Sorvald.
class Service_Runtime_Env : public ::testing::Environment {
public:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }
};

// Registers Service_Runtime_Env once for the whole program, however many of
// its files ask for it: the runtime may start only once.
inline ::testing::Environment* service_runtime_env()
{
    static ::testing::Environment* const env =
        ::testing::AddGlobalTestEnvironment(new Service_Runtime_Env);
    return env;
}

// VURO_TCP_Socket over a connected TCP_Socket that it owns.
class Client_Socket final : public VURO_TCP_Socket {
public:
    explicit Client_Socket(TCP_Socket* s) : s_(s) {}
    void release() override {}
    int read(void* buffer, int size) override
    {
        try {
            return int(s_->recv(buffer, size_t(size), 5000));
        } catch (const Socket_Error& e) {
            throw_comm_error("Client_Socket::read", e.error_code());
        }
    }
    void read_exact(void* buffer, int size) override
    {
        try {
            s_->recv_exact(buffer, size_t(size), 5000);
        } catch (const Socket_Error& e) {
            throw_comm_error("Client_Socket::read_exact", e.error_code());
        }
    }
    void write(const void* buffer, int size) override
    {
        try {
            s_->send(buffer, size_t(size), 5000);
        } catch (const Socket_Error& e) {
            throw_comm_error("Client_Socket::write", e.error_code());
        }
    }

private:
    std::unique_ptr<TCP_Socket> s_;
};

// A connected VURO client connection (for the generated client stubs).
class Vuro_Client {
public:
    // source: the local address to connect from (0: the system's choice).
    Vuro_Client(uint32_t address, uint16_t port, uint32_t source = 0)
    {
        const t_ip_address from = t_ip_address::v4(source);
        auto* s = source ? new TCP_Socket(0, &from) : new TCP_Socket();
        try {
            s->open(address, port, 5000);
        } catch (...) {
            delete s;
            throw;
        }
        socket_ = std::make_unique<Client_Socket>(s);
        connection_ = std::make_unique<VURO_TCP_Client_Connection>(socket_.get());
    }
    ~Vuro_Client()
    {
        connection_.reset();
        socket_.reset();
    }
    VURO_TCP_Client_Connection* connection() { return connection_.get(); }

private:
    std::unique_ptr<Client_Socket> socket_;
    std::unique_ptr<VURO_TCP_Client_Connection> connection_;
};

// A plain blocking socket that writes and reads whole records as words.
class Raw_Client {
public:
    struct defer_connect_t {};
    static constexpr defer_connect_t defer_connect{};

    Raw_Client(uint32_t address, uint16_t port) : Raw_Client(address, port, defer_connect) { connect(); }
    // The socket only: connect() follows.
    Raw_Client(uint32_t address, uint16_t port, defer_connect_t)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(port);
        peer_.sin_addr.s_addr = htonl(address);
    }
    void connect()
    {
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    ~Raw_Client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // One record of one fragment made of the words and then the bytes.
    void send_record(const std::vector<uint32_t>& words, const std::vector<unsigned char>& tail = {})
    {
        std::vector<unsigned char> b;
        const uint32_t mark = 0x80000000u | uint32_t(words.size() * 4 + tail.size());
        put(b, mark);
        for (uint32_t w : words)
            put(b, w);
        b.insert(b.end(), tail.begin(), tail.end());
        send_bytes(b);
    }
    void send_bytes(const std::vector<unsigned char>& b)
    {
        ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }
    // The payload of the next record as words; nullopt on EOF or time-out.
    std::optional<std::vector<uint32_t>> recv_record(int timeout_ms = 20000)
    {
        std::vector<unsigned char> payload;
        for (;;) {
            unsigned char m[4];
            if (!recv_exact(m, 4, timeout_ms))
                return std::nullopt;
            const uint32_t mark = get(m);
            std::vector<unsigned char> frag(mark & 0x7FFFFFFFu);
            if (!frag.empty() && !recv_exact(frag.data(), frag.size(), timeout_ms))
                return std::nullopt;
            payload.insert(payload.end(), frag.begin(), frag.end());
            if (mark & 0x80000000u)
                break;
        }
        std::vector<uint32_t> words;
        for (size_t i = 0; i + 4 <= payload.size(); i += 4)
            words.push_back(get(&payload[i]));
        return words;
    }
    // True when the server closed the connection within the time-out.
    bool sees_eof(int timeout_ms = 20000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }
    int fd() const { return fd_; }

    static void put(std::vector<unsigned char>& b, uint32_t w)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(w >> s));
    }
    static uint32_t get(const unsigned char* p)
    {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    // An XDR string: length word, bytes, zero padding.
    static std::vector<unsigned char> xdr_string(const std::string& s)
    {
        std::vector<unsigned char> b;
        put(b, uint32_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        while (b.size() % 4)
            b.push_back(0);
        return b;
    }

private:
    bool recv_exact(unsigned char* p, size_t n, int timeout_ms)
    {
        while (n) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, timeout_ms) <= 0)
                return false;
            const ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    int fd_ = -1;
    sockaddr_in peer_{};
};
