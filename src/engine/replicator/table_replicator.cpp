/*
 * Brings a target table's columns and indexes into line with its source table, then lets a
 * TablePass copy the rows. Both steps work on the same Table models, which the column step keeps
 * in line with the database, so that the index step and the copy see the columns as they now are.
 * ODBC errors of the structure step reach the caller; those of the copy become a status and an
 * entry in failed_, except for "version". Further sessions are opened at first need and kept from
 * table to table, and status texts pass one place that masks the account word.
 */
#include "engine/replicator/table_replicator.h"

#include <cstdarg>
#include <cstring>

#include "engine/odbc/odbc_log.h"
#include "engine/replicator/table_pass.h"
#include "viz/viz_thread.h"

namespace {

// Case is ignored: "FixFlags" and "fixflags" are one name, so a server that reports names in
// another case causes no drop and no new creation.
bool SameName(const VIZ_String& a, const VIZ_String& b) { return Lower(a) == Lower(b); }

// Date and time types are one class: a driver may report a datetime column
// as 9, 11, 91 or 93, and the dialects report what they created as 9 or 11.
int TypeClass(SQLSMALLINT type)
{
    // A target column reported as 93 and a dialect's 11 both give SQL_TIMESTAMP and count as
    // equal; a type outside this class stands for itself.
    switch (type) {
    case SQL_DATE:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
        return SQL_TIMESTAMP;
    default:
        return type;
    }
}

// An index all of whose columns were dropped went with them.
bool Gone(const Table_Index& index) { return index.columns.size() == 0; }

} // namespace

// The sessions are only created here, not connected. Each list holds one initializer per session
// and changes together with kSourceCountSessions or kTargetCountSessions. The sink is held by
// reference and must outlive the replicator.
TableReplicator::TableReplicator(CdrStatusSink& status, const char* entryName)
    : source_(GetODBCEnvironment()), target_(GetODBCEnvironment()),
      sourceCounts_{dbc(GetODBCEnvironment()), dbc(GetODBCEnvironment()), dbc(GetODBCEnvironment())},
      targetCounts_{dbc(GetODBCEnvironment()), dbc(GetODBCEnvironment()), dbc(GetODBCEnvironment())},
      status_(status), entry_(entryName)
{
}

TableReplicator::~TableReplicator() = default;

void TableReplicator::Status(const VIZ_String& text) { status_.SetCdrStatus(Masked(text), entry_); }

VIZ_String TableReplicator::Masked(const VIZ_String& text) const { return MaskAccount(text, account_); }

// Formats first and masks afterwards in Status, so an account word that came in through an
// argument is masked too.
void TableReplicator::Statusf(const char* format, ...)
{
    VIZ_String text;
    va_list args;
    va_start(args, format);
    text.vformat(format, args);
    va_end(args);
    Status(text);
}

void TableReplicator::ReplicateStructure(Table& source, Table& target)
{
    REPL_LOG(5, "DataReplicatorThread::ReplicateStructure\n");
    const bool version = IsVersion(source);
    if (!version)
        Statusf("Processing columns of table %s ", source.Name().c_str());
    const SQLDialect& targetDialect = DialectOf(target);
    // Columns go first: an index can only be created once its columns exist, and dropping columns
    // may take whole indexes along, which the index step then skips.
    ReplicateColumns(source, target, targetDialect);
    if (!version)
        Statusf("Processing indexes of table %s ", source.Name().c_str());
    REPL_LOG(5, "DataReplicatorThread::ReplicateStructure checking indexes in table %s\n", source.Name().c_str());
    ReplicateIndexes(source, target, targetDialect);
}

void TableReplicator::ReplicateColumns(Table& source, Table& target, const SQLDialect& targetDialect)
{
    const bool version = IsVersion(source);
    for (uint32_t i = 0; i < source.Columns().size(); ++i) {
        const Table_Column& s = source.Columns()[i];
        Table_Column* t = target.FindColumn(s.name.c_str());
        if (t) {
            REPL_LOG(5, "DataReplicatorThread::ReplicateStructure field %s:%s is found in remote db\n",
                     source.Name().c_str(), s.name.c_str());
            // The type the target's server would report for this source column; the target is
            // compared with this, not with the source's own code, which may differ between
            // dialects.
            const SQLSMALLINT reported = s.type->dialect[targetDialect.id].reported;
            bool alter;
            if (!s.native.empty() && !t->native.empty() && targetDialect.id == 1) {
                // Both sides state their exact types: any difference, of
                // size, sign, character set or collation, is altered.
                alter = !SameName(s.native, t->native);
            } else {
                alter = TypeClass(t->sqlType) != TypeClass(reported);
                // Size counts for these two types only: a varchar of 50 against a source of 80 is
                // altered, while a differing size of a number is not looked at.
                if (!alter && (t->sqlType == SQL_CHAR || t->sqlType == SQL_VARCHAR) && t->size != s.size)
                    alter = true;
            }
            if (alter) {
                REPL_LOG(5, "DataReplicatorThread::ReplicateStructure altering field %s:%s\n",
                         source.Name().c_str(), s.name.c_str());
                target.AlterColumn(s);
                // The model follows only after the alteration went through, so an exception from
                // it leaves the old description in place.
                t->sqlType = s.sqlType;
                t->type = s.type;
                t->size = s.size;
                t->native = s.native;
            }
        } else {
            REPL_LOG(5, "DataReplicatorThread::ReplicateStructure creating field %s:%s\n", source.Name().c_str(),
                     s.name.c_str());
            target.AddColumn(s);
        }
    }

    // Counting down keeps the positions still to visit valid when a drop shortens the list. The
    // name is a copy, as the column it came from may be gone after the drop.
    for (uint32_t i = target.Columns().size(); i-- > 0;) {
        const VIZ_String name = target.Columns()[i].name;
        // The target keeps its own fix flags in "version".
        if (version && SameName(name, "fixFlags"))
            continue;
        if (!source.FindColumn(name.c_str()))
            target.DropColumn(name.c_str());
    }
}

void TableReplicator::ReplicateIndexes(Table& source, Table& target, const SQLDialect& targetDialect)
{
    // Drops on the server only and leaves target.Indexes() as it is, so the loops below may go on
    // using their positions.
    auto dropIndex = [&](const VIZ_String& index) {
        REPL_LOG(5, "DataReplicatorThread::ReplicateStructure dropping index %s:%s\n", source.Name().c_str(),
                 index.c_str());
        VIZ_String sql = "drop index " + targetDialect.Quote(index.c_str()) + " on " +
            targetDialect.Quote(target.Name().c_str());
        QuotedStmt s(target_);
        s.ExecDirect(sql.c_str());
    };

    for (uint32_t i = 0; i < source.Indexes().size(); ++i) {
        const Table_Index& si = source.Indexes()[i];
        // A target holds one index of a name: the source's first of that
        // name (its primary key before a user's index named "primary_key").
        bool named = false;
        for (uint32_t k = 0; k < i && !named; ++k)
            named = SameName(source.Indexes()[k].name, si.name);
        if (named)
            continue;
        const Table_Index* ti = nullptr;
        // An index whose columns are all gone is passed over, so it is created anew without a drop
        // that would find nothing.
        for (uint32_t k = 0; k < target.Indexes().size() && !ti; ++k)
            if (!Gone(target.Indexes()[k]) && SameName(target.Indexes()[k].name, si.name))
                ti = &target.Indexes()[k];
        if (ti) {
            // Equal means the same columns in the same order: (a, b) against (b, a) is dropped and
            // created again. With differing counts the loop does not run, so neither list is read
            // past its end.
            bool equal = ti->columns.size() == si.columns.size();
            for (uint32_t k = 0; equal && k < si.columns.size(); ++k) {
                const VIZ_String& sc = source.Columns()[(uint32_t)si.columns[k]].name;
                const VIZ_String& tc = target.Columns()[(uint32_t)ti->columns[k]].name;
                REPL_LOG(5,
                         "DataReplicatorThread::ReplicateStructure comparing table %s index %s field %s AND table "
                         "%s index %s field %s\n",
                         source.Name().c_str(), si.name.c_str(), sc.c_str(), target.Name().c_str(),
                         ti->name.c_str(), tc.c_str());
                equal = SameName(sc, tc);
            }
            if (equal)
                continue;
            // The old index goes first, since the new one takes the same name on the same table.
            dropIndex(ti->name);
        }
        target.CreateIndex(source, si);
    }

    // What is left are indexes whose name the source does not have; those created or kept above
    // are found by name and stay.
    for (uint32_t k = 0; k < target.Indexes().size(); ++k) {
        const Table_Index& ti = target.Indexes()[k];
        if (Gone(ti))
            continue;
        bool known = false;
        for (uint32_t i = 0; i < source.Indexes().size() && !known; ++i)
            known = SameName(source.Indexes()[i].name, ti.name);
        if (!known)
            dropIndex(ti.name);
    }
}

// If A fails, then B, then A again, failed_ holds A and B, and firstError_ keeps A's first text.
// That text is stored unmasked and has to go out through Status.
void TableReplicator::Failed(const VIZ_String& table, const char* text)
{
    for (uint32_t k = 0; k < failed_.size(); ++k)
        if (failed_[k] == table)
            return;
    // Must come before the push_back: the empty list is what marks the first failure.
    if (failed_.empty())
        firstError_ = text;
    failed_.push_back(table);
}

void TableReplicator::ReplicateData(Table& source, Table& target, VIZ_Thread* thread)
{
    REPL_LOG(5, "TableReplicator::ReplicateData table %s\n", source.Name().c_str());
    const bool version = IsVersion(source);
    if (!version)
        Statusf("Processing table %s", source.Name().c_str());
    if (!source_.IsConnected() || !target_.IsConnected())
        return;
    TablePass::Progress progress;
    // For "version" the function stays empty, and the pass publishes no progress.
    if (!version)
        progress = [this](const VIZ_String& text) { Status(text); };
    try {
        TablePass::Aside aside;
        if (!version) {
            aside.source = Further(sourceCounts_, kSourceCountSessions, source_, DialectOf(source), sourceCountsTried_, false);
            aside.target = Further(targetCounts_, kTargetCountSessions, target_, DialectOf(target), targetCountsTried_, true);
        }
        // The pass lives inside the try block, so its destructor has ended the transactions it
        // opened before the handler below reports the error.
        TablePass pass(source_, target_, std::move(aside), rowBuffer_, source, target,
                       {pageRows_, pageBytes_, overlapSeconds_}, std::move(progress), account_);
        // A table replaced whole is a success and is only noted in differed_; the outcomes Copied
        // and Stopped leave no entry.
        if (pass.Run(thread) == TablePass::Outcome::CopiedWhole)
            differed_.push_back(source.Name());
    } catch (const ODBC_Exception& e) {
        // "version" not kept ends the pass, at the caller.
        if (version)
            throw;
        Statusf("Error during data replication: %s", e.what());
        Failed(source.Name(), e.what());
    }
}

// Returns the sessions usable for the next table, perhaps none. The pointers lead into the
// replicator's own arrays. The early return leaves tried unset, so a later call can still make the
// first attempt.
std::vector<dbc*> TableReplicator::Further(dbc* sessions, size_t count, dbc& like, const SQLDialect& dialect,
                                           bool& tried, bool idle)
{
    std::vector<dbc*> open;
    if (!like.IsConnected() || dialect.id != 1)
        return open;
    // One after the other: the driver's connect writes data of the
    // environment's that two at once would share.
    auto connect = [&](dbc& session) {
        // A session that connected but could not be set up is dropped as well: without the common
        // settings its "ts" comparisons could run in another time zone.
        try {
            session.ConnectLike(like);
            SetUpSession(session, dialect, idle ? idleSeconds_ : 0);
        } catch (const ODBC_Exception& e) {
            REPL_LOG(1, "No further session of a database: %s\n", Masked(e.what()).c_str());
            Drop(session);
        }
    };
    for (size_t k = 0; k < count; ++k) {
        dbc& session = sessions[k];
        if (!tried) {
            // Only the first call connects unopened sessions. One that failed then, or failed to
            // reopen later, is not tried again, so an unreachable server does not cost a
            // connection attempt at every table.
            connect(session);
        } else if (session.IsConnected() && !Answers(session)) {
            // Idle while other tables were copied, the server may have
            // dropped it (the target's idle time-out): opened again.
            Drop(session);
            // The disconnect failed, so the session cannot be connected anew; it is left out for
            // this table and asked again before the next.
            if (session.IsConnected())
                continue;
            connect(session);
        }
        if (session.IsConnected())
            open.push_back(&session);
    }
    tried = true;
    return open;
}

void TableReplicator::Drop(dbc& session) const noexcept
{
    // A failed disconnect is only logged, because this also runs inside the handler of a failed
    // connect and must not raise from there.
    try {
        if (session.IsConnected())
            session.Disconnect();
    } catch (const ODBC_Exception& e) {
        REPL_LOG(2, "A further session was not closed: %s\n", Masked(e.what()).c_str());
    }
}
