// SQLExecuteJob: runs one client SQL text through the database manager and
// sends the rows in TSelectResult messages of at most 32 rows, "more" set
// on every message but the last. The cancel flag, read once after the
// query, turns every status into 5; a database failure is one message with
// no rows and status 2.
//
// Ownership: owns its TSQLExecute argument (taken over from the call).
// Threads: runs on a pool thread. Failures: reported to the client, never
// thrown.
#pragma once

#include "engine/database/db_server_impl.h"
#include "vuro/ipc/vuro_ipc_support.h"

class SQLExecuteJob : public DBJob {
public:
    static constexpr size_t kRowsPerMessage = 32;

    SQLExecuteJob(DBServer_impl* servant, IPC_DA_DBServer::TSQLExecute* argument);
    void run() override;

private:
    VURO_Value<IPC_DA_DBServer::TSQLExecute> argument_;
};
