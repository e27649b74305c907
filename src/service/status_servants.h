// The status and control module IPC_DA_Status that every VURO server of
// Sorvald serves: interface "Status" reports the service's status texts,
// interface "Control" reads values of the service context.
//
// The servants hold no state; they read the service context, which locks
// its own store. Texts given to results are vuro_alloc blocks that the
// server stub frees after the reply. Control never gives out the service
// password, whichever way the request splits it into section and key.
#pragma once

#include "vuro/ipc/ipc_da_status.h"

namespace IPC_DA_Status {

class Status_impl final : public Status {
public:
    void release() override { delete this; }
    void getCurrentStatus(t_status* result) override;
    void getDBServerStatus(t_status* result) override;
    void getExtCDRServerStatus(t_status* result) override;
    void getStatusEx(t_status* result, t_get_status_ex* argument) override;
};

class Control_impl final : public Control {
public:
    void release() override { delete this; }
    void get(t_get_res* result, t_get_req* argument) override;
    void getLong(t_get_res* result, t_get_req* argument) override;
};

} // namespace IPC_DA_Status

// The module definition (id 153) with the servants above.
const vuro_module_def* IPC_DA_Status_module_def();
