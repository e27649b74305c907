// Fault_Relay: a TCP relay for tests that sits between a VURO client and a
// server and spoils what the server sends back, under the RPC layer.
//
// It listens on a loopback address and port (0: a free port) and connects
// each accepted client to the target. Client to server passes unchanged.
// Server to client can be
//  - re-fragmented: every record is sent again as fragments whose payload
//    sizes cycle through fragment_sizes (0 gives an empty fragment, which
//    also counts as a step of the cycle; the record's last piece carries
//    the last-fragment bit);
//  - given a false first record mark (first_mark, sent in place of the
//    first mark the server sends; the rest follows unchanged);
//  - cut: both sides are closed once cut_after bytes have gone to the
//    client;
//  - trickled: once trickle_after bytes have gone to the client, the rest
//    goes one byte every trickle_ms (a live peer that is very slow);
//  - reset: once reset_after bytes have gone to the client, the client's
//    side is closed with a reset (RST) instead of an orderly close.
// Trickle and reset spoil the first faulty_links connections only; later
// ones pass unchanged.
//
// Threads: one accepting thread and one thread per link, all joined by the
// destructor, which also closes every socket. Counters may be read from any
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class Fault_Relay {
public:
    struct Options {
        std::vector<size_t> fragment_sizes; // empty: pass records unchanged
        uint32_t first_mark = 0;            // 0: none
        long cut_after = -1;                // bytes to the client; -1: never
        long trickle_after = -1;            // bytes to the client; -1: never
        int trickle_ms = 100;
        long reset_after = -1; // bytes to the client; -1: never
        unsigned faulty_links = 1;
    };

    // Addresses in host byte order. Throws std::runtime_error when the
    // listening socket cannot be made.
    Fault_Relay(uint32_t listen_address, uint16_t listen_port, uint32_t target_address,
                uint16_t target_port, Options options);
    ~Fault_Relay();
    Fault_Relay(const Fault_Relay&) = delete;
    Fault_Relay& operator=(const Fault_Relay&) = delete;

    uint16_t port() const { return port_; }
    unsigned accepted() const { return accepted_.load(); }

private:
    void accept_loop();
    // faulty: the link trickles and resets as the options say.
    void link(int client, bool faulty);
    // Sends the bytes one at a time, trickle_ms apart; false when the client
    // went or the relay ends.
    bool trickle(int client, const unsigned char* p, size_t n);

    const uint32_t target_address_;
    const uint16_t target_port_;
    const Options options_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<unsigned> accepted_{0};
    std::mutex mutex_;
    std::vector<std::thread> links_;
    std::thread acceptor_;
};
