// PoolThreadKinds: how the archiving threads pool makes the threads it runs.
//
// The pool knows three kinds of long-running worker: one archiving thread
// per archive entry, one replication thread per CDR entry and the one
// encoding thread. It creates each through this interface, starts it, asks
// it to stop and joins it through VIZ_Thread alone, so a kind of thread
// joins the pool by implementing its operation here and nothing of the pool
// changes.
//
// Each operation returns a thread created suspended (VIZ_Thread's
// constructor), or null when this engine has no thread of that kind; the
// pool then starts nothing for it. A creation failure is an exception (of
// the thread's constructor) and passes through the pool to its caller.
//
// Threads: the pool calls these from the thread that calls StartThread.
#pragma once

#include <memory>

#include "viz/viz_thread.h"

class CdrParams;
class ViviZuruvodParams;
class ViviZuruvodSettings;

class PoolThreadKinds {
public:
    virtual ~PoolThreadKinds() = default;

    // The archiving thread of one archive entry (its qv_url, qv_password,
    // the record data type 7 and the archive root storage_root +
    // storage_path), asking the host for engine updates when master is set.
    virtual std::unique_ptr<VIZ_Thread> NewArchivingThread(const ViviZuruvodParams& entry, bool master) = 0;
    // The replication thread of one CDR entry, given its texts in the order
    // qv_cdr_url, qv_cdr_source, qv_cdr_username, qv_cdr_password,
    // extcdr_source, extcdr_name, extcdr_password.
    virtual std::unique_ptr<VIZ_Thread> NewReplicationThread(const CdrParams& entry) = 0;
    // The encoding thread over the settings' archive roots.
    virtual std::unique_ptr<VIZ_Thread> NewEncodingThread(const ViviZuruvodSettings& settings) = 0;
};
