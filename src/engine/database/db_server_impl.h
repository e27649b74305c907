// DBServer_impl: the servant of the query server's interface
// IPC_DA_DBServer::DBServer, one per client connection of the service
// port, and DBJob, the base of the jobs it starts.
//
// A client proves that it knows the service password: it names a port of
// its own, the servant connects back to the client's address (the calling
// connection's peer, whatever address the client names), calls Verify with
// a random 128-bit token and compares the returned digest with the SHA-1 of
// password and token. While the service password is empty nobody is
// proven. After a few failed proofs the connection is cut, and every failed
// proof makes its address wait longer before the next (ProofLimits). An
// Initialize that names the callback endpoint of another live client is
// refused: that client would answer the challenge. Only a proven
// client can start jobs; GetStatus, GetServerType and CancelOperation are
// served to anyone. Every proof, proven or failed, and every refused
// Initialize writes a line on "dbsrv" naming the peer's address and port (a
// failed or refused one at level 0, bounded per minute, a proof at level
// 1); the password, token and digest are never logged.
//
// What each bound counts:
// - connection slots of the port: the host (all loopback addresses are one
//   host); when the port or a host's share is full, the oldest connection
//   that has proven nothing makes room (VURO_TCP_Server), so unproven
//   connections never keep a proven client out;
// - failed proofs: the address, and all addresses together (ProofLimits);
// - workers and queued jobs: the client, that is the address that proved
//   the password, over all of its connections; the memory of queued
//   requests: the client's host, over all of its clients (QueryClients);
// - time: every callback message may wait MessageLimitMs() for the client;
//   a client's statement runs at most the time limit of its setting.
//
// Ownership: the host's dispatcher creates the servant (Create) and calls
// release once when the connection ends; the servant then cancels its jobs
// and deletes itself when the last of them has been deleted (at once when
// it has none). A job takes its decoded argument over and is owned by the
// manager's thread pool; its destruction removes it from the job map.
//
// Threads: the members and release run on the connection's thread; jobs run
// on the pool threads. Lock order: the job-map lock, then the pool's lock;
// the callback lock alone around each callback message.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

#include "engine/database/db_client_connection.h"
#include "engine/database/query_clients.h"
#include "engine/threadpool/threadpool.h"
#include "viz/viz_event.h"
#include "viz/viz_ip_endpoint.h"
#include "vuro/ipc/ipc_da_dbserver.h"

class DBServer_impl;

struct JobId {
    IPC_DA_DBServer::Operation operation;
    uint32_t id;

    bool operator<(const JobId& o) const { return id != o.id ? id < o.id : operation < o.operation; }
};

class DBJob : public Job {
public:
    DBJob(DBServer_impl* servant, JobId id);
    // Removes the job from its servant's map.
    ~DBJob() override;

    const JobId& Id() const { return id_; }
    void Cancel() { cancel_.exchange(1); }
    bool Cancelled() const { return cancel_.load() != 0; }

protected:
    // Counts the job out of its client's share of queued work; called right
    // before its last message, so that a client that sends its next
    // request as soon as it has the answer finds the room this job held.
    // Once: the destructor does it for a job that ends without it.
    void EndShare();
    // Opens the record's file for reading when it is a regular file in an
    // archive root; null when it is not or cannot be opened. Database
    // failures throw.
    FILE* OpenRecord(uint32_t media_id);

    DBServer_impl* servant_;
    DBClientConnection& connection_;

private:
    friend class DBServer_impl;
    JobId id_;
    std::atomic<int32_t> cancel_{0};
    // What the job counts against its client's host (QueryClients::Admit).
    size_t admitted_bytes_ = 0;
    bool share_ended_ = false;
};

class DBServer_impl : public IPC_DA_DBServer::DBServer {
public:
    // Time limits of the callback connection.
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kCallTimeoutMs = 30000;
    // What each message of a job may wait for the client once it is proven:
    // kMessageLimitMs, unless a test set another limit (connections proven
    // after the change wait that long).
    static constexpr int kMessageLimitMs = 3000;
    static int MessageLimitMs();
    static void SetMessageLimitMs(int ms);
    // Counted against a client for each job besides its request's bytes
    // (the job's own buffers).
    static constexpr size_t kJobOverhead = 64 * 1024;
    // Failed proofs after which the next Initialize cuts the connection.
    static constexpr int kMaxFailedProofs = 3;
    // The time a client has from its first call to its proof.
    static constexpr unsigned kProofLimitMs = 10000;

    // transport: the client's connection (its peer, and the limits that a
    // proof lifts); without it, or without a peer, every proof is refused.
    explicit DBServer_impl(VURO_Server_Connection* transport);

    // The servant factory of the module.
    static VURO_Interface* Create(VURO_Server_Connection* connection) noexcept;
    // The module definition handed to the host.
    static const vuro_module_def* Module();

    void release() override;
    void Initialize(IPC_DA_DBServer::TInitializeResult* result, IPC_DA_DBServer::TInitialize* argument) override;
    void GetStatus(IPC_DA_DBServer::TStatus* result) override;
    void SQLExecute(IPC_DA_DBServer::TSQLExecute* argument) override;
    void Delete(IPC_DA_DBServer::TDelete* argument) override;
    void Download(IPC_DA_DBServer::TDownload* argument) override;
    void CancelOperation(IPC_DA_DBServer::TCancelOperation* argument) override;
    void SearchText(IPC_DA_DBServer::TSearchText* argument) override;
    int32_t GetServerType() override;

    DBClientConnection& Connection() { return connection_; }

private:
    friend class DBJob;
    ~DBServer_impl() override;

    bool Authenticated();
    // False, after telling the client, when its share of queued work is
    // used up (nothing is started then).
    bool Admits(IPC_DA_DBServer::Operation operation, uint32_t id, size_t request_bytes);
    void AddJob(DBJob* job, size_t request_bytes);
    void RemoveJob(DBJob* job);

    // Used on the connection's thread only, while the connection serves.
    VURO_Server_Connection* transport_;
    int authenticated_ = 0;
    int failed_proofs_ = 0;
    bool has_peer_ = false;
    t_ip_endpoint peer_;
    // The proven client's callback endpoint, claimed while the servant lives.
    t_ip_endpoint callback_;
    // The proven client this servant works for.
    QueryClients::Client* client_ = nullptr;
    VIZ_Event cancel_{true};
    DBClientConnection connection_;
    std::mutex map_lock_;
    // A client may reuse a pair while a job with it still runs; every job
    // stays reachable for cancelling.
    std::multimap<JobId, DBJob*> jobs_;
    bool released_ = false;
};
