// The table "version", the upgrade texts and the two one-time repairs of
// the external database.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/odbc/odbc_log.h"
#include "engine/odbc/odbc_value.h"
#include "engine/replicator/fix_null_log.h"
#include "engine/replicator/table_replicator.h"
#include "viz/viz_singleton.h"
#include "viz/viz_thread.h"

namespace {

// FixNulls asks this group for level 10 before it changes anything, so the group's settings decide
// whether DB fix #2 runs at all.
struct FixNullGroup : VIZ_Debug_Group {
    FixNullGroup() : VIZ_Debug_Group("fix_null", true, 1, VIZ_Debug_Settings::default_flags) {}
};

// The column order is fixed by ReadVersion, which binds CreatedAt as column 1 and version as
// column 2.
const char* const version_query = "select CreatedAt, version from version;";

struct VersionRow {
    TIMESTAMP_STRUCT createdAt{};
    int16_t version = 0;
    bool found = false;
};

// Fetches only the first row. With no row, found is false and the fields stay zero, so callers see
// version 0 and day 0 rather than an error. A failing query raises.
VersionRow ReadVersion(dbc& connection)
{
    VersionRow row;
    stmt s(connection);
    SQLLEN ind[2] = {0, 0};
    s.BindCol(SQL_C_TIMESTAMP, 1, &row.createdAt, sizeof row.createdAt, &ind[0]);
    s.BindCol(SQL_C_SSHORT, 2, &row.version, sizeof row.version, &ind[1]);
    s.ExecDirect(version_query);
    row.found = s.Fetch();
    return row;
}

// The fix flags of the target's "version"; a NULL (a column not yet
// written) counts as no fix recorded. No row: 0.
int64_t ReadFixFlags(dbc& target)
{
    int64_t flags = 0;
    SQLLEN ind = 0;
    stmt s(target);
    s.BindCol(SQL_C_SBIGINT, 1, &flags, sizeof flags, &ind);
    s.ExecDirect("select fixFlags from version;");
    if (!s.Fetch() || ind == SQL_NULL_DATA)
        return 0;
    return flags;
}

// For statements without a result to read: each call gets its own statement handle, and errors
// reach the caller as exceptions.
void Run(dbc& connection, const char* sql)
{
    QuotedStmt s(connection);
    s.ExecDirect(sql);
}

// The source's session back in the zone every session of a pass works in,
// after a read in the QV system's local time.
void RestoreSourceZone(Server& source)
{
    if (source.GetDialect())
        SetUpSession(*source.GetDbc(), *source.GetDialect());
}

// Overwrites the whole flag value, so callers must pass the old flags with their new bit added, as
// in flags | 2. A negative value is stored as it is and later bars both repairs.
void WriteFixFlags(dbc& target, int64_t flags)
{
    VIZ_String sql;
    sql.format("update version set fixFlags = %lld", (long long)flags);
    Run(target, sql.c_str());
}

// Both repairs ask this first. FixNulls also relies on it to use the "session" table without a
// null check.
bool HasRepairTables(Server& target)
{
    return target.FindTable("session") && target.FindTable("aainput") && target.FindTable("sessfilter");
}

// "Timestamp does not match<attempt> qv <time> ext <time>".
void LogTimes(const char* attempt, const TIMESTAMP_STRUCT& qv, const TIMESTAMP_STRUCT& ext)
{
    REPL_LOG(0, "Timestamp does not match%s qv %02d/%02d/%02d %02d:%02d:%02d ext %02d/%02d/%02d %02d:%02d:%02d\n",
             attempt, qv.year, qv.month, qv.day, qv.hour, qv.minute, qv.second, ext.year, ext.month, ext.day,
             ext.hour, ext.minute, ext.second);
}

// Only one replication thread at a time runs DB fix #4.
std::mutex& FixTimestampsLock()
{
    // A function-local static is constructed once, at the first call, even when several threads
    // arrive together.
    static std::mutex lock;
    return lock;
}

// The tables whose ts column FixTimestamps shifts. A table the target lacks is skipped, but one
// that exists without ts makes its update fail, which rolls back the whole fix.
const char* const shifted_tables[] = {
    "aainput",
    "acdgroup",
    "acdqueue",
    "agentgrouppresence",
    "agentlogin",
    "agentpresence",
    "cadvalue",
    "callbackattempt",
    "callbackrequest",
    "callnote",
    "callsummary",
    "customuserfield",
    "customuserfieldname",
    "device",
    "discretedates",
    "qvuser",
    "sessfilter",
    "session",
    "userpresence",
    "userpresencebackup",
    "voicemail",
};

// The parts of one statement: "update table set column = null where condition". They go into the
// text unquoted, so they must be plain names and valid SQL in either dialect.
struct NullFix {
    const char* table;
    const char* column;
    const char* condition;
};

// Order matters: the servicetypeid entries test whether servicename is null, so they must follow
// the servicename entries that may have just set it to null. Placed earlier, they would miss those
// rows.
const NullFix null_fixes[] = {
    {"aainput", "AAEXTENSION", "AAEXTENSION = ''"},
    {"aainput", "AANAME", "AANAME = ''"},
    {"aainput", "INPUT", "INPUT = ''"},
    {"aainput", "ACTIONSTRING", "ACTIONSTRING = ''"},
    {"sessfilter", "USERID1", "USERID1 = 0"},
    {"sessfilter", "USERID2", "USERID2 = 0"},
    {"sessfilter", "USERIDR", "USERIDR = 0"},
    {"sessfilter", "USERIDM", "USERIDM = 0"},
    {"session", "extensionid1", "extensionid1 = 0"},
    {"session", "extensionid2", "extensionid2 = 0"},
    {"session", "servicename1", "servicename1 = ''"},
    {"session", "servicename2", "servicename2 = ''"},
    {"session", "servicetypeid1", "servicename1 is null"},
    {"session", "servicetypeid2", "servicename2 is null"},
    {"session", "LOCATION1", "LOCATION1 = ''"},
    {"session", "LOCATION2", "LOCATION2 = ''"},
    {"session", "TRUNKGROUPNAME1", "TRUNKGROUPNAME1 = ''"},
    {"session", "TRUNKGROUPNAME2", "TRUNKGROUPNAME2 = ''"},
    {"session", "SESSIONIDTRANSFEREDFROM", "SESSIONIDTRANSFEREDFROM = 0"},
    {"session", "SESSIONIDTRANSFEREDTO", "SESSIONIDTRANSFEREDTO = 0"},
    {"session", "SERVICEEXTENSION1", "SERVICEEXTENSION1 = ''"},
    {"session", "SERVICEEXTENSION2", "SERVICEEXTENSION2 = ''"},
    {"session", "MISSEDUSERID2", "MISSEDUSERID2 = 0"},
    {"session", "NOTABLECALLID", "NOTABLECALLID = 0"},
    {"session", "RESPONSIBLEUSEREXTENSIONID", "RESPONSIBLEUSEREXTENSIONID = 0"},
    {"session", "ORIGINATINGLEGID", "ORIGINATINGLEGID = 0"},
    {"session", "DEVICEID1", "DEVICEID1 = 0"},
    {"session", "DEVICEID2", "DEVICEID2 = 0"},
    {"session", "CADTEMPLATEID", "CADTEMPLATEID = 0"},
    {"session", "CADTEMPLATEID2", "CADTEMPLATEID2 = 0"},
    {"session", "ACCOUNTCODE", "ACCOUNTCODE = ''"},
    {"session", "ACCOUNTCLIENT", "ACCOUNTCLIENT = ''"},
};

} // namespace

// Unlike CheckVersion, this lets a read error go to the caller. A source without a version row
// gives 0.
void TableReplicator::ReadSourceVersion() { version_ = ReadVersion(source_).version; }

VIZ_Debug_Group* fix_null_group() { return VIZ_Singleton<FixNullGroup>::instance(); }

// Returns true when the pass can go on: the target has no version table yet, or the creation times
// agree and any upgrades ran. A stop request, an error or differing times give false, and so does
// a successful timestamp repair.
bool TableReplicator::CheckVersion(Server& source, Server& target, VIZ_Thread* thread)
{
    if (!target.FindTable("version"))
        return true;
    VersionRow ext;
    try {
        ext = ReadVersion(target_);
    } catch (const ODBC_Exception& e) {
        Statusf("Error when checking external DB version, perhaps your external DB format is too old: %s", e.what());
        return false;
    }
    // The pause holds up a service stop unless a stop request ends it.
    if (thread) {
        thread->stop_event().wait(versionPauseMs_);
        if (thread->stop_requested())
            return false;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(versionPauseMs_));
    }
    try {
        VersionRow qv = ReadVersion(source_);
        version_ = qv.version;
        // Day 0 means that the target has no version row or no real creation time, so there is
        // nothing to compare. Its version is then still compared below; without a row it counts as
        // 0.
        if (ext.createdAt.day != 0 && !(qv.createdAt == ext.createdAt)) {
            LogTimes("", qv.createdAt, ext.createdAt);
            // MySQL gives TIMESTAMP values in the session's zone, so this second read shows the
            // same instant in the server's local time. With a server two hours ahead of UTC, a
            // first read of 10:00 becomes 12:00. A target holding 12:00 is then the same database,
            // written in local time, and can be repaired.
            Run(source_, "set time_zone = 'SYSTEM'");
            VersionRow local = ReadVersion(source_);
            if (local.found)
                qv = local;
            else
                REPL_LOG(0, "Cant fetch second ts\n");
            RestoreSourceZone(source);
            if (qv.createdAt == ext.createdAt) {
                const int64_t flags = ReadFixFlags(target_);
                // Bit 4 records that fix #4 is done; shifting twice would spoil the times.
                // Negative flags, which ReplicateVersion stores when it has just added the column,
                // also rule the repair out.
                if (flags >= 0 && HasRepairTables(target) && !(flags & 4)) {
                    // A failed fix keeps its error as the status.
                    if (FixTimestamps(source, target, flags, thread))
                        Status("Finished fix timestamp");
                } else {
                    Status("Can't fix timestamp");
                }
                // False even after a successful fix. The fix shifts CreatedAt too, so the next
                // call finds equal times and gets past this branch.
                return false;
            }
            LogTimes(" 2", qv.createdAt, ext.createdAt);
            Status("CDR DB creation time does not match external DB creation time. Assumed to be different DB.");
            return false;
        }
        // Any difference starts the upgrades, including a target version higher than the source's.
        if (version_ != ext.version)
            RunUpgrades(target, ext.version);
    } catch (const ODBC_Exception& e) {
        Statusf("Error when checking external DB version: %s", e.what());
        return false;
    }
    return true;
}

// Runs the source's upgrade texts on the target in version order. The first failure raises to
// CheckVersion, so no later text runs after one that failed.
void TableReplicator::RunUpgrades(Server& target, int16_t targetVersion)
{
    const SQLDialect* dialect = target.GetDialect();
    if (!dialect)
        throw ODBC_Exception("upgrades: the external database's dialect is unknown");
    Status("Running DB upgrades");
    VIZ_String sql;
    // The dialect's key names the column that holds the texts for that dialect. The target's own
    // version is included: a target at 5 gets the texts of 5, 6 and 7.
    sql.format("select %s from upgrade where version >= %d order by version", dialect->key, (int)targetVersion);
    stmt s(source_);
    char text[4096];
    SQLLEN ind = 0;
    s.BindCol(SQL_C_CHAR, 1, text, sizeof text, &ind);
    s.ExecDirect(sql.c_str());
    while (s.Fetch()) {
        if (ind == SQL_NULL_DATA)
            continue;
        // A text cut by the buffer could mean something else: never run it.
        if (ind < 0 || ind >= (SQLLEN)sizeof text)
            throw ODBC_Exception("an upgrade text does not fit its %d-byte buffer; upgrades stopped",
                                 (int)sizeof text);
        stmt u(target_);
        u.ExecDirect(text);
    }
}

// Brings over structure and data of "version" while keeping the target's own fix flags: they are
// read before ReplicateData and written back after it, whatever the copying does to the row.
int64_t TableReplicator::ReplicateVersion(Table& source, Table& target)
{
    ReplicateStructure(source, target);
    // Stays -1 when the target had no fixFlags column. Stored and returned, it keeps both
    // FixTimestamps and FixNulls from running on that database.
    int64_t flags = -1;
    if (target.FindColumn("fixFlags")) {
        flags = 0;
        try {
            flags = ReadFixFlags(target_);
        } catch (const ODBC_Exception& e) {
            Statusf("Error during data replication: %s", e.what());
        }
    } else {
        Run(target_, "alter table version add fixFlags bigint");
        // The model learns of it, so the next bookkeeping does not add it
        // again.
        target.AppendColumn("fixFlags", SQL_BIGINT, false, false, false, false);
    }
    ReplicateData(source, target, nullptr);
    WriteFixFlags(target_, flags);
    return flags;
}

// Adds the signed offset to ts: -7200 turns 12:00 into 10:00. Rows up to midnight of 2013-10-01
// stay as they are. Running it twice shifts twice, so it belongs inside the transaction of
// FixTimestamps.
void TableReplicator::ShiftTimestamps(Server& target, const char* table, long offset)
{
    Statusf("Running DB fix #4 for %s", table);
    const VIZ_String name = target.GetDialect()->Quote(table);
    const VIZ_String sql =
        "update " + name + " set ts = " + target.Writer().AddSeconds("ts", offset) + " where ts > '2013-10-01'";
    Run(target_, sql.c_str());
}

// Returns true only once the commit has succeeded. ODBC errors do not leave the method; they
// become the status or a log line.
bool TableReplicator::FixTimestamps(Server& source, Server& target, int64_t flags, VIZ_Thread* thread)
{
    std::lock_guard<std::mutex> guard(FixTimestampsLock());
    bool committed = false;
    try {
        if (!target.GetDialect())
            throw ODBC_Exception("DB fix #4: the external database's dialect is unknown");
        // Makes the shifts, the flag and the new CreatedAt one transaction. Otherwise a fix broken
        // off halfway would shift the finished tables again on the next run.
        target_.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
        Status("Running DB fix #4. Do not turn off!");
        // The offset query needs the local zone: in a UTC session both of its times would be equal
        // and the offset 0.
        Run(source_, "set time_zone = 'SYSTEM'");
        ODBCWrapper::LongValue offset(0);
        // Local time to UTC in seconds. Two hours ahead of UTC, 10:00 minus 12:00 gives -7200.
        source.QueryValue("select unix_timestamp(UTC_TIMESTAMP) - unix_timestamp(CURRENT_TIMESTAMP)", &offset);
        bool stopped = false;
        for (const char* table : shifted_tables) {
            if (!target.FindTable(table)) {
                REPL_LOG(1, "DB fix #4: the external database has no table %s\n", table);
                continue;
            }
            ShiftTimestamps(target, table, (long)offset.GetValue());
            if (thread && thread->stop_requested()) {
                stopped = true;
                break;
            }
        }
        RestoreSourceZone(source);
        if (!stopped) {
            VIZ_String sql;
            // CreatedAt moves with the data, so that CheckVersion finds it equal to the source's
            // afterwards. Other flags are kept: 2 becomes 6.
            sql.format("update version set fixFlags = %lld, CreatedAt = ", (long long)(flags | 4));
            sql += target.Writer().AddSeconds("CreatedAt", (long)offset.GetValue());
            Run(target_, sql.c_str());
            target_.Transact(SQL_COMMIT);
            committed = true;
        }
    } catch (const ODBC_Exception& e) {
        Statusf("Error when fixing external DB: %s", e.what());
    }
    // Nothing of a failed or stopped fix stays.
    try {
        // Must come before autocommit is switched back on, because ODBC commits an open
        // transaction at that switch and would keep a half-done fix.
        if (!committed && target_.IsConnected())
            target_.Transact(SQL_ROLLBACK);
        if (target_.IsConnected())
            target_.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
        if (!committed && source_.IsConnected())
            RestoreSourceZone(source);
    } catch (const ODBC_Exception& e) {
        REPL_LOG(0, "DB fix #4: %s\n", Masked(e.what()).c_str());
    }
    return committed;
}

// Bit 2 is written only after the last update, so a stopped or failed run starts over from the
// first entry next time. Repeating is harmless, as the updates only set columns to null.
void TableReplicator::FixNulls(Server& target, int64_t flags, VIZ_Thread* thread)
{
    if (!fix_null_group()->is_enabled(10) || flags < 0 || !HasRepairTables(target) || (flags & 2))
        return;
    Status("Running DB fix #2");
    auto stopped = [&] { return thread && thread->stop_requested(); };
    try {
        for (const NullFix& f : null_fixes) {
            VIZ_String sql = VIZ_String("update ") + f.table + " set " + f.column + " = null where " + f.condition;
            Run(target_, sql.c_str());
            if (stopped())
                return;
        }
        Table* session = target.FindTable("session");
        // These two columns may be missing from the target, so each is looked up first. Their test
        // for empty text comes from the dialect writer instead of the fixed table.
        for (const char* column : {"accountName", "appName"}) {
            if (!session->FindColumn(column))
                continue;
            const VIZ_String sql =
                VIZ_String("update session set ") + column + " = null where " + target.Writer().IsEmptyText(column);
            Run(target_, sql.c_str());
            if (stopped())
                return;
        }
        WriteFixFlags(target_, flags | 2);
    } catch (const ODBC_Exception& e) {
        Statusf("Error when fixing external DB: %s", e.what());
    }
}
