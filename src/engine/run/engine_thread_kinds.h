// EngineThreadKinds: the threads this engine runs in the archiving threads
// pool: the archiving thread of an archive entry (DiruZidhivingThread), the
// replication thread of a CDR entry and the encoding thread
// (DataEncodingThread over the database manager's index and the engine
// context's decode queue).
//
// Ownership: the pool owns the kinds and every thread made. The encoding
// thread clears db_rebuild_enabled in the settings it is given when a
// rebuild ends, so each gets a copy of the run's settings, kept here for as
// long as the kinds live; the pool deletes its threads before its kinds.
//
// The archiving threads are told where the run's index lies (for their
// claims on their QV systems there).
//
// Threads: called by the pool on the engine's run thread. Failures: the
// threads' constructors' exceptions pass to the pool's caller.
#pragma once

#include <memory>
#include <vector>

#include "engine/archiving/system_claim.h"
#include "engine/context/pool_thread_kinds.h"
#include "settings/settings.h"

class EngineThreadKinds final : public PoolThreadKinds {
public:
    explicit EngineThreadKinds(IndexPlace index) : index_(std::move(index)) {}

    std::unique_ptr<VIZ_Thread> NewArchivingThread(const ViviZuruvodParams& entry, bool master) override;
    std::unique_ptr<VIZ_Thread> NewReplicationThread(const CdrParams& entry) override;
    std::unique_ptr<VIZ_Thread> NewEncodingThread(const ViviZuruvodSettings& settings) override;

private:
    IndexPlace index_;
    std::vector<std::unique_ptr<ViviZuruvodSettings>> encoding_settings_;
};
