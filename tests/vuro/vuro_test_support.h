// Test doubles for the VURO streams: a byte stream over a file descriptor
// (socketpair or loopback TCP), a recording/scripted in-memory byte stream,
// and a small record type that exercises every coding routine.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vuro/vuro_tcp_stream.h"
#include "vuro/vuro_xdr.h"

// A VURO_TCP_Socket whose read_exact repeats read until the buffer is full.
class Piecewise_Socket : public VURO_TCP_Socket {
public:
    void read_exact(void* buffer, int size) override
    {
        char* p = static_cast<char*>(buffer);
        while (size > 0) {
            const int n = read(p, size);
            p += n;
            size -= n;
        }
    }
};

// VURO_TCP_Socket over a descriptor it owns.
class Fd_Socket : public Piecewise_Socket {
public:
    explicit Fd_Socket(int fd) : fd_(fd) {}
    ~Fd_Socket() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    void release() override { ++releases; }
    int read(void* buffer, int size) override
    {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, size_t(size), 0);
            if (n > 0)
                return int(n);
            if (n < 0 && errno == EINTR)
                continue;
            throw_comm_error("Fd_Socket::read", n == 0 ? 10057 : errno);
        }
    }
    void write(const void* buffer, int size) override
    {
        const char* p = static_cast<const char*>(buffer);
        while (size > 0) {
            const ssize_t n = ::send(fd_, p, size_t(size), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw_comm_error("Fd_Socket::write", errno);
            p += n;
            size -= int(n);
        }
    }
    int fd() const { return fd_; }
    int releases = 0;

private:
    int fd_;
};

// Records every write; serves reads from a script in pieces of at most
// `chunk` bytes, then fails like a closed connection.
class Script_Socket : public Piecewise_Socket {
public:
    void release() override {}
    int read(void* buffer, int size) override
    {
        if (pos >= input.size())
            throw_comm_error("Script_Socket::read", 10057);
        size_t n = std::min<size_t>({size_t(size), chunk, input.size() - pos});
        std::memcpy(buffer, input.data() + pos, n);
        pos += n;
        return int(n);
    }
    void write(const void* buffer, int size) override
    {
        if (fail_writes_after >= 0 && int(writes.size()) >= fail_writes_after)
            throw_comm_error("Script_Socket::write", 10054);
        const auto* b = static_cast<const unsigned char*>(buffer);
        writes.emplace_back(b, b + size);
    }
    // Appends one fragment with its mark.
    void add_fragment(const std::vector<unsigned char>& payload, bool last)
    {
        const uint32_t mark = uint32_t(payload.size()) | (last ? RM_LAST_FRAGMENT : 0);
        for (int s = 24; s >= 0; s -= 8)
            input.push_back(static_cast<unsigned char>(mark >> s));
        input.insert(input.end(), payload.begin(), payload.end());
    }
    std::vector<unsigned char> input;
    size_t pos = 0;
    size_t chunk = 4096;
    int fail_writes_after = -1;
    std::vector<std::vector<unsigned char>> writes;
};

inline std::vector<unsigned char> words(std::initializer_list<uint32_t> ws)
{
    std::vector<unsigned char> out;
    for (uint32_t w : ws)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<unsigned char>(w >> s));
    return out;
}

// A record with every member form (not packed here: the packed case has a
// test of its own).
struct t_test_item {
    uint32_t id;
    char* name; // string<64>
};
struct t_test_choice {
    int32_t disc; // 1: number, 2: text<32>, 3: nothing
    union {
        int32_t number;
        char* text;
    };
};
struct t_test_rec {
    int32_t i;
    uint32_t u;
    int8_t c;
    uint8_t uc;
    int16_t s;
    uint16_t us;
    bool b;
    int64_t h;
    uint64_t uh;
    int32_t e;
    char* str;         // string<>
    char fixed[32];    // fixed buffer: at most 31 characters travel
    uint8_t mac[6];    // fixed opaque
    uint32_t data_len; // bytes<100000>
    void* data;
    uint32_t small_len; // array of u8 <>, 4 bytes per element
    uint8_t* small;
    uint32_t items_len; // array<16> of t_test_item
    t_test_item* items;
    t_test_item vec[3]; // fixed-count array
    t_test_choice choice;
};

inline void XDR_t_test_item(XDR_Stream* xdrs, t_test_item* p)
{
    XDR_u_int(xdrs, &p->id);
    XDR_string(xdrs, &p->name, 64);
}

inline void XDR_t_test_choice(XDR_Stream* xdrs, t_test_choice* p)
{
    XDR_int(xdrs, &p->disc);
    int32_t disc;
    std::memcpy(&disc, &p->disc, 4);
    switch (disc) {
    case 1: XDR_int(xdrs, &p->number); break;
    case 2: XDR_string(xdrs, &p->text, 32); break;
    case 3: break;
    default: throw_invalid_union("t_test_choice", disc);
    }
}

inline void XDR_t_test_rec(XDR_Stream* xdrs, t_test_rec* p)
{
    XDR_int(xdrs, &p->i);
    XDR_u_int(xdrs, &p->u);
    XDR_char(xdrs, &p->c);
    XDR_u_char(xdrs, &p->uc);
    XDR_short(xdrs, &p->s);
    XDR_u_short(xdrs, &p->us);
    XDR_bool(xdrs, &p->b);
    XDR_hyper(xdrs, &p->h);
    XDR_u_hyper(xdrs, &p->uh);
    XDR_enum(xdrs, &p->e);
    XDR_string(xdrs, &p->str, VURO_NO_MAXIMUM);
    XDR_fixedstring(xdrs, p->fixed, sizeof p->fixed);
    XDR_opaque(xdrs, p->mac, sizeof p->mac);
    XDR_bytes(xdrs, &p->data, &p->data_len, 100000);
    XDR_array(xdrs, reinterpret_cast<void**>(&p->small), &p->small_len, VURO_NO_MAXIMUM, 1,
              vuro_proc<XDR_u_char>);
    XDR_array(xdrs, reinterpret_cast<void**>(&p->items), &p->items_len, 16, sizeof(t_test_item),
              vuro_proc<XDR_t_test_item>);
    XDR_vector(xdrs, p->vec, 3, sizeof(t_test_item), vuro_proc<XDR_t_test_item>);
    XDR_t_test_choice(xdrs, &p->choice);
}
