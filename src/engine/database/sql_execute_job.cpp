#include "engine/database/sql_execute_job.h"

#include "engine/database/database_manager.h"
#include "engine/database/db_server_log.h"
#include "viz/viz_exception.h"

using IPC_DA_DBClient::TColumnValue;
using IPC_DA_DBClient::TSelectResult;
using IPC_DA_DBClient::TSelectRow;

SQLExecuteJob::SQLExecuteJob(DBServer_impl* servant, IPC_DA_DBServer::TSQLExecute* argument)
    : DBJob(servant, JobId{IPC_DA_DBServer::opSQLExecute, argument->id})
{
    vuro_move(&argument_.value, argument);
}

bool SQLExecuteJob::GiveWay()
{
    gave_way_.store(true);
    Cancel();
    return true;
}

void SQLExecuteJob::SendHeld(bool more, int timeout_ms)
{
    static char empty[] = "";
    if (code_ < 0)
        code_ = gave_way_.load() ? 2 : Cancelled() ? 5
                                                   : 0;
    TSelectResult message{};
    message.id = argument_.value.id;
    message.error = {code_, 0, empty};
    // The message points into the held rows: nothing is copied.
    std::vector<TSelectRow> rows(held_.size());
    std::vector<std::vector<TColumnValue>> values(held_.size());
    for (size_t i = 0; i < held_.size(); ++i) {
        const DbRow& row = held_[i];
        values[i].resize(row.size());
        for (size_t c = 0; c < row.size(); ++c) {
            values[i][c].name = const_cast<char*>(c < columns_.size() ? columns_[c].c_str() : "");
            values[i][c].value = const_cast<char*>(row[c].c_str());
        }
        rows[i].columns = {static_cast<vuro_uint32_t>(row.size()), values[i].data()};
    }
    message.rows = {static_cast<vuro_uint32_t>(rows.size()), rows.data()};
    message.more = more;
    if (!more)
        EndShare();
    connection_.Send([&](IPC_DA_DBClient::DBClient_client_stub& s) { s.SelectResult(&message); }, timeout_ms);
    held_.clear();
}

void SQLExecuteJob::run()
{
    const char* sql = argument_.value.statement ? argument_.value.statement : "";
    held_.reserve(kRowsPerMessage);
    try {
        VIZ_Debug_Print(dbsrv_group(), 2, "SQL:invoke %s\n", sql);
        // A full message goes out when the next row shows that another
        // message follows; the last one goes out after the query. A cancel
        // ends the statement: between rows here, and inside a long step
        // through the stop check.
        DataBaseManager::instance()->ExecuteClientSql(
            sql, &columns_,
            [this](DbRow& row) {
                if (Cancelled())
                    throw VIZ_Exception("Cancelled");
                if (held_.size() == kRowsPerMessage)
                    SendHeld(true, kStallLimitMs);
                held_.push_back(std::move(row));
            },
            [this] { return Cancelled(); });
        VIZ_Debug_Print(dbsrv_group(), 2, "SQL:invoke done %s\n", sql);
    } catch (const VIZ_Exception& e) {
        // The rows held back are dropped: the result ends with one message
        // of no rows that says why (cancelled, or the failure's text).
        held_.clear();
        const bool gave_way = gave_way_.load();
        const bool cancelled = Cancelled() && !gave_way;
        if (!cancelled && !gave_way)
            dbsrv_peer_lines().client_sql.Print("Execution error: %s\n", e.what());
        const VIZ_String failure(gave_way ? kGaveWay : cancelled ? ""
                                                                 : e.what());
        TSelectResult message{};
        message.id = argument_.value.id;
        message.error = {cancelled ? 5 : 2, 0, const_cast<char*>(failure.c_str())};
        EndShare();
        connection_.Send([&](IPC_DA_DBClient::DBClient_client_stub& s) { s.SelectResult(&message); });
        return;
    }
    SendHeld(false, 0);
}
