#include "engine/database/index_schema_lock.h"

#include <chrono>
#include <thread>

#include "engine/database/db_log.h"
#include "engine/odbc/odbc_value.h"

namespace {

// SQL Server waits the whole of IndexSchemaLock::kWaitSeconds in one
// statement; MySQL asks again every 10 seconds, so that no statement of the
// index's session outlasts the session's bound on an answer
// (OdbcDataBaseInterfaceAdapter::kAnswerSeconds).
const IndexSchemaLockSql kSqlServer = {
    "set nocount on; declare @r int; exec @r = sp_getapplock @Resource = N'qva_index_schema', "
    "@LockMode = N'Exclusive', @LockOwner = N'Session', @LockTimeout = 120000; "
    "select case when @r >= 0 then 1 else 0 end;",
    "set nocount on; declare @r int; exec @r = sp_releaseapplock @Resource = N'qva_index_schema', "
    "@LockOwner = N'Session'; select case when @r >= 0 then 1 else 0 end;",
    IndexSchemaLock::kWaitSeconds,
};

// Lock names hold at most 64 characters: the database's name enters as its
// digest.
const IndexSchemaLockSql kMysql = {
    "select coalesce(get_lock(concat('qva_index_schema_', md5(coalesce(database(), ''))), 10), 0);",
    "select coalesce(release_lock(concat('qva_index_schema_', md5(coalesce(database(), '')))), 0);",
    10,
};

int32_t RunLockStatement(Server& server, const char* sql)
{
    ODBCWrapper::LongValue result(0);
    server.QueryValue(sql, &result);
    return result.GetValue();
}

// True when the MySQL server is a node of a Galera cluster, whose GET_LOCK
// holds on that node only.
bool OnGaleraNode(Server& server)
{
    try {
        return RunLockStatement(server, "select coalesce(@@wsrep_on, 0);") == 1;
    } catch (const ODBC_Exception&) {
        return false;
    }
}

} // namespace

const IndexSchemaLockSql* IndexSchemaLock::SqlOf(int dialect_id)
{
    switch (dialect_id) {
    case 0:
        return &kSqlServer;
    case 1:
        return &kMysql;
    default:
        return nullptr;
    }
}

IndexSchemaLock::IndexSchemaLock(Server& server)
    : server_(server), sql_(SqlOf(server.GetDialectId()))
{
    if (!sql_)
        return;
    VIZ_Debug_Print(dbi_group(), 2, "[IndexSchemaLock] waiting for the schema lock\n");
    for (int waited = 0; RunLockStatement(server_, sql_->acquire) != 1;) {
        waited += sql_->seconds_each;
        if (waited >= kWaitSeconds)
            throw ODBC_Exception("The index schema lock was not granted within %d seconds", kWaitSeconds);
    }
    if (sql_ == &kMysql && OnGaleraNode(server_))
        ClaimOnCluster();
    VIZ_Debug_Print(dbi_group(), 2, "[IndexSchemaLock] schema lock held\n");
}

void IndexSchemaLock::ClaimOnCluster()
{
    // The claim is a row: of two nodes that insert it together, the
    // cluster's certification lets one commit. A claim older than the wait
    // was left by an archiver that died holding it.
    server_.Execute("create table if not exists qva_schema_claim (NAME varchar(64) primary key, SINCE bigint);");
    for (int tries = 0; tries < kWaitSeconds * 5; ++tries) {
        try {
            server_.Execute("delete from qva_schema_claim where NAME = 'schema' and SINCE < unix_timestamp() - 120;");
            server_.Execute("insert into qva_schema_claim values ('schema', unix_timestamp());");
            claimed_ = true;
            return;
        } catch (const ODBC_Exception& e) {
            if (!e.DuplicateKey() && !e.Deadlock())
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw ODBC_Exception("The index schema claim of the cluster was not granted within %d seconds", kWaitSeconds);
}

IndexSchemaLock::~IndexSchemaLock()
{
    if (!sql_)
        return;
    try {
        if (claimed_)
            server_.Execute("delete from qva_schema_claim where NAME = 'schema';");
        if (RunLockStatement(server_, sql_->release) != 1)
            VIZ_Debug_Print(dbi_group(), 1, "[IndexSchemaLock] the schema lock was not held at its release\n");
    } catch (const std::exception& e) {
        VIZ_Debug_Print(dbi_group(), 1, "[IndexSchemaLock] release failed: %s\n", e.what());
    }
}
