// DeleteJob: deletes records (file, description and index rows) in the
// order of the request, stopping at the cancel flag or the first failure,
// and sends one TDeleteComplete. A record whose file lies outside the
// archive roots is not deleted and ends the job with status 2.
//
// Ownership: owns its TDelete argument. Threads: a pool thread.
// Failures: reported to the client, never thrown.
#pragma once

#include "engine/database/db_server_impl.h"
#include "vuro/ipc/vuro_ipc_support.h"

class DeleteJob : public DBJob {
public:
    DeleteJob(DBServer_impl* servant, IPC_DA_DBServer::TDelete* argument);
    void run() override;

private:
    VURO_Value<IPC_DA_DBServer::TDelete> argument_;
};
