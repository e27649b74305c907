#pragma once
// IPv4/IPv6 address and endpoint records shared by the socket wrapper, the
// RPC layer and every IPC message that carries an address.
//
// Both are byte-packed records (20 and 22 bytes) because the generated IPC
// code lays its records out without padding and embeds these in them. An
// IPv4 address is held as a number in host byte order whose most significant
// byte is the first byte of the dotted form (127.0.0.1 is 0x7F000001); the
// conversion to network order happens only at the socket call.
//
// Plain values: no locks, no ownership, safe to copy between threads.
// Never bind a reference or pointer to a member of a packed record; read
// and write the members by value (ip4(), set_v4()).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct sockaddr_in;

#pragma pack(push, 1)

struct t_ip_address {
    int32_t version; // 0 unset, 4 IPv4, 6 IPv6
    union {
        uint32_t ip4;    // host byte order
        uint8_t ip6[16]; // network byte order, as on the wire
    };

    t_ip_address() : version(0) { std::memset(ip6, 0, sizeof(ip6)); }
    t_ip_address(const t_ip_address& other) : t_ip_address() { assign(other); }
    t_ip_address& operator=(const t_ip_address& other)
    {
        assign(other);
        return *this;
    }

    // Version 4 copies the 32-bit address, version 6 the 16 bytes; any other
    // version gives an unset address.
    void assign(const t_ip_address& other);
    void set_v4(uint32_t address)
    {
        version = 4;
        std::memset(ip6, 0, sizeof(ip6));
        ip4 = address;
    }
    static t_ip_address v4(uint32_t address)
    {
        t_ip_address a;
        a.set_v4(address);
        return a;
    }

    // Same version and the same address bytes of that version.
    bool operator==(const t_ip_address& other) const;
    bool operator!=(const t_ip_address& other) const { return !(*this == other); }
};

struct t_ip_endpoint {
    t_ip_address addr;
    uint16_t port;

    t_ip_endpoint() : port(0) {}
    t_ip_endpoint(const t_ip_address& a, uint16_t p) : addr(a), port(p) {}
    t_ip_endpoint(const t_ip_endpoint& other) : addr(other.addr), port(other.port) {}
    t_ip_endpoint& operator=(const t_ip_endpoint& other)
    {
        assign(other);
        return *this;
    }

    void assign(const t_ip_endpoint& other)
    {
        addr.assign(other.addr);
        port = other.port;
    }

    bool operator==(const t_ip_endpoint& other) const
    {
        return addr == other.addr && port == other.port;
    }
    bool operator!=(const t_ip_endpoint& other) const { return !(*this == other); }
};

#pragma pack(pop)

static_assert(sizeof(t_ip_address) == 20, "t_ip_address is a 20-byte packed record");
static_assert(sizeof(t_ip_endpoint) == 22, "t_ip_endpoint is a 22-byte packed record");
static_assert(offsetof(t_ip_endpoint, port) == 20, "port follows the address");

// Conversions to and from the socket address of the IPv4 calls.
void ip_endpoint_to_sockaddr(const t_ip_endpoint& ep, sockaddr_in* sa);
t_ip_endpoint ip_endpoint_from_sockaddr(const sockaddr_in& sa);

// The host an address stands for in per-host limits: every IPv4 loopback
// address (127.0.0.0/8) and ::1 are the one local host, 127.0.0.1 (any
// local account may use all of them); any other IPv4 address stands for
// its /24 and an IPv6 address for its /64 (one site or machine commonly
// holds that many; an IPv4-mapped IPv6 address counts as IPv4). The host
// is the network address of that prefix.
t_ip_address ip_address_host(const t_ip_address& address);

// The address as a compact map key: its version, then its bytes.
std::string ip_address_key(const t_ip_address& address);

// Text of an endpoint as "%pe" prints it: "a.b.c.d:port" for IPv4,
// "[v6 text]:port" for IPv6 and "?:port" when the address is unset.
// Writes at most len - 1 characters and a terminating zero (len > 0);
// returns the length written.
size_t ip_endpoint_format(const t_ip_endpoint& ep, char* buf, size_t len);

// Registers the "%pe" conversion with the printf engine. Idempotent: the
// library start of every deliverable calls it, possibly several times.
void ip_endpoint_register_format();
