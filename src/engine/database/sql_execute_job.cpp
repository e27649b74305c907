#include "engine/database/sql_execute_job.h"

#include <algorithm>
#include <vector>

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

void SQLExecuteJob::run()
{
    const char* sql = argument_.value.statement ? argument_.value.statement : "";
    const uint32_t id = argument_.value.id;
    DbRows rows;
    DbColumns columns;
    VIZ_String failure;
    bool failed = false;
    try {
        VIZ_Debug_Print(dbsrv_group(), 2, "SQL:invoke %s\n", sql);
        DataBaseManager::instance()->ExecuteSql(sql, &rows, &columns);
        VIZ_Debug_Print(dbsrv_group(), 2, "SQL:invoke done %s\n", sql);
    } catch (const VIZ_Exception& e) {
        failed = true;
        failure = e.what();
        VIZ_Debug_Print(dbsrv_group(), 0, "Execution error: %s\n", e.what());
    }

    TSelectResult message{};
    message.id = id;
    if (failed) {
        message.error = {2, 0, const_cast<char*>(failure.c_str())};
        connection_.Send([&](IPC_DA_DBClient::DBClient_client_stub& s) { s.SelectResult(&message); });
        return;
    }
    static char empty[] = "";
    message.error = {Cancelled() ? 5 : 0, 0, empty};

    // One message's rows point into the job's own results: nothing is
    // copied, and only one message is built at a time.
    std::vector<TSelectRow> out;
    std::vector<std::vector<TColumnValue>> values;
    size_t next = 0;
    do {
        const size_t n = std::min(kRowsPerMessage, rows.size() - next);
        out.assign(n, TSelectRow{});
        values.assign(n, {});
        for (size_t i = 0; i < n; ++i) {
            const DbRow& row = rows[next + i];
            values[i].resize(row.size());
            for (size_t c = 0; c < row.size(); ++c) {
                values[i][c].name = const_cast<char*>(c < columns.size() ? columns[c].c_str() : "");
                values[i][c].value = const_cast<char*>(row[c].c_str());
            }
            out[i].columns = {static_cast<vuro_uint32_t>(row.size()), values[i].data()};
        }
        message.rows = {static_cast<vuro_uint32_t>(n), out.data()};
        message.more = rows.size() - next > kRowsPerMessage;
        next += n;
        connection_.Send([&](IPC_DA_DBClient::DBClient_client_stub& s) { s.SelectResult(&message); });
    } while (next < rows.size());
}
