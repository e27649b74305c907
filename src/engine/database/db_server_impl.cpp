/*
 * Serves one client connection: proves the client by calling back to it, then turns its requests
 * into pool jobs that answer over the same callback connection. Initialize must succeed before a
 * request can start a job, because it sets authenticated_ and client_, on which admission and
 * queueing rely. A request passes Authenticated, then Admits, then AddJob; its job leaves through
 * EndShare and RemoveJob. The connection's thread and the pool threads share jobs_ and released_
 * under map_lock_, and whichever of release and RemoveJob finds the servant released and without
 * jobs deletes it.
 */
#include "engine/database/db_server_impl.h"

#include <unistd.h>

#include <cstring>

#include "engine/database/database_manager.h"
#include "engine/database/db_server_log.h"
#include "engine/database/delete_job.h"
#include "engine/database/download_job.h"
#include "engine/storage/regular_file.h"
#include "engine/database/proof_limits.h"
#include "engine/database/search_job.h"
#include "engine/database/sql_execute_job.h"
#include "viz/viz_exception.h"
#include "vuro/ipc/vuro_ipc_support.h"

using namespace IPC_DA_DBServer;

namespace {

VURO_Interface* make_dbserver(VURO_Server_Connection* connection) noexcept
{
    return DBServer_impl::Create(connection);
}

// Frees the old text before copying the new one, so `text` must not point into result->error, and
// result->error must be null or VURO-allocated on entry.
void SetError(TInitializeResult* result, const char* text)
{
    vuro_free(result->error);
    result->error = vuro_strdup(text);
}

// Atomic because connection threads read the limit while SetMessageLimitMs may be changing it.
std::atomic<int> message_limit_ms{DBServer_impl::kMessageLimitMs};

} // namespace

DBJob::DBJob(DBServer_impl* servant, JobId id) : servant_(servant), connection_(servant->Connection()), id_(id) {}

DBJob::~DBJob()
{
    // Must come before RemoveJob: that call may delete the servant, and EndShare still reads the
    // servant's client_.
    EndShare();
    servant_->RemoveJob(this);
}

// Gives back exactly what AddJob recorded: a request of 100 bytes returns 100 + 65536 = 65636. The
// flag makes the destructor's call a no-op after a job has already called this itself; a second
// Done would give back room that other jobs still hold.
void DBJob::EndShare()
{
    if (share_ended_)
        return;
    share_ended_ = true;
    if (servant_->client_)
        QueryClients::instance()->Done(servant_->client_, admitted_bytes_);
}

FILE* DBJob::OpenRecord(uint32_t media_id)
{
    DataBaseManager* manager = DataBaseManager::instance();
    const std::string path = manager->RecordPath(manager->GetFileName(media_id));
    // Only a regular file is a record: a folder, a FIFO or a symbolic link
    // planted in the archive (which could name any file the service reads)
    // is not opened; neither are the engine's own files beside the records
    // (counters, locks, notes).
    const int fd = path.empty() ? -1 : OpenRegularFile(path.c_str());
    // An empty path also arrives here as -1, so an unknown name and a refused file both give null.
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "rb");
    // fdopen takes the descriptor over only when it succeeds; after a failure it is still ours to
    // close. On success the caller's fclose closes both.
    if (!f)
        ::close(fd);
    return f;
}

int DBServer_impl::MessageLimitMs() { return message_limit_ms.load(); }

void DBServer_impl::SetMessageLimitMs(int ms) { message_limit_ms.store(ms); }

DBServer_impl::DBServer_impl(VURO_Server_Connection* transport) : transport_(transport)
{
    const t_ip_endpoint* peer = transport ? transport->peer() : nullptr;
    if (peer) {
        peer_ = *peer;
        has_peer_ = true;
    }
    // A client proves the password soon, or loses its connection.
    if (transport)
        transport->require_proof(kProofLimitMs);
    // Starts the manager, and with it the pool, on first use.
    DataBaseManager::instance();
}

// Only a proven servant still holds a callback claim here, since Initialize returns the claim
// itself when the proof fails. The servant outlives its jobs, so each job's Done on client_ has
// happened before Leave.
DBServer_impl::~DBServer_impl()
{
    connection_.Drop();
    if (authenticated_)
        ProofLimits::instance()->Unclaim(callback_);
    if (client_)
        QueryClients::instance()->Leave(client_);
}

// The constructor may throw, for example while the manager starts. Nothing may escape a noexcept
// function without ending the process, so a failure becomes a null servant.
VURO_Interface* DBServer_impl::Create(VURO_Server_Connection* connection) noexcept
{
    try {
        return new DBServer_impl(connection);
    } catch (...) {
        return nullptr;
    }
}

const vuro_module_def* DBServer_impl::Module() { return &module_definition<&make_dbserver>::def; }

void DBServer_impl::release()
{
    // Wakes every callback message that waits for the client and stops every
    // job before its next step; the last job to go deletes the servant.
    cancel_.signal();
    std::unique_lock<std::mutex> g(map_lock_);
    for (auto& entry : jobs_)
        entry.second->Cancel();
    // Set under the same lock that RemoveJob takes to test it, so exactly one side sees "released
    // and empty" and the servant is deleted once.
    released_ = true;
    const bool last = jobs_.empty();
    // The mutex is a member and must not be destroyed while held, hence the unlock before the
    // delete. Once it is unlocked, a pool thread may delete the servant, so only the local `last`
    // may be read.
    g.unlock();
    if (last)
        delete this;
}

void DBServer_impl::Initialize(TInitializeResult* result, TInitialize* argument)
{
    result->passwordValid = false;
    SetError(result, "");
    if (authenticated_) {
        SetError(result, "Connection has been initialized already");
        dbsrv_peer_lines().refused.Print("Initialize: %pe is initialized already\n", static_cast<const void*>(&peer_));
        return;
    }
    // With a limit of 3, three failed attempts each get an error text and the fourth call throws.
    // Every refusal below counts as an attempt, even one where no challenge was sent.
    if (failed_proofs_ >= kMaxFailedProofs) {
        dbsrv_peer_lines().refused.Print("Initialize: too many failed attempts from %pe, connection closed\n",
                                         static_cast<const void*>(&peer_));
        // Escapes the call and ends the client's connection.
        throw VIZ_Exception("Too many failed attempts");
    }
    DataBaseManager* manager = DataBaseManager::instance();
    if (!manager->HasServicePassword()) {
        ++failed_proofs_;
        SetError(result, "No service password is set\n");
        dbsrv_peer_lines().refused.Print("Initialize: no service password is set, %pe refused\n",
                                         static_cast<const void*>(&peer_));
        return;
    }
    if (!has_peer_ || peer_.addr.version != 4) {
        ++failed_proofs_;
        SetError(result, "The client's address is unknown\n");
        return;
    }
    ProofLimits* limits = ProofLimits::instance();
    // Checked before the claim and the connect, so an address that must wait causes no outgoing
    // connection.
    if (limits->WaitMs(peer_) > 0) {
        ++failed_proofs_;
        dbsrv_peer_lines().refused.Print("Initialize: %pe must wait after failed proofs\n",
                                         static_cast<const void*>(&peer_));
        SetError(result, "Too many failed attempts from this address, try again later\n");
        return;
    }
    const t_ip_endpoint callback(peer_.addr, argument->clientPort);
    // Another live client's callback port would answer the challenge for
    // this caller.
    if (!limits->Claim(callback)) {
        ++failed_proofs_;
        SetError(result, "The callback port belongs to another client\n");
        dbsrv_peer_lines().refused.Print("Initialize: %pe named the callback port of another client\n",
                                         static_cast<const void*>(&peer_));
        return;
    }
    try {
        connection_.Connect(callback, &cancel_, kConnectTimeoutMs, kCallTimeoutMs);
        VIZ_String token = DataBaseManager::MakeToken();
        // The request borrows the token's characters, so `token` must outlive the Verify call.
        IPC_DA_DBClient::TVerifyReq req{const_cast<char*>(token.c_str())};
        VURO_Value<IPC_DA_DBClient::TVerifyRsp> rsp;
        connection_.Verify(&rsp.value, &req);
        if (manager->CheckDigest(token.c_str(), rsp.value.digest)) {
            result->passwordValid = true;
            authenticated_ = 1;
            // Stored only on success: the destructor unclaims callback_ when authenticated_ is
            // set, so the two must change together.
            callback_ = callback;
            limits->Proven(peer_);
            client_ = QueryClients::instance()->Join(peer_.addr);
            // From now on a message waits for the client a short time only.
            connection_.SetTimeout(MessageLimitMs());
            if (transport_)
                transport_->peer_proven();
            VIZ_Debug_Print(dbsrv_group(), 2, "Initialize password ok from %pe\n", static_cast<const void*>(&peer_));
        } else {
            ++failed_proofs_;
            SetError(result, "Wrong password\n");
            // Logs the failure with the peer's address.
            limits->Failed(peer_);
        }
        std::memset(rsp.value.digest, 0, sizeof rsp.value.digest);
    } catch (const VIZ_Exception& e) {
        ++failed_proofs_;
        SetError(result, e.what());
        dbsrv_peer_lines().failed_proofs.Print("Initialize: no proof from %pe: %s\n",
                                               static_cast<const void*>(&peer_), e.what());
    }
    // Covers a wrong digest as well as a failure caught above. A proven client keeps its claim
    // until the servant is destroyed.
    if (!authenticated_)
        limits->Unclaim(callback);
}

void DBServer_impl::GetStatus(TStatus* result)
{
    // Any manager state other than kDbReady is reported as busy.
    result->state = DataBaseManager::instance()->GetState() == kDbReady ? stReady : stBusy;
    vuro_free(result->message);
    result->message = vuro_strdup("");
}

int32_t DBServer_impl::GetServerType() { return DataBaseManager::instance()->GetServerType(); }

// An unproven request is dropped with a log line only; the callers return without sending a
// callback message.
bool DBServer_impl::Authenticated()
{
    if (authenticated_)
        return true;
    dbsrv_peer_lines().refused.Print("Unauthenticated request from %pe\n", static_cast<const void*>(&peer_));
    return false;
}

void DBServer_impl::SQLExecute(TSQLExecute* argument)
{
    VIZ_Debug_Print(dbsrv_group(), 2, "SQL: %s\n", argument->statement ? argument->statement : "");
    if (!Authenticated())
        return;
    // Measured before the job is built, because the job takes the argument over, and Admits and
    // AddJob must be given the same figure.
    const size_t bytes = argument->statement ? std::strlen(argument->statement) : 0;
    if (Admits(opSQLExecute, argument->id, bytes))
        AddJob(new SQLExecuteJob(this, argument), bytes);
}

void DBServer_impl::Delete(TDelete* argument)
{
    if (!Authenticated())
        return;
    // 1000 records count as 4000 bytes; with kJobOverhead the job is charged 69536.
    const size_t bytes = size_t(argument->recs.count) * sizeof(uint32_t);
    if (Admits(opDelete, argument->id, bytes))
        AddJob(new DeleteJob(this, argument), bytes);
}

void DBServer_impl::Download(TDownload* argument)
{
    if (!Authenticated())
        return;
    const size_t bytes = size_t(argument->recs.count) * sizeof(uint32_t);
    if (Admits(opDownload, argument->id, bytes))
        AddJob(new DownloadJob(this, argument), bytes);
}

void DBServer_impl::SearchText(TSearchText* argument)
{
    if (!Authenticated())
        return;
    size_t bytes = size_t(argument->recs.count) * sizeof(uint32_t);
    // Each word costs its array element plus its text; a null word costs the element alone.
    for (vuro_uint32_t i = 0; i < argument->criteria.strings.count; ++i) {
        const char* word = argument->criteria.strings.elements[i].value;
        bytes += sizeof(TSearchString) + (word ? std::strlen(word) : 0);
    }
    if (Admits(opSearchText, argument->id, bytes))
        AddJob(new SearchJob(this, argument), bytes);
}

void DBServer_impl::CancelOperation(TCancelOperation* argument)
{
    // The lock also keeps the jobs found here alive: a job's destructor has to pass RemoveJob,
    // which waits for this lock. A pair that matches no job does nothing.
    std::lock_guard<std::mutex> g(map_lock_);
    auto range = jobs_.equal_range(JobId{argument->operation, argument->id});
    for (auto it = range.first; it != range.second; ++it)
        it->second->Cancel();
}

// Admission already charges request_bytes + kJobOverhead to the client, so a true result must be
// followed by AddJob with the same request_bytes, or the charge is never given back.
bool DBServer_impl::Admits(Operation operation, uint32_t id, size_t request_bytes)
{
    const QueryClients::Admission admission =
        QueryClients::instance()->Admit(client_, request_bytes + kJobOverhead);
    if (admission == QueryClients::Admission::kAdmitted)
        return true;
    // The job's last message, at once, with the reason.
    static char text[] = "Too many requests from this client, try again later";
    const ::TDAError refused{2, 0, text};
    if (admission == QueryClients::Admission::kClientFull)
        dbsrv_peer_lines().overload.Print("Request refused: the client at %pe has its share of queued work\n",
                                          static_cast<const void*>(&peer_));
    else
        dbsrv_peer_lines().host_overload.Print(
            "Request refused: the client at %pe: its host holds its share of queued requests' memory\n",
            static_cast<const void*>(&peer_));
    // Runs on the connection's thread, which may wait here for the client. Each operation ends
    // with its own message type, so the refusal must be sent in the type that matches the request.
    connection_.Send(
        [&](IPC_DA_DBClient::DBClient_client_stub& s) {
            switch (operation) {
            case opSQLExecute: {
                IPC_DA_DBClient::TSelectResult m{};
                m.id = id;
                m.error = refused;
                s.SelectResult(&m);
                break;
            }
            case opDelete: {
                IPC_DA_DBClient::TDeleteComplete m{};
                m.id = id;
                m.error = refused;
                s.DeleteComplete(&m);
                break;
            }
            case opDownload: {
                IPC_DA_DBClient::TDownloadProcess m{};
                m.id = id;
                m.record = 0xFFFFFFFFu;
                m.error = refused;
                s.DownloadProcess(&m);
                break;
            }
            // Text search arrives here, the one remaining operation that calls Admits.
            default: {
                IPC_DA_DBClient::TSearchProcess m{};
                m.id = id;
                m.error = refused;
                s.SearchProcess(&m);
                break;
            }
            }
        },
        MessageLimitMs());
    return false;
}

// The pool may run (and delete) the job before it is inserted; its removal
// waits for the map lock, so it is always inserted before it is removed.
void DBServer_impl::AddJob(DBJob* job, size_t request_bytes)
{
    // Set before the pool gets the job: a worker may run it at once, and EndShare reads this
    // value.
    job->admitted_bytes_ = request_bytes + kJobOverhead;
    std::lock_guard<std::mutex> g(map_lock_);
    // client_ is set by then, since each request handler checks Authenticated first.
    DataBaseManager::instance()->Pool().AddJob(job, client_->Owner());
    jobs_.emplace(job->Id(), job);
}

void DBServer_impl::RemoveJob(DBJob* job)
{
    std::unique_lock<std::mutex> g(map_lock_);
    auto range = jobs_.equal_range(job->Id());
    for (auto it = range.first; it != range.second; ++it) {
        // Several jobs may share one id pair, so the pointer decides which entry goes; erasing by
        // key would drop the others too.
        if (it->second == job) {
            jobs_.erase(it);
            break;
        }
    }
    const bool last = released_ && jobs_.empty();
    g.unlock();
    // Runs inside the last job's destructor, usually on a pool thread, so that destructor must not
    // touch the servant after this call.
    if (last)
        delete this;
}
