// The self-test record source: answers the archive application's Auth and
// Get members inside the process, without a QV system.
//
// ViviZuruvodSelfTestIm hands out twenty generated instant messages, each
// with a description from the description writer; a record that is not
// confirmed is served again with the same number, and after twenty
// confirmations every GetRecord answers "no record waiting" for as long as
// the object lives. release() does nothing, so one object can serve one
// connection after another and keep its count. Description() is the
// description of such a message (from "src_name" 2000 to "dest_name" 2001)
// at a given time.
//
// ViviZuruvodSelfTestPool owns its sources and hands them out in turn.
//
// Threads: the served count is atomic, so connections may share a source;
// Next() takes the pool's lock. Answers are allocated with vuro_alloc and
// belong to the answer record (freed by its free routine).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "viz/viz_pointer_vector.h"
#include "viz/viz_string.h"
#include "vuro/ipc/ipc_da_external.h"

class ViviZuruvodSelfTest : public IPC_DA_External::Auth, public IPC_DA_External::Get {};

class ViviZuruvodSelfTestIm : public ViviZuruvodSelfTest {
public:
    static constexpr int32_t record_count = 20;

    static VIZ_String Description(int32_t timestamp);

    void release() override {}

    void Login(IPC_DA_External::t_da_login_rsp* result, IPC_DA_External::t_da_login* argument) override;

    void GetRecord(IPC_DA_External::t_da_get_rsp* result, t_da_data_type argument) override;
    void ReadData(IPC_DA_External::t_da_read_rsp* result) override;
    void ConfirmRecord() override;
    void ReportError(IPC_DA_External::t_da_error_message*) override {}
    void GetTimeZoneInfo(IPC_DA_External::t_time_zone_info*, IPC_DA_External::t_time_zone_info_req*) override {}

    int32_t served() const { return served_.load(); }

private:
    std::atomic<int32_t> served_{0};
};

class ViviZuruvodSelfTestPool {
public:
    ViviZuruvodSelfTestPool();
    ViviZuruvodSelfTestPool(const ViviZuruvodSelfTestPool&) = delete;
    ViviZuruvodSelfTestPool& operator=(const ViviZuruvodSelfTestPool&) = delete;

    // The source at the current index; the index moves on to the next one.
    ViviZuruvodSelfTest* Next();

private:
    std::mutex mutex_;
    VIZ_Pointer_Vector<ViviZuruvodSelfTest> sources_{true};
    uint32_t current_ = 0;
};
