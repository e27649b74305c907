// QueryClients: what the query server counts per client, across the
// client's connections.
//
// A client is the address that proved the service password: the proof
// goes back to the calling peer's own address, so every session a user
// interface opens from one address (each with its own callback port) is
// one client. Each proven servant joins its client and leaves it when it
// is deleted. Per client:
// - its jobs share ThreadPool::kOwnerShare of the pool's workers (the
//   client's key is the pool owner), so a client that stalls its sessions
//   never takes the workers from the others; one user with several
//   addresses is several clients, and when they fill the pool a long
//   statement of theirs gives way to a client that runs nothing (the
//   pool's give-way);
// - at most kMaxJobs of its jobs wait or run at once, holding at most
//   kMaxBytes of decoded requests; a request beyond that is refused at once
//   (Admit false) and the client is told so, instead of being queued in
//   memory without end.
//
// Ownership: a runtime singleton (instance()); a Client stays valid from
// Join until its last Leave. Threads: any; one lock.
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

    class Client {
    public:
        // The pool's owner key: never the key of another client, even after
        // this one has gone.
        const void* Owner() const { return reinterpret_cast<const void*>(static_cast<uintptr_t>(serial_)); }

    private:
        friend class QueryClients;
        uint64_t serial_ = 0;
        std::string key_;
        size_t servants_ = 0;
        size_t jobs_ = 0;
        size_t bytes_ = 0;
    };

    static QueryClients* instance();

    Client* Join(const t_ip_address& address);
    void Leave(Client* client);

    // Room for one more job holding `bytes` of request; false when the
    // client is at its bound (nothing is counted then).
    bool Admit(Client* client, size_t bytes);
    // A job admitted with `bytes` has ended.
    void Done(Client* client, size_t bytes);

    // Jobs and bytes the client of this address holds now (tests).
    size_t Jobs(const t_ip_address& address);
    size_t Bytes(const t_ip_address& address);

private:
    static std::string Key(const t_ip_address& address);

    std::mutex lock_;
    std::map<std::string, Client> clients_;
    uint64_t next_serial_ = 1;
};
