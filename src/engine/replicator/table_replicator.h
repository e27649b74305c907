// One replication pass's table work: making a target table's columns and
// indexes follow its source table (ReplicateStructure) and copying the rows
// that are new since the last pass, or all rows of a table without a "ts"
// column (ReplicateData); the bookkeeping table "version", the upgrade texts
// and the two one-time repairs of the external database.
//
// Sound forms: every name goes into SQL quoted in its server's dialect;
// the source rows of a table with "ts" are read in "ts" order, so a copy cut
// short leaves the target a prefix of the source and the next pass copies
// the rest; a text that does not fit its fetch buffer is an error for the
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

private:
    void Status(const VIZ_String& text);
    void Statusf(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);

    RowBuffer m_rowBuffer;
    int16_t m_version = 0; // the QV system's schema version
    dbc m_source;
    dbc m_target;
    CdrStatusSink& m_status;
    VIZ_String m_entry;
};
