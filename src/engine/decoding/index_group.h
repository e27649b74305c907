// IndexGroup: the decode workers' way into the archive index. A record
// that is ready for the index waits a little for the records of the other
// workers, and the records that came together are added in one
// transaction (DataBaseManager::AddFiles): one flush of the index, and the
// pages they share written once, for all of them.
//
// The first record of a group leads it: it waits until the group holds
// max_group records or gather has passed since it came, then adds the
// group; records that come while a group is being added form the next one.
// With gather zero a group is whoever is there (no waiting). Add returns
// once the record's rows are committed, durably, so that whatever marks the
// record as not yet indexed may go; a record whose rows could not be added
// gets its own failure thrown (DB_Exception, SQLiteException and the like,
// as DataBaseManager::AddFile throws them), the others of its group are
// not affected; when the add of a group fails as a whole, each of its
// records is added again alone, on its own thread.
//
// A record may name a folder whose entries must be on disk before its row
// names them (a call's audio and description, whose capture goes once they
// are): the leader flushes each folder that the records of its group name
// once, before their rows are added, so records that land in one folder
// together cost one flush of it. A record whose folder cannot be flushed
// gets FolderFlushFailed and is not added.
//
// Threads: any number of threads may call Add at once; the leader adds the
// group on its own thread while the others wait. Ownership: a record's path
// and description stay the caller's and are used only until Add returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/database/database_manager.h"
#include "viz/viz_exception.h"
#include "viz/viz_string.h"

class DescriptionParser;

// A folder named for a flush before an index row could not be flushed.
class FolderFlushFailed : public VIZ_Exception {
public:
    // "Can't flush folder <folder>: <errno's text>".
    FolderFlushFailed(const char* folder, int error);
};

class IndexGroup {
public:
    using FileToAdd = DataBaseManager::FileToAdd;
    using AddFiles = std::function<void(const std::vector<FileToAdd>& files, std::vector<std::exception_ptr>& failures)>;
    // The gathering time, as a function asked once per group (zero: no
    // waiting).
    using Gather = std::function<std::chrono::milliseconds()>;

    IndexGroup(AddFiles add, Gather gather, size_t max_group);
    IndexGroup(const IndexGroup&) = delete;
    IndexGroup& operator=(const IndexGroup&) = delete;

    // flush_folder: empty, or a folder (ending in '/') flushed before the
    // row is added.
    void Add(const VIZ_String& path, DescriptionParser& description, const VIZ_String& flush_folder = VIZ_String());

    // How many records wait for a group to take them: those that came while
    // a group is being added wait here for the next.
    size_t Queued();

    // The engine's group, into the database manager: a record waits at
    // most kEngineGatherMs while the engine's decode queue runs (a record
    // post-processed outside the queue waits for nobody), for at most the
    // queue's workers.
    static IndexGroup& Engine();
    static constexpr int kEngineGatherMs = 40;

private:
    struct Waiting {
        FileToAdd file;
        VIZ_String flush_folder;
        bool done = false;
        // The group's add failed as a whole: the record is added alone.
        bool alone = false;
        std::exception_ptr failure;
    };

    // Gathers the group, adds it and wakes its records; called with the
    // lock held, returns with it held.
    void Lead(std::unique_lock<std::mutex>& lock);

    AddFiles add_;
    Gather gather_;
    size_t max_group_;
    std::mutex lock_;
    // The leader waits on full_ for its group to fill; the other records on
    // settled_, for the end of a group's add. Each wakes only those that
    // have something to do then.
    std::condition_variable full_;
    std::condition_variable settled_;
    std::vector<Waiting*> waiting_;
    bool leading_ = false;
};
