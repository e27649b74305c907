/*
 * Keeps two replication passes out of one external database by pairing a server session lock with,
 * for dialect 1, a claim row. The constructor tries the session lock, then the claim, and looks up
 * the present holder only when one of them is refused. Flags remember which parts were obtained,
 * so that refreshing and releasing touch nothing that belongs to another pass.
 */
#include "engine/replicator/target_lock.h"

#include "engine/odbc/odbc_log.h"
#include "engine/replicator/cdr_status.h"

namespace {

// The session lock's name: this prefix, then the database's.
const char* const kPassLockPrefix = "qvcdr:";

// The claim's statements (MySQL). A node is its host name and port; the
// holder, its session there.
const char* const kClaimTable =
    "create table if not exists qvcdr_pass_claim (NAME varchar(16) not null primary key, NODE varchar(255) not "
    "null, HOLDER bigint not null, HOST varchar(255) not null, SINCE datetime not null, SEEN datetime not null)";
const char* const kThisNode = "concat(@@hostname, ':', @@port)";

// One text of the first row of sql, or empty.
VIZ_String FirstText(dbc& db, const VIZ_String& sql)
{
    // The longest text asked of the claim fits: 255 for HOST, 7 for " since ", 19 for the time and
    // 4 for " UTC" make 285 one-byte characters. No row and NULL both give an empty string.
    QuotedStmt s(db);
    char text[320] = {};
    SQLLEN ind = 0;
    s.BindCol(SQL_C_CHAR, 1, text, sizeof text, &ind);
    s.ExecDirect(sql.c_str());
    if (!s.Fetch() || ind == SQL_NULL_DATA)
        return VIZ_String();
    return VIZ_String(text);
}

void RunOn(dbc& db, const VIZ_String& sql)
{
    QuotedStmt s(db);
    s.ExecDirect(sql.c_str());
}

} // namespace

TargetLock::TargetLock(dbc& target, const SQLDialect& dialect, int staleSeconds, const VIZ_String& account)
    : target_(target), writer_{dialect}, staleSeconds_(staleSeconds), account_(account)
{
    sessionLock_ = TakeSessionLock();
    // The order matters: Claim deletes this node's row unconditionally, which is right only while
    // the session lock is held.
    taken_ = sessionLock_ && (dialect.id != 1 || Claim());
    if (!taken_)
        FindHolder();
}

bool TargetLock::TakeSessionLock()
{
    QuotedStmt take(target_);
    int64_t got = 0;
    SQLLEN ind = 0;
    take.BindCol(SQL_C_SBIGINT, 1, &got, sizeof got, &ind);
    take.ExecDirect(writer_.TakeLock(kPassLockPrefix).c_str());
    // Only a 1 means the lock was obtained; no row, NULL or another number counts as refused.
    return take.Fetch() && ind != SQL_NULL_DATA && got == 1;
}

bool TargetLock::Claim()
{
    RunOn(target_, kClaimTable);
    // This node's claim belongs to no live pass: a live one would hold the
    // session lock this pass holds now.
    VIZ_String stale;
    // The server's UTC clock decides: with a limit of 600 seconds, another node's row last seen
    // 601 seconds ago goes, one seen 599 seconds ago stays.
    stale.format("delete from qvcdr_pass_claim where NAME = 'pass' and (NODE = %s or SEEN < utc_timestamp() - "
                 "interval %d second)",
                 kThisNode, staleSeconds_);
    RunOn(target_, stale);
    try {
        RunOn(target_, VIZ_String("insert into qvcdr_pass_claim values ('pass', ") + kThisNode + ", connection_id(), substring_index(user(), '@', -1), utc_timestamp(), utc_timestamp())");
    } catch (const ODBC_Exception& e) {
        // Another node's pass claimed it, or committed its claim first.
        if (!e.DuplicateKey() && !e.Deadlock())
            throw;
        // claimed_ stays false, so Refresh and the destructor leave the winner's row alone.
        return false;
    }
    claimed_ = true;
    return true;
}

void TargetLock::FindHolder()
{
    if (writer_.dialect.id == 1) {
        try {
            holder_ = FirstText(target_, "select concat(HOST, ' since ', date_format(SINCE, '%Y-%m-%d %H:%i:%s'), "
                                         "' UTC') from qvcdr_pass_claim where NAME = 'pass'");
        } catch (const ODBC_Exception& e) {
            REPL_LOG(2, "No claim of the external DB to read: %s\n", MaskAccount(e.what(), account_).c_str());
        }
    }
    const VIZ_String query = writer_.LockHolder(kPassLockPrefix);
    if (holder_.empty() && !query.empty())
        holder_ = FirstText(target_, query);
}

void TargetLock::Refresh()
{
    // Connection ids are unique per server only, so the node is compared too.
    if (claimed_)
        RunOn(target_, VIZ_String("update qvcdr_pass_claim set SEEN = utc_timestamp() where NAME = 'pass' and "
                                  "HOLDER = connection_id() and NODE = ") +
                  kThisNode);
}

TargetLock::~TargetLock()
{
    try {
        if (claimed_)
            RunOn(target_, VIZ_String("delete from qvcdr_pass_claim where NAME = 'pass' and HOLDER = "
                                      "connection_id() and NODE = ") +
                      kThisNode);
        if (sessionLock_)
            RunOn(target_, writer_.GiveLockBack(kPassLockPrefix));
    } catch (const ODBC_Exception& e) {
        // An exception leaving a destructor would end the process, so it stops here.
        REPL_LOG(1, "The external DB's pass lock was not given back: %s\n", MaskAccount(e.what(), account_).c_str());
    }
}
