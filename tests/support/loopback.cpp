/*
 * Finds addresses and TCP ports for test servers by binding a probe socket and closing it at once.
 * Nothing stays reserved after a probe, so another process can still take the port before the
 * server binds it. Addresses are passed in host byte order and converted only for the socket
 * calls.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

bool port_is_free(uint32_t address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Without this, connections lingering in TIME_WAIT from an earlier server would make the port
    // look taken.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

uint32_t fixed_port_address(uint16_t port, uint8_t x, uint8_t y)
{
    // Process 1234 starts at 1234 % 250 = 234, so B is 235 first, then 236 up to 250 and on from
    // 1. With all 250 taken, the last one tried is returned.
    const uint32_t first = uint32_t(::getpid()) % 250;
    uint32_t address = 0;
    for (uint32_t k = 0; k < 250; ++k) {
        const uint32_t b = (first + k) % 250 + 1;
        address = (127u << 24) | (b << 16) | (uint32_t(x) << 8) | y;
        if (port_is_free(address, port))
            break;
    }
    return address;
}

uint32_t process_fixed_port_address(uint16_t port, uint8_t x, uint8_t y)
{
    static std::mutex lock;
    static std::map<uint32_t, uint32_t> chosen;
    std::lock_guard<std::mutex> g(lock);
    // Port, x and y fill separate bits, so no two triples share a key.
    const uint32_t key = (uint32_t(port) << 16) | (uint32_t(x) << 8) | y;
    auto it = chosen.find(key);
    if (it == chosen.end())
        it = chosen.emplace(key, fixed_port_address(port, x, y)).first;
    return it->second;
}

uint16_t free_port(uint32_t address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    // Port 0 lets the kernel choose; getsockname then tells which one it took.
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

std::string address_text(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
        std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}
