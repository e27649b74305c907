// One replication pass's table work: making a target table's columns and
// indexes follow its source table (ReplicateStructure) and copying the rows
// that are new since the last pass, or all rows of a table without a "ts"
// column (ReplicateData); the bookkeeping table "version", the upgrade texts
// and the two one-time repairs of the external database.
//
// Sound forms: every name goes into SQL quoted in its server's dialect;
// the source rows of a table with "ts" are read in "ts" order, so a copy cut
// short leaves the target a prefix of the source and the next pass copies
// the rest; they are read in pages of bounded size (the driver holds a whole
// result in memory), and a stop waits for the end of a run of equal "ts"; a text that does not fit its fetch buffer is an error for the
// table, never copied cut short; a NULL in a key column never matches
// another row; date and time types compare by class, so an unchanged column
// is not altered again; the target's "fixFlags" is kept by the structure
// step and known to the model once added.
//
// Ownership: the replicator owns both connections (created on the process
// environment, connected by the pass) and its row buffer; the Servers and
// Tables it works on belong to the caller and must be built on its
// connections.
//
// Failures: ReplicateStructure raises ODBC_Exception to the pass; the
// other operations report through the status sink and return.
//
// Threads: one replication thread; only the timestamp repair takes a
// process-wide lock, so that one thread at a time runs it.
#pragma once

#include <cstdint>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"
#include "engine/replicator/cdr_status.h"
#include "viz/viz_string.h"

class VIZ_Thread;

class TableReplicator {
public:
    TableReplicator(CdrStatusSink& status, const char* entryName);
    ~TableReplicator();
    TableReplicator(const TableReplicator&) = delete;
    TableReplicator& operator=(const TableReplicator&) = delete;

    dbc& Source() { return m_source; }
    dbc& Target() { return m_target; }

    void ReplicateStructure(Table& source, Table& target);
    // thread: asked for a stop between rows; null for the table "version".
    void ReplicateData(Table& source, Table& target, VIZ_Thread* thread);

    // The creation-time check (with DB fix #4 when the target was filled in
    // the QV system's local time) and the upgrades; false when the pass ends
    // here (the status says why). Only when the target has "version".
    bool CheckVersion(Server& source, Server& target, VIZ_Thread* thread);
    // Copies "version" and keeps the target's own fix flags; returns them.
    int64_t ReplicateVersion(Table& source, Table& target);
    // DB fix #4: the target's times, read in the QV system's local time,
    // moved to UTC in one transaction. True when it was committed.
    bool FixTimestamps(Server& source, Server& target, int64_t flags, VIZ_Thread* thread);
    void ShiftTimestamps(Server& target, const char* table, long offset);
    // DB fix #2 (empty texts and zero ids become NULL), behind the gate of
    // the log group "fix_null" (maximum level 10 or more).
    void FixNulls(Server& target, int64_t flags, VIZ_Thread* thread);

    int16_t Version() const { return m_version; }
    // Test hook: the pause of the creation-time check (100 s).
    void SetVersionPause(int milliseconds) { m_versionPauseMs = milliseconds; }
    // Rows per page of the source read (1000); at least 1.
    void SetPageRows(unsigned rows) { m_pageRows = rows ? rows : 1; }

private:
    void Status(const VIZ_String& text);
    void Statusf(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
    void RunUpgrades(Server& target, int16_t targetVersion);
    void CopyRow(Table& source, const SQLDialect& td, const VIZ_String& targetName, const VIZ_String& targetList,
                 const Table_Index* key, bool indexed);

    RowBuffer m_rowBuffer;
    int16_t m_version = 0; // the QV system's schema version
    dbc m_source;
    dbc m_target;
    CdrStatusSink& m_status;
    VIZ_String m_entry;
    int m_versionPauseMs = 100000;
    unsigned m_pageRows = 1000;
};
