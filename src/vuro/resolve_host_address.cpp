/*
 * Turns a dotted address or host name into an IPv4 address in host byte order, and finds the local
 * host's address by resolving its own name. Both public functions end in the same lookup, which
 * reports failure through a reserved address value. The output is written only after a lookup has
 * succeeded.
 */
#include "vuro/resolve_host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "viz/viz_exception.h"

namespace {

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

uint32_t lookup(const char* text)
{
    // Trying the dotted form first keeps numeric addresses away from name resolution.
    in_addr dotted;
    if (inet_aton(text, &dotted) != 0)
        return ntohl(dotted.s_addr);

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Fixing the socket type avoids getting the same address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &answer) != 0 || !answer)
        return kNoAddress;
    uint32_t result = kNoAddress;
    for (const addrinfo* a = answer; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sa;
            // Copying the address out avoids reading the generic sockaddr through a pointer of
            // another type.
            std::memcpy(&sa, a->ai_addr, sizeof sa);
            result = ntohl(sa.sin_addr.s_addr);
            break;
        }
    }
    freeaddrinfo(answer);
    return result;
}

} // namespace

bool resolve_host_address(const char* text, t_ip_address* address)
{
    if (!text || !address)
        return false;
    const uint32_t value = lookup(text);
    if (value == kNoAddress)
        return false;
    address->set_v4(value);
    return true;
}

bool get_local_host_address(t_ip_address* address)
{
    std::vector<char> name(256);
    for (;;) {
        // POSIX leaves open whether a truncated name is terminated, so success counts only when a
        // terminator lies inside the buffer.
        if (gethostname(name.data(), name.size()) == 0 &&
            std::memchr(name.data(), '\0', name.size()) != nullptr)
            break;
        const int error = errno;
        VIZ_OS_Debug_Print("Error: gethostname() found an error %d\n", error);
        // A name cut to the buffer's size comes back as ENAMETOOLONG; grow
        // the buffer and ask again, as long as the size stays sane.
        if ((error == ENAMETOOLONG || error == 0) && name.size() < 65536) {
            // Sizes double from 256; the last attempt is made with 65536 bytes, after which the
            // same error is treated as fatal.
            name.resize(name.size() * 2);
            continue;
        }
        VIZ_OS_Debug_Print("Error: gethostname() - fatal error %d\n", error);
        VIZ_ASSERT(0);
        return false;
    }
    const bool got_ip = resolve_host_address(name.data(), address);
    VIZ_ASSERT(got_ip);
    return got_ip;
}
