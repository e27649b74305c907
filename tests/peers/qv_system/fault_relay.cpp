/*
 * Carries bytes between an accepted client and a target server, altering only the server's half on
 * the way. The accepting thread starts one link thread per connection, and each link polls both
 * sockets and pumps both directions itself. Server bytes pass through the fault steps in a fixed
 * order: refragmenting, the false first mark, the cut, the reset, then the trickle, so every byte
 * limit counts bytes as the client receives them, record marks included. One eventfd, watched by
 * all threads, ends them when the destructor writes to it.
 */
#include "peers/qv_system/fault_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

sockaddr_in make_addr(uint32_t address, uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

bool send_all(int fd, const unsigned char* p, size_t n)
{
    // A send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    while (n) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

void put_mark(std::vector<unsigned char>& out, uint32_t mark)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<unsigned char>(mark >> s));
}

// Turns the server's byte stream into whole records and emits them again
// in other fragment sizes.
class Refragmenter {
public:
    explicit Refragmenter(const std::vector<size_t>& sizes) : sizes_(sizes) {}

    // Appends what can be emitted for the new input to out.
    void feed(const unsigned char* p, size_t n, std::vector<unsigned char>& out)
    {
        in_.insert(in_.end(), p, p + n);
        for (;;) {
            // An incomplete mark or fragment stays in in_ until a later feed completes it, so a
            // call may emit nothing.
            if (in_.size() < 4)
                return;
            const uint32_t mark = (uint32_t(in_[0]) << 24) | (uint32_t(in_[1]) << 16) |
                (uint32_t(in_[2]) << 8) | in_[3];
            // The top bit flags the last fragment and the low 31 bits give the length: 80 00 00 0C
            // is a last fragment of 12 bytes.
            const size_t len = mark & 0x7FFFFFFFu;
            if (in_.size() < 4 + len)
                return;
            record_.insert(record_.end(), in_.begin() + 4, in_.begin() + 4 + long(len));
            in_.erase(in_.begin(), in_.begin() + 4 + long(len));
            if (mark & 0x80000000u)
                emit(out);
        }
    }

private:
    void emit(std::vector<unsigned char>& out)
    {
        size_t pos = 0;
        for (;;) {
            // step_ runs on across records. With sizes {3, 0}, a 5-byte record leaves as pieces of
            // 3, 0 and 2, and the next record starts at size 0. The sizes must not be empty here;
            // link feeds this class only when there are some.
            size_t piece = sizes_[step_++ % sizes_.size()];
            const size_t left = record_.size() - pos;
            // An exact fit counts as last, so no empty fragment trails it, and an empty record
            // still yields one empty last fragment.
            const bool last = piece >= left;
            if (last)
                piece = left;
            put_mark(out, uint32_t(piece) | (last ? 0x80000000u : 0u));
            out.insert(out.end(), record_.begin() + long(pos), record_.begin() + long(pos + piece));
            pos += piece;
            if (last)
                break;
        }
        record_.clear();
    }

    const std::vector<size_t>& sizes_;
    std::vector<unsigned char> in_;
    std::vector<unsigned char> record_;
    size_t step_ = 0;
};

} // namespace

Fault_Relay::Fault_Relay(uint32_t listen_address, uint16_t listen_port, uint32_t target_address,
                         uint16_t target_port, Options options)
    : target_address_(target_address), target_port_(target_port), options_(std::move(options))
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = make_addr(listen_address, listen_port);
    if (listen_fd_ < 0 || stop_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        // The text is built before the closes, which may overwrite errno. They are needed because
        // a throwing constructor never runs the destructor.
        const std::string text = std::string("Fault_Relay: ") + std::strerror(errno);
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        if (stop_fd_ >= 0)
            ::close(stop_fd_);
        throw std::runtime_error(text);
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // With listen_port 0 the system picks the port at bind, so it is read back.
    port_ = ntohs(sa.sin_port);
    // Started last, since the thread uses the members set above.
    acceptor_ = std::thread([this] { accept_loop(); });
}

Fault_Relay::~Fault_Relay()
{
    // Nobody reads the eventfd, so it stays readable and this one write wakes every poll, present
    // or later.
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    // The acceptor goes first: once it has ended, no link can be added behind the swap.
    acceptor_.join();
    std::vector<std::thread> links;
    {
        std::lock_guard<std::mutex> l(mutex_);
        links.swap(links_);
    }
    for (std::thread& t : links)
        t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

void Fault_Relay::accept_loop()
{
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Only this thread changes accepted_, so the check and the increment need no lock. With
        // faulty_links 1, the first connection sees 0 and is faulty, the second sees 1 and is not.
        const bool faulty = accepted_.load() < options_.faulty_links;
        ++accepted_;
        std::lock_guard<std::mutex> l(mutex_);
        links_.emplace_back([this, client, faulty] { link(client, faulty); });
    }
}

bool Fault_Relay::trickle(int client, const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        pollfd stop = {stop_fd_, POLLIN, 0};
        // The poll doubles as the delay: 0 means trickle_ms passed without a stop, and anything
        // else ends the link.
        if (::poll(&stop, 1, options_.trickle_ms) != 0 || !send_all(client, p + i, 1))
            return false;
    }
    return true;
}

void Fault_Relay::link(int client, bool faulty)
{
    // Only the trickle and the reset depend on faulty; fragment sizes, first_mark and cut_after
    // apply to every link.
    const bool slow = faulty && options_.trickle_after >= 0;
    const long reset_after = faulty ? options_.reset_after : -1;
    bool reset = false;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = make_addr(target_address_, target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (server >= 0)
            ::close(server);
        ::close(client);
        return;
    }
    Refragmenter refragment(options_.fragment_sizes);
    bool first_mark_pending = options_.first_mark != 0;
    long to_client = 0;
    unsigned char buf[4096];
    std::vector<unsigned char> out;
    bool open = true;
    while (open) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[2].revents)
            break;
        if (p[0].revents) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(server, buf, size_t(n)))
                break;
        }
        if (p[1].revents) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.clear();
            if (!options_.fragment_sizes.empty())
                refragment.feed(buf, size_t(n), out);
            else
                out.assign(buf, buf + n);
            if (first_mark_pending && out.size() >= 4) {
                first_mark_pending = false;
                for (int i = 0; i < 4; ++i)
                    out[size_t(i)] = static_cast<unsigned char>(options_.first_mark >> (24 - 8 * i));
            }
            size_t count = out.size();
            if (options_.cut_after >= 0 && to_client + long(count) >= options_.cut_after) {
                // With cut_after 100, 90 bytes sent and 30 at hand, 10 still go out and the loop
                // ends after them.
                count = size_t(options_.cut_after - to_client);
                open = false;
            }
            // This sees the count already cut, so a cut_after below reset_after ends the link
            // without a reset.
            if (reset_after >= 0 && to_client + long(count) >= reset_after) {
                count = size_t(std::max(0L, reset_after - to_client));
                open = false;
                reset = true;
            }
            size_t fast = count;
            // With trickle_after 100, 90 sent and 30 at hand, 10 go at once and 20 trickle; after
            // that, fast is 0 for each chunk. The link reads neither side while it trickles.
            if (slow && to_client + long(count) > options_.trickle_after)
                fast = size_t(std::max(0L, options_.trickle_after - to_client));
            if (fast && !send_all(client, out.data(), fast))
                break;
            if (count > fast && !trickle(client, out.data() + fast, count - fast))
                break;
            to_client += long(count);
        }
    }
    // The reset path skips the client's shutdown, which would send a FIN first.
    if (reset) {
        // A close with a zero linger time sends a reset instead of a FIN.
        const linger abort = {1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        ::shutdown(client, SHUT_RDWR);
    }
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
}
