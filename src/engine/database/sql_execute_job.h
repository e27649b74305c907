// SQLExecuteJob: runs one client SQL text through the database manager and
// sends the rows in TSelectResult messages of at most 32 rows, "more" set
// on every message but the last. The cancel flag, read when the first
// message goes out, turns every status into 5; a cancel that comes later
// ends the statement, and the result ends with a message of no rows and
// status 5. A database failure ends it with a message of no rows and status
// 2 (rows read but not yet sent are dropped).
//
// The statement runs on a connection of the client's own for at most the
// time limit of the setting db_sql_time_limit (DataBaseManager::
// ExecuteClientSql); a statement that runs out ends with status 2 and the
// text "The statement ran longer than N s". The rows are sent as the back
// end reads them, so the job holds one message's rows and never the whole
// result. A statement that writes rows, or one on a back end without
// connections of the client's own, runs under the manager lock, so every
// message sent there may wait at most kStallLimitMs for the client: a
// client that stops reading loses its callback connection after that, and
// the query runs to its end unsent, instead of holding up the archive and
// the engine's stop for the connection's full write limit.
//
// Asked by the pool to give way to a client that waits for a worker, the
// statement ends as cancelled, but with status 2 and the text of kGaveWay:
// the client did not cancel it.
//
// Ownership: owns its TSQLExecute argument (taken over from the call).
// Threads: runs on a pool thread. Failures: reported to the client, never
// thrown.
#pragma once

#include <vector>

#include "engine/database/database_interface.h"
#include "engine/database/db_server_impl.h"
#include "vuro/ipc/vuro_ipc_support.h"

class SQLExecuteJob : public DBJob {
public:
    static constexpr size_t kRowsPerMessage = 32;
    static constexpr int kStallLimitMs = 3000;

    static constexpr const char* kGaveWay = "The statement gave way to another client's request";

    SQLExecuteJob(DBServer_impl* servant, IPC_DA_DBServer::TSQLExecute* argument);
    void run() override;
    bool GiveWay() override;

private:
    // Sends the held rows (possibly none) as one message and empties them.
    void SendHeld(bool more, int timeout_ms);

    VURO_Value<IPC_DA_DBServer::TSQLExecute> argument_;
    DbColumns columns_;
    std::vector<DbRow> held_;
    // The status code of every message, fixed by the first one.
    int code_ = -1;
    std::atomic<bool> gave_way_{false};
};
