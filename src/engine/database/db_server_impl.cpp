#include "engine/database/db_server_impl.h"

#include <unistd.h>

#include <cstring>

#include "engine/database/database_manager.h"
#include "engine/database/db_server_log.h"
#include "engine/database/delete_job.h"
#include "engine/database/download_job.h"
#include "engine/database/mapped_file.h"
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

void SetError(TInitializeResult* result, const char* text)
{
    vuro_free(result->error);
    result->error = vuro_strdup(text);
}

} // namespace

DBJob::DBJob(DBServer_impl* servant, JobId id) : servant_(servant), connection_(servant->Connection()), id_(id) {}

DBJob::~DBJob() { servant_->RemoveJob(this); }

FILE* DBJob::OpenRecord(uint32_t media_id)
{
    DataBaseManager* manager = DataBaseManager::instance();
    const std::string path = manager->ArchivePath(manager->GetFileName(media_id));
    // Only a regular file is a record: a folder, a FIFO or a symbolic link
    // planted in the archive (which could name any file the service reads)
    // is not opened.
    const int fd = path.empty() ? -1 : OpenRegularFile(path.c_str());
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "rb");
    if (!f)
        ::close(fd);
    return f;
}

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

DBServer_impl::~DBServer_impl()
{
    connection_.Drop();
    if (authenticated_)
        ProofLimits::instance()->Unclaim(callback_);
}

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
    released_ = true;
    const bool last = jobs_.empty();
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
        VIZ_Debug_Print(dbsrv_group(), 0, "Initialize Connection has been initialized already\n");
        return;
    }
    if (failed_proofs_ >= kMaxFailedProofs) {
        VIZ_Debug_Print(dbsrv_group(), 0, "Initialize: too many failed attempts from %pe, connection closed\n",
                        static_cast<const void*>(&peer_));
        // Escapes the call and ends the client's connection.
        throw VIZ_Exception("Too many failed attempts");
    }
    DataBaseManager* manager = DataBaseManager::instance();
    if (!manager->HasServicePassword()) {
        ++failed_proofs_;
        SetError(result, "No service password is set\n");
        VIZ_Debug_Print(dbsrv_group(), 0, "Initialize: no service password is set, %pe refused\n",
                        static_cast<const void*>(&peer_));
        return;
    }
    if (!has_peer_ || peer_.addr.version != 4) {
        ++failed_proofs_;
        SetError(result, "The client's address is unknown\n");
        return;
    }
    ProofLimits* limits = ProofLimits::instance();
    if (limits->WaitMs(peer_) > 0) {
        ++failed_proofs_;
        SetError(result, "Too many failed attempts from this address, try again later\n");
        return;
    }
    const t_ip_endpoint callback(peer_.addr, argument->clientPort);
    // Another live client's callback port would answer the challenge for
    // this caller.
    if (!limits->Claim(callback)) {
        ++failed_proofs_;
        SetError(result, "The callback port belongs to another client\n");
        VIZ_Debug_Print(dbsrv_group(), 0, "Initialize: %pe named the callback port of another client\n",
                        static_cast<const void*>(&peer_));
        return;
    }
    try {
        connection_.Connect(callback, &cancel_, kConnectTimeoutMs, kCallTimeoutMs);
        VIZ_String token = DataBaseManager::MakeToken();
        IPC_DA_DBClient::TVerifyReq req{const_cast<char*>(token.c_str())};
        VURO_Value<IPC_DA_DBClient::TVerifyRsp> rsp;
        connection_.Verify(&rsp.value, &req);
        if (manager->CheckDigest(token.c_str(), rsp.value.digest)) {
            result->passwordValid = true;
            authenticated_ = 1;
            callback_ = callback;
            limits->Proven(peer_);
            if (transport_)
                transport_->peer_proven();
            VIZ_Debug_Print(dbsrv_group(), 0, "Initialize password ok from %pe\n", static_cast<const void*>(&peer_));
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
        VIZ_Debug_Print(dbsrv_group(), 0, "Initialize: no proof from %pe: %s\n", static_cast<const void*>(&peer_),
                        e.what());
    }
    if (!authenticated_)
        limits->Unclaim(callback);
}

void DBServer_impl::GetStatus(TStatus* result)
{
    result->state = DataBaseManager::instance()->GetState() == kDbReady ? stReady : stBusy;
    vuro_free(result->message);
    result->message = vuro_strdup("");
}

int32_t DBServer_impl::GetServerType() { return DataBaseManager::instance()->GetServerType(); }

bool DBServer_impl::Authenticated()
{
    if (authenticated_)
        return true;
    VIZ_Debug_Print(dbsrv_group(), 1, "Unauthenticated request\n");
    return false;
}

void DBServer_impl::SQLExecute(TSQLExecute* argument)
{
    VIZ_Debug_Print(dbsrv_group(), 2, "SQL: %s\n", argument->statement ? argument->statement : "");
    if (!Authenticated())
        return;
    AddJob(new SQLExecuteJob(this, argument));
}

void DBServer_impl::Delete(TDelete* argument)
{
    if (!Authenticated())
        return;
    AddJob(new DeleteJob(this, argument));
}

void DBServer_impl::Download(TDownload* argument)
{
    if (!Authenticated())
        return;
    AddJob(new DownloadJob(this, argument));
}

void DBServer_impl::SearchText(TSearchText* argument)
{
    if (!Authenticated())
        return;
    AddJob(new SearchJob(this, argument));
}

void DBServer_impl::CancelOperation(TCancelOperation* argument)
{
    std::lock_guard<std::mutex> g(map_lock_);
    auto range = jobs_.equal_range(JobId{argument->operation, argument->id});
    for (auto it = range.first; it != range.second; ++it)
        it->second->Cancel();
}

// The pool may run (and delete) the job before it is inserted; its removal
// waits for the map lock, so it is always inserted before it is removed.
void DBServer_impl::AddJob(DBJob* job)
{
    std::lock_guard<std::mutex> g(map_lock_);
    DataBaseManager::instance()->Pool().AddJob(job, this);
    jobs_.emplace(job->Id(), job);
}

void DBServer_impl::RemoveJob(DBJob* job)
{
    std::unique_lock<std::mutex> g(map_lock_);
    auto range = jobs_.equal_range(job->Id());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == job) {
            jobs_.erase(it);
            break;
        }
    }
    const bool last = released_ && jobs_.empty();
    g.unlock();
    if (last)
        delete this;
}
