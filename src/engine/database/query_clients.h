// QueryClients: what the query server counts per client, across the
// client's connections, and per host, across its clients.
//
// A client is the address that proved the service password: the proof
// goes back to the calling peer's own address, so every session a user
// interface opens from one address (each with its own callback port) is
// one client. Its host is what ip_address_host makes of the address (all
// loopback addresses are one host, any other IPv4 address its /24, an
// IPv6 address its /64): a user with several addresses has them on one
// host. Each proven servant joins its client and leaves it when it is
// deleted. Per client:
// - its jobs share ThreadPool::kOwnerShare of the pool's workers (the
//   client's key is the pool owner), so a client that stalls its sessions
//   never takes the workers from the others; one user with several
//   addresses is several clients, and when they fill the pool a long
//   statement of theirs gives way to a client that runs nothing (the
//   pool's give-way);
// - at most kMaxJobs of its jobs wait or run at once, and their decoded
//   requests hold at most kMaxClientBytes (each job counts its request and
//   what its caller adds for the job itself), half its host's bound, so
//   another client of its host finds room while one holds all it may.
// Per host: the requests of the jobs of all its clients hold at most
// kMaxBytes, so one user holds one host's bound of memory however many
// addresses the user takes, and other hosts keep theirs. A request beyond
// any bound is refused at once (Admit) and the client is told so, instead
// of being queued in memory without end.
//
// Ownership: a runtime singleton (instance()); a Client stays valid from
// Join until its last Leave or Done, its host as long as one of its clients.
// Threads: any; one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "viz/viz_ip_endpoint.h"

class QueryClients {
public:
    static constexpr size_t kMaxJobs = 8;
    static constexpr size_t kMaxBytes = 8u << 20;
    static constexpr size_t kMaxClientBytes = kMaxBytes / 2;

    enum class Admission { kAdmitted,
                           kClientFull,
                           kHostFull };

    class Client {
    public:
        // The pool's owner key: never the key of another client, even after
        // this one has gone.
        const void* Owner() const { return reinterpret_cast<const void*>(static_cast<uintptr_t>(serial_)); }

    private:
        friend class QueryClients;
        struct Host {
            size_t clients = 0;
            size_t bytes = 0;
        };
        uint64_t serial_ = 0;
        std::string key_;
        std::string host_key_;
        Host* host_ = nullptr;
        size_t servants_ = 0;
        size_t jobs_ = 0;
        size_t bytes_ = 0;
    };

    static QueryClients* instance();

    Client* Join(const t_ip_address& address);
    void Leave(Client* client);

    // Room for one more job holding `bytes` of request (kAdmitted); else
    // the bound the client or its host is at, and nothing is counted.
    Admission Admit(Client* client, size_t bytes);
    // A job admitted with `bytes` has ended.
    void Done(Client* client, size_t bytes);

    // Jobs the client of this address holds now, and the bytes its host
    // holds (tests).
    size_t Jobs(const t_ip_address& address);
    size_t HostBytes(const t_ip_address& address);

private:
    static std::string Key(const t_ip_address& address);
    // Forgets a client that no servant and no job holds (lock_ held).
    void ForgetIfUnused(Client* client);

    std::mutex lock_;
    std::map<std::string, Client> clients_;
    std::map<std::string, Client::Host> hosts_;
    uint64_t next_serial_ = 1;
};
