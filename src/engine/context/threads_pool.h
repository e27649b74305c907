// DiruZidhivingThreadsPool: the long-running worker threads of an engine
// run: one archiving thread per archive entry, one replication thread per
// CDR entry and the one encoding thread. The run starts them one at a time;
// at the end of the run, or on the host's stop request, the pool asks every
// thread to stop before it joins any, so all of them wind down together.
// The decode workers are not here; they belong to the decode queue.
//
// The threads are made through PoolThreadKinds (pool_thread_kinds.h); a kind
// that the engine does not have (null kinds, or a null thread) starts
// nothing. Progress lines go to the debugger output.
//
// Ownership: one process-wide instance (VIZ_Singleton), destroyed when the
// engine's runtime stops; it owns its kinds and every thread it started,
// which stay in the pool, ended, until it is destroyed: the encoding thread
// first, then the replication threads, then the archiving threads, each
// list in start order. A thread still running then is stopped and joined
// first (it cannot be destroyed running).
//
// Threads: StartThread runs on the engine thread, StopArchivingThreads on
// the engine thread or the host's stopping thread, at the same time. The
// pool's lock is held by each StartThread and by a whole
// StopArchivingThreads, so a stop sees every thread started before it and a
// start waits for a running stop; the run's second StopArchivingThreads
// (after its crisis loop) catches a thread started meanwhile.
//
// Failure: a thread that cannot be created or started is not added and the
// exception passes to the caller of StartThread. StopArchivingThreads catches
// every exception.
#pragma once

#include <memory>
#include <vector>

#include "engine/context/pool_thread_kinds.h"
#include "viz/viz_critical_section.h"

class DiruZidhivingThreadsPool {
public:
    DiruZidhivingThreadsPool();
    ~DiruZidhivingThreadsPool();
    DiruZidhivingThreadsPool(const DiruZidhivingThreadsPool&) = delete;
    DiruZidhivingThreadsPool& operator=(const DiruZidhivingThreadsPool&) = delete;

    static DiruZidhivingThreadsPool* instance();

    // The kinds of thread this pool makes; set before the first start.
    void SetThreadKinds(std::unique_ptr<PoolThreadKinds> kinds);

    // The archiving thread of an archive entry.
    void StartThread(const ViviZuruvodParams& entry, bool master);
    // The replication thread of a CDR entry.
    void StartThread(const CdrParams& entry);
    // The encoding thread (a thread held before is joined and deleted first).
    void StartThread(const ViviZuruvodSettings& settings);

    // Asks every thread to stop (archiving, replication, encoding), then
    // joins them in the same order. A repeat finds them ended at once.
    void StopArchivingThreads();

private:
    // The steps of StopArchivingThreads; report writes their lines.
    void StopAndJoin(bool report);

    VIZ_Critical_Section lock_;
    std::unique_ptr<PoolThreadKinds> kinds_;
    std::vector<std::unique_ptr<VIZ_Thread>> archiving_;
    std::vector<std::unique_ptr<VIZ_Thread>> replication_;
    std::unique_ptr<VIZ_Thread> encoding_;
};
