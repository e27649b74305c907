/*
 * Deletes the requested records one by one on a pool thread, then reports one outcome for the
 * whole request. Records deleted before a cancel or failure are not restored here.
 */
#include "engine/database/delete_job.h"

#include "engine/database/database_manager.h"
#include "engine/database/db_server_log.h"
#include "viz/viz_exception.h"

DeleteJob::DeleteJob(DBServer_impl* servant, IPC_DA_DBServer::TDelete* argument)
    : DBJob(servant, JobId{IPC_DA_DBServer::opDelete, argument->id})
{
    vuro_move(&argument_.value, argument);
}

void DeleteJob::run()
{
    DataBaseManager* manager = DataBaseManager::instance();
    int code = 0;
    VIZ_String text;
    try {
        for (uint32_t i = 0; i < argument_.value.recs.count; ++i) {
            if (Cancelled())
                break;
            manager->DeleteArchiveRecord(argument_.value.recs.elements[i]);
        }
        // A cancel that arrives after the last deletion is still reported as 5.
        if (Cancelled())
            code = 5;
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(dbsrv_group(), 0, "Deletion error: %s\n", e.what());
        code = 2;
        text = e.what();
    }
    // The message borrows `text`, which therefore lives outside the try block.
    IPC_DA_DBClient::TDeleteComplete message{argument_.value.id, {code, 0, const_cast<char*>(text.c_str())}};
    EndShare();
    connection_.Send([&](IPC_DA_DBClient::DBClient_client_stub& s) { s.DeleteComplete(&message); });
}
