// One replication pass: the way to the QV system's CDR database through the
// process's QVN node, the external database, then every table.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "engine/odbc/odbc_log.h"
#include "engine/odbc/sql_dialect.h"
#include "engine/replicator/table_pass.h"
#include "engine/replicator/table_replicator.h"
#include "engine/replicator/target_lock.h"
#include "qvnet/pipe2qvn_proxy.h"
#include "qvnet/qvn_srv.h"
#include "viz/viz_thread.h"
#include "vuro/resolve_host_address.h"

namespace {

const char* const kNodeName = "qv:999";
constexpr uint32_t kNodeMaxConnections = 10000;
constexpr int kAcceptedTunnelTimeoutMs = 60000;
constexpr uint16_t kQvnPort = 7505;
constexpr int kTunnelTimeoutMs = 10000;
const char* const kCdrDatabase = "cdrdb";

const char* const kUnsupported = "Data Archive Status: Unsupported server type.";
const char* const kDone = "CDR DB synchronization is done.";
const char* const kBusy = "CDR DB synchronization skipped: another replication into the external DB is running";
// Failed tables named in the last status of a pass.
constexpr uint32_t kFailedNamesShown = 5;

// The node every pass of every replication thread uses; made once, when
// the first pass needs it (the engine's run destroys it at its end).
QVN_Srv* Node()
{
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    if (!QVN_Srv::instance())
        new QVN_Srv(VIZ_String(kNodeName), kNodeMaxConnections, nullptr, nullptr, kAcceptedTunnelTimeoutMs);
    return QVN_Srv::instance();
}

// The first names of a list of tables, ", "-separated.
VIZ_String TableNames(const VIZ_Value_Vector<VIZ_String>& tables)
{
    VIZ_String names;
    const uint32_t shown = tables.size() < kFailedNamesShown ? tables.size() : kFailedNamesShown;
    for (uint32_t k = 0; k < shown; ++k)
        names += (k ? ", " : "") + tables[k];
    if (shown < tables.size())
        names += ", ...";
    return names;
}

} // namespace

TableReplicator::TableReplicator(CdrStatusSink& status, const char* entryName, VIZ_Thread* thread)
    : TableReplicator(status, entryName)
{
    thread_ = thread;
}

bool TableReplicator::StopRequested() const { return thread_ && thread_->stop_requested(); }

int TableReplicator::OpenTunnel(const t_ip_endpoint& endpoint, const char* url, const VIZ_String& sessionName)
{
    QVN_Srv* node = Node();
    VIZ_String name;
    name.format("qv:%s", url);
    const int handle = node->new_QVN_tunnel_safe(name, endpoint, kTunnelTimeoutMs, nullptr);
    if (handle < 0) {
        REPL_LOG(1, "Connect to %s failed\n", name.c_str());
        return handle;
    }
    REPL_LOG(1, "Connected tunnel %d %s\n", handle, name.c_str());
    node->eec_set_server_name(sessionName);
    node->eec_set_tunnel_name_no_rsp(handle, sessionName);
    return handle;
}

void TableReplicator::CloseTunnel(int handle)
{
    REPL_LOG(1, "Disconnect tunnel %d\n", handle);
    if (QVN_Srv* node = QVN_Srv::instance())
        node->eec_close_handle(handle);
}

bool TableReplicator::OpenSource(const char* qvCdrSource)
{
    VIZ_String session;
    session.format("QVArchive:%s", account_.c_str());
    t_ip_address address;
    if (!resolve_host_address(entry_.c_str(), &address)) {
        Statusf("Can't resolve QV address: %s", entry_.c_str());
        return false;
    }
    REPL_LOG(2, "Opening tunnel\n");
    tunnel_ = OpenTunnel(t_ip_endpoint(address, kQvnPort), entry_.c_str(), session);

    // The pipe carries the thread's id, so two threads never share one.
    const unsigned long id = thread_ ? thread_->id() : (unsigned long)::syscall(SYS_gettid);
    VIZ_String pipe;
    pipe.format("arcproxy%lx", id);
    if (tunnel_ >= 0) {
        // Routed by the tunnel's handle: a name could be taken over by any
        // peer's HELLO, and with it this entry's database login.
        VIZ_String target;
        target.format("tunnel:%d;port:3306", tunnel_);
        bridge_ = pipe2qvn_proxy_create(target, pipe);
    }

    // Tried without a tunnel or bridge too: it then fails on the missing
    // pipe. The pipe is a socket in the bridges' directory, so the driver
    // gets its whole path. The completed string that the driver writes back
    // holds the password and is never looked at.
    const VIZ_String socket = pipe2qvn_directory() + "/" + pipe;
    VIZ_String connection;
    connection.format("DSN=%s;Server=.;Database=%s;Socket=%s;UID=%s;PWD=%s;Option=3",
                      ConnectionValue(qvCdrSource).c_str(), kCdrDatabase, ConnectionValue(socket.c_str()).c_str(),
                      ConnectionValue(account_.c_str()).c_str(), ConnectionValue(account_.c_str()).c_str());
    try {
        if (!source_.IsConnected()) {
            char out[256];
            SQLSMALLINT outLength = 0;
            source_.DriverConnect(connection.c_str(), SQL_DRIVER_NOPROMPT, nullptr, out, sizeof out, &outLength);
        }
    } catch (const ODBC_Exception& e) {
        Statusf("Could not connect to CDR DB: %s", e.what());
        return false;
    }
    return true;
}

void TableReplicator::Synchronize(const char* qvCdrSource, const char* /*qvCdrUsername*/,
                                  const char* /*qvCdrPassword*/, const char* extcdrSource, const char* extcdrName,
                                  const char* extcdrPassword)
{
    struct Closing {
        TableReplicator& pass;
        ~Closing() { pass.Close(); }
    } closing{*this};

    if (!OpenSource(qvCdrSource))
        return;
    // A failure to read the QV system's schema is not handled here.
    Server source(&source_);
    if (!source.GetDialect()) {
        Status(kUnsupported);
        return;
    }
    try {
        ReadSourceVersion();
    } catch (const ODBC_Exception& e) {
        Statusf("Error when checking CDR DB version: %s", e.what());
        return;
    }
    if (!source_.IsConnected()) {
        // Never "done" for a pass that copied nothing.
        Status("Could not connect to CDR DB: the connection is closed");
        return;
    }
    if (target_.IsConnected()) {
        Status(kDone);
        return;
    }
    try {
        target_.Connect(extcdrSource, extcdrName, extcdrPassword);
    } catch (const ODBC_Exception& e) {
        Statusf("Could not connect to external DB: %s", e.what());
        return;
    }
    try {
        ReplicateTables(source);
    } catch (const ODBC_Exception& e) {
        Statusf("Error while connecting to external DB: %s", e.what());
    }
}

void TableReplicator::ReplicateTables(Server& source)
{
    Server target(&target_);
    // Without a dialect no statement for the external database can be
    // written.
    if (!target.GetDialect()) {
        Status(kUnsupported);
        return;
    }
    // The pass's own sessions are set up as its further ones; the
    // target's, which holds the lock, with the idle time-out that bounds
    // how long a hung pass keeps it.
    if (source.GetDialect())
        SetUpSession(source_, *source.GetDialect());
    SetUpSession(target_, *target.GetDialect(), idleSeconds_);
    TargetLock lock(target_, *target.GetDialect(), kClaimStaleSeconds, account_);
    if (!lock.Taken()) {
        if (lock.Holder().empty())
            Statusf("%s.", kBusy);
        else
            Statusf("%s (%s).", kBusy, lock.Holder().c_str());
        return;
    }
    struct Held {
        TargetLock*& at;
        ~Held() { at = nullptr; }
    } held{lock_ = &lock};
    Status("CDR DB synchronization in progress.");
    if (!CheckVersion(source, target, thread_))
        return;
    Table* sourceVersion = source.FindTable("version");
    if (!sourceVersion)
        throw ODBC_Exception("the CDR database has no table \"version\"");
    Table* targetVersion = source.FindOrCreateTable(*sourceVersion, target);
    const int64_t flags = ReplicateVersion(*sourceVersion, *targetVersion);
    if (StopRequested())
        return;
    FixNulls(target, flags, thread_);
    uint32_t tables = 0;
    for (uint32_t i = 0; i < source.Tables().size(); ++i) {
        Table& table = *source.Tables()[i];
        if (IsVersion(table))
            continue;
        ++tables;
        if (!CopyTable(source, target, table, *sourceVersion, *targetVersion))
            return;
        // After a failure the pass goes on only while both databases still
        // answer; the tables not tried are named too.
        if (!failed_.empty() && (!Answers(source_) || !Answers(target_))) {
            for (uint32_t k = i + 1; k < source.Tables().size(); ++k)
                if (!IsVersion(*source.Tables()[k])) {
                    ++tables;
                    Failed(source.Tables()[k]->Name(), "");
                }
            break;
        }
    }
    if (failed_.empty() && differed_.empty()) {
        Status(kDone);
        return;
    }
    if (failed_.empty()) {
        // Copied again whole and now equal, but something had gone wrong
        // before: rows committed too late for the overlap, deleted or
        // changed, or an old version left below it.
        Statusf("CDR DB synchronization copied %u of %u tables again whole, whose rows below the last %ld "
                "seconds differed from the CDR DB (%s).",
                (unsigned)differed_.size(), tables, overlapSeconds_, TableNames(differed_).c_str());
        return;
    }
    // Never "done" for a pass that left tables behind: the last status
    // names them and the first failure.
    Statusf("CDR DB synchronization failed for %u of %u tables (%s): %s", (unsigned)failed_.size(), tables,
            TableNames(failed_).c_str(), firstError_.c_str());
}

bool TableReplicator::CopyTable(Server& source, Server& target, Table& table, Table& sourceVersion,
                                Table& targetVersion)
{
    // A failure of any step names the table once and skips the rest of it.
    try {
        // Between tables the connection is the pass's own, in auto-commit.
        if (lock_)
            lock_->Refresh();
        Table* copy = source.FindOrCreateTable(table, target);
        if (StopRequested())
            return false;
        ReplicateVersion(sourceVersion, targetVersion);
        ReplicateStructure(table, *copy);
        if (StopRequested())
            return false;
        ReplicateVersion(sourceVersion, targetVersion);
        const uint32_t failed = failed_.size();
        ReplicateData(table, *copy, thread_);
        if (StopRequested())
            return false;
        if (failed_.size() == failed)
            ReplicateVersion(sourceVersion, targetVersion);
    } catch (const ODBC_Exception& e) {
        Statusf("Error during data replication: %s", e.what());
        Failed(table.Name(), e.what());
    }
    return !StopRequested();
}

bool TableReplicator::Answers(dbc& connection) const
{
    try {
        stmt probe(connection);
        probe.ExecDirect("select 1");
        return true;
    } catch (const ODBC_Exception& e) {
        REPL_LOG(1, "The database does not answer: %s\n", Masked(e.what()).c_str());
        return false;
    }
}

void TableReplicator::Close() noexcept
{
    // A fix cut short may leave the target in a transaction; a connection
    // with one open cannot be disconnected.
    try {
        if (target_.IsConnected()) {
            SQLULEN autocommit = SQL_AUTOCOMMIT_ON;
            target_.GetConnectOption(SQL_AUTOCOMMIT, &autocommit);
            if (autocommit == SQL_AUTOCOMMIT_OFF)
                target_.Transact(SQL_ROLLBACK);
        }
    } catch (const ODBC_Exception& e) {
        REPL_LOG(1, "Rollback of the external DB failed: %s\n", Masked(e.what()).c_str());
    }
    std::vector<dbc*> connections;
    for (dbc& session : targetCounts_)
        connections.push_back(&session);
    connections.push_back(&target_);
    for (dbc& session : sourceCounts_)
        connections.push_back(&session);
    connections.push_back(&source_);
    for (dbc* connection : connections) {
        try {
            if (connection->IsConnected())
                connection->Disconnect();
        } catch (const ODBC_Exception& e) {
            REPL_LOG(1, "Disconnect failed: %s\n", Masked(e.what()).c_str());
        }
    }
    if (bridge_) {
        pipe2qvn_proxy_close(bridge_);
        bridge_ = nullptr;
    }
    if (tunnel_ >= 0) {
        CloseTunnel(tunnel_);
        tunnel_ = -1;
    }
}
