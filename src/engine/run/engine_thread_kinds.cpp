/*
 * Turns archive entries, CDR entries and run settings into thread objects for the pool, adding the
 * index place or a private settings copy where a thread needs one.
 */
#include "engine/run/engine_thread_kinds.h"

#include "engine/archiving/diruzidhiving_thread.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/replicator/data_replicator_thread.h"

std::unique_ptr<VIZ_Thread> EngineThreadKinds::NewArchivingThread(const ViviZuruvodParams& entry, bool master)
{
    return DiruZidhivingThread::ForEntry(entry, master, index_);
}

std::unique_ptr<VIZ_Thread> EngineThreadKinds::NewReplicationThread(const CdrParams& entry)
{
    return NewDataReplicatorThread(entry);
}

std::unique_ptr<VIZ_Thread> EngineThreadKinds::NewEncodingThread(const ViviZuruvodSettings& settings)
{
    // Each copy is held by pointer, so the address handed to its thread stays good when the vector
    // grows.
    encoding_settings_.push_back(std::make_unique<ViviZuruvodSettings>(settings));
    return std::make_unique<DataEncodingThread>(encoding_settings_.back().get(), DataBaseManagerIndex());
}
