// ProofLimits: what the query server remembers across connections about
// clients proving the service password.
//
// Callback endpoints: a client names a port on its own address, and the
// server's challenge goes there. A client that names the callback port of
// another live client would have that client answer the challenge for it
// (a process on the same host authenticating without the password), so an
// endpoint is claimed for the whole attempt and, after a proof, for the
// proven client's life; a second claim of it is refused.
//
// Failed proofs per host (ip_address_host: all loopback addresses are one
// host, so a local account gains nothing by using many): a user may
// mistype kFreeFailures times; every later failure makes the host wait
// before its next attempt, the wait doubling with each (kBaseDelayMs, at
// most kMaxDelayMs). An address that proved the password within
// kRecentProofMs has a count of its own instead of its host's, so a guesser
// elsewhere on the host (a local account, say) does not keep a user
// interface out that proved itself; its proof clears only that count. Each failure
// writes a line on "dbsrv" (level 0) with the count and the wait, through
// the bounded peer lines. Hosts not heard of for kForgetMs are forgotten;
// at most kMaxAddresses are kept, and to make room a host whose wait is
// over goes first (the oldest of them), so that cycling through addresses
// does not clear a waiting host's count.
//
// Ownership: a runtime singleton (instance()). Threads: any; one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "viz/viz_ip_endpoint.h"

class ProofLimits {
public:
    static constexpr unsigned kFreeFailures = 2;
    static constexpr int kBaseDelayMs = 250;
    static constexpr int kMaxDelayMs = 60000;
    static constexpr int kForgetMs = 10 * 60 * 1000;
    static constexpr size_t kMaxAddresses = 4096;
    static constexpr int64_t kRecentProofMs = 60 * 60 * 1000;

    static ProofLimits* instance();

    // False when another live client holds the endpoint.
    bool Claim(const t_ip_endpoint& callback);
    void Unclaim(const t_ip_endpoint& callback);

    // Milliseconds the address must still wait before its next attempt.
    int64_t WaitMs(const t_ip_endpoint& peer);
    void Failed(const t_ip_endpoint& peer);
    void Proven(const t_ip_endpoint& peer);

    // The first wait (tests make it long enough to observe).
    void SetBaseDelay(int ms);

private:
    using Clock = std::chrono::steady_clock;
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;
        Clock::time_point allowed;
    };

    static std::string Key(const t_ip_address& address);
    static std::string Key(const t_ip_endpoint& endpoint);
    // The count the peer's failures go to: its address's own when it
    // proved recently, else its host's (lock_ held).
    std::string BudgetKey(const t_ip_endpoint& peer, Clock::time_point now) const;
    void Forget(Clock::time_point now);

    std::mutex lock_;
    std::set<std::string> claimed_;
    std::map<std::string, Failures> failures_;
    // When each address last proved the password (at most kMaxAddresses).
    std::map<std::string, Clock::time_point> proofs_;
    int base_delay_ms_ = kBaseDelayMs;
};
