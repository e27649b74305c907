// DataEncodingThread: the one thread of an engine run that turns what the
// archiving threads left in the storage tree into finished, indexed
// records. Each pass scans the "Download" folder of every archive root (in
// a rebuild of the index: the whole tree of every root but its "Download"
// folders), hands every record that is ready to the decode queue, retries
// the index inserts recorded in ".savedescr" files, ends a rebuild, and then
// sleeps on the engine's record event for at most ten seconds.
//
// Listing: a folder's entries are sorted by name, so a rebuild can resume
// behind the last record it indexed. Record numbers come from names of one
// to twelve digits and from ".index" files; a number above the folder's
// counter plus a margin is passed over (a folder without a counter file
// takes every number) and a malformed ".index" is treated as absent (the
// folder is listed again). Numbers are kept in an ordered
// map, never as indexes into a dense vector.
//
// A rebuild runs while the index carries its marker: a new index is filled
// as a rebuild too, and a run stopped or killed half-way leaves the marker,
// so the next run goes on with it. The index owns the rebuild's state
// (BeginRebuild, EndRebuild): a reconnection half-way changes nothing here,
// and an index made anew during the walk (a new generation of it) has the tree walked again.
// While it runs, every root carries its RebuildLock; a rebuild whose lock
// file is left behind by a killed run is taken up, at its next pass, by
// whichever archiver on that root sees it, and a rebuild is not begun on a
// root whose lock another process holds (it waits for the next pass). A
// rebuild that goes on scans the whole tree again and skips every record
// that already has a row (an indexed lookup); the index itself never adds a
// second row for a file, so no pass doubles one. Only regular files of the
// dated folders are indexed (links, FIFOs and the like are passed over,
// named on level 1), and a rebuild lists every folder rather than trusting
// its ".index". Its end waits until the decode queue is empty and every
// worker idle (a stop cuts the wait short and leaves the marker); the thread
// then leaves rebuild mode even when the settings file cannot be saved (the
// save of db_rebuild_enabled is tried again every pass). Archive entries
// that share a storage root scan it once.
//
// A dated folder whose ".index" is valid is not listed again: its records
// come from the index alone (a malformed one is passed over and the folder
// is listed and indexed anew).
//
// The record's own steps belong to this class too: DecodeRecord (the
// post-processing a decode worker runs, record_post_processing.h) and
// DecodeCallRecording (call_recording_decoder.h) forward to their bodies;
// repairCounterFile brings a folder's counter up to the highest record
// number in it when a move finds its number taken (DecodeRecord calls it on
// a worker's thread). It holds the process-wide counter-file lock and the
// counter file's own lock from the listing to the write, so no number is
// handed out in between; it never lowers the counter (a number handed out
// may still be on its way into the folder), and names whose number does
// not fit the counter's 32 bits are passed over. Its log lines go to
// "da_client"; failures as GetRecordFileName's: DARecordCreationFailed
// "Failed to open counter file (...)", IDCClientError for a read or write.
//
// Ownership: the settings and the index are not owned and outlive the
// thread. Threads: construction on the engine's run thread; execute on the
// thread itself; the queue's own lock guards the hand-over to the workers.
// Status: the thread writes no status text of its own; everything goes
// through the engine context. The rebuild's walk ("Reindexing directory
// <folder>") and its wait for another archiver's rebuild are its progress,
// which stands in for "Ready" only while no problem is shown. A rebuild
// lock that cannot be opened or taken is a problem under the lock file's
// name until it opens; a rebuild that the index does not let start is the
// database manager's problem "the index" (NoteProblem) until it starts, and
// a forced one is tried again at every pass; a save descriptor that cannot be read is a problem
// under its name until it is read; a pass that fails (a VIZ_Exception, or
// the settings file that keeps db_rebuild_enabled) is the problem
// kPassProblemKey or kSettingsProblemKey until a pass (a save) succeeds.
//
// Failures: a DB_Exception of the index's initialisation at construction
// leaves the constructor; a failure of the rebuild marker's check or of the
// rebuild's start (an index that refuses it) is shown, the thread runs
// ordinary passes and asks again at the next; during a pass, VIZ_Exceptions are logged on "diruzid"
// and shown, and the next pass follows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/context/profile_timer.h"
#include "settings/settings.h"
#include "engine/decoding/call_recording_decoder.h"
#include "engine/decoding/decode_queue.h"
#include "engine/decoding/rebuild_lock.h"
#include "engine/decoding/record_post_processing.h"
#include "viz/viz_string.h"
#include "viz/viz_thread.h"

class DescriptionParser;

// What the encoding thread needs of the archive index; the engine's is the
// database manager (DataBaseManagerIndex), tests pass their own.
class EncodingIndex {
public:
    virtual ~EncodingIndex() = default;
    virtual int GetState() = 0;
    // Initialises the index unless that happened meanwhile (the state is
    // no longer "not initialised").
    virtual void Init(const ViviZuruvodSettings& settings) = 0;
    // True when the index carries the rebuild marker.
    virtual bool RebuildMarked() = 0;
    virtual void RepairMp3Names() = 0;
    // The start and end of a rebuild, the index's generation and the
    // generation the last ended rebuild filled (DataBaseManager::
    // BeginRebuild, EndRebuild, Generation and FilledGeneration).
    virtual uint64_t BeginRebuild(bool force, bool& rows_kept) = 0;
    virtual bool EndRebuild(uint64_t& generation) = 0;
    virtual uint64_t Generation() = 0;
    virtual uint64_t FilledGeneration() = 0;
    virtual void AddFile(const VIZ_String& path, DescriptionParser& description) = 0;
    virtual void SetStatus(const VIZ_String& text) = 0;
    // The rebuild could not start (or its marker could not be read): shown
    // until a rebuild starts, or the marker answers (problem empty;
    // DataBaseManager::NoteRebuildProblem).
    virtual void NoteProblem(const VIZ_String& problem) = 0;
    // True when the index holds a row for the record `file` (its path
    // without extension); false when it cannot tell.
    virtual bool HasRecord(const VIZ_String& file) = 0;
};

// The engine's index: DataBaseManager::instance().
EncodingIndex& DataBaseManagerIndex();

struct EncodingThreadOptions {
    // Queues one task; false when refused (the caller deletes it). Empty:
    // the engine context's decode queue.
    std::function<bool(DecodeTask*)> push;
    // The settings file whose db_rebuild_enabled a finished rebuild clears.
    // Empty: "config.bini" beside the host program.
    std::string settings_file;
    std::string settings_container;
    // Waits until nothing is queued or being decoded; false when the stop
    // predicate said so first. Empty: the engine context's decode queue
    // (none: idle at once).
    std::function<bool(const std::function<bool()>& stop)> wait_idle;
    // Longest wait on the record event between passes.
    int pass_wait_ms = 10000;
    // Shortest time from the start of one pass to the start of the next
    // (a stop cuts it short).
    int pass_gap_ms = 20;
};

class DataEncodingThread : public VIZ_Thread {
public:
    // The overall status's names of the thread's own problems.
    static constexpr const char kPassProblemKey[] = "the archive scan";
    static constexpr const char kSettingsProblemKey[] = "the settings file";

    // How far above a folder's counter a record number may lie.
    static constexpr uint64_t kNumberMargin = 100000;
    // The longest entry of an ".index": twelve digits, ',', a kind digit, ','.
    // An ".index" longer than this times the numbers its folder's counter
    // allows is malformed and not read.
    static constexpr size_t kIndexEntryBytes = 15;

    DataEncodingThread(ViviZuruvodSettings* settings, EncodingIndex& index,
                       EncodingThreadOptions options = EncodingThreadOptions());
    ~DataEncodingThread() override;

    void execute() override;
    // Wakes the wait between passes, so that a stop ends the thread at once.
    void on_stop() override;

    // One scan of every root (the body of a pass, without the wait); false
    // when a stop cut it short.
    bool Scan();
    // The end of a rebuild whose walk is done: once nothing is queued or
    // being decoded (false when a stop came first). When the index was made
    // anew meanwhile, the rebuild goes on instead (the next pass walks
    // again).
    bool FinishRebuild();
    bool rebuilding() const { return rebuild_; }

    // The post-processing of one queued record (DecodeRecord of
    // record_post_processing.h).
    static void DecodeRecord(const VIZ_String& root, const VIZ_String& file, bool tmpdescr, bool relocate,
                             bool use_mp3, int32_t mp3_quality, int32_t mp3_bitrate,
                             const DecodeRecordOptions& options = DecodeRecordOptions());
    // A capture into a WAV or MP3 file (DecodeCallRecording of
    // call_recording_decoder.h).
    static CallRecordingResult DecodeCallRecording(const VIZ_String& source, const VIZ_String& destination,
                                                   bool use_mp3, int mp3_quality, int mp3_bitrate,
                                                   const CallRecordingOptions& options = CallRecordingOptions());
    // Sets the counter of folder `dir` (ending in '/') to the highest record
    // number named in it, unless the counter is higher already, so that the
    // next number handed out is free.
    static void repairCounterFile(const VIZ_String& dir);

    // The state of one record number in the folder being scanned.
    struct FileItem {
        bool has_file = false;
        bool has_descriptor = false;
        bool taken = false;
        uint8_t file_digits = 0;
        uint8_t descriptor_digits = 0;
        int32_t kind = 0;
    };
    using FileItems = std::map<uint64_t, FileItem>;

    // Parses ".index" text; false (items cleared) when it is malformed or
    // names a number above `ceiling`.
    static bool ReadIndex(const VIZ_String& text, uint64_t ceiling, FileItems& items);
    static VIZ_String ComposeIndex(const FileItems& items);

private:
    struct DirectoryItem {
        size_t root = 0;
        VIZ_String path;
        bool is_download = false;
    };

    // Begins a rebuild (force: the index's Create with rebuild first;
    // resumed: records with a row are not queued again) once every root's
    // RebuildLock is held; false when one is held elsewhere (the progress
    // says so), cannot be opened or the index refused (shown as problems).
    bool StartRebuild(bool force, bool resumed);
    // No rebuild is due: neither a wait for one nor its lock's failure is
    // shown any more.
    void NoRebuildDue();
    // The first root whose rebuild a killed run left; empty when none. A
    // root's lock file that cannot be looked at is shown under its name.
    VIZ_String LeftRebuild();
    // Asks the index for its rebuild marker: a marked index goes on with
    // its rebuild, an unmarked one begins the rebuild the setting forces.
    // A failure is shown, and the question asked again at the next pass.
    void CheckMarker();
    // What the scan of one folder gathers.
    struct FolderScan {
        // The folder's counter (none without a counter file) and the
        // highest record number taken as a record.
        std::optional<uint32_t> counter;
        uint64_t ceiling = 0;
        // The records come from a valid ".index": the folder is not listed.
        bool from_index = false;
        FileItems items;
        // What was found, for the log.
        int files = 0, dirs = 0, descr = 0, tmpdescr = 0;
    };

    // One folder (current_): its records queued, its sub-folders put in
    // front of work; false when a stop cut it short.
    bool ScanDirectory(std::vector<DirectoryItem>& work);
    // A dated folder's ".index" read into scan; false when a stop cut the
    // read short.
    bool ReadFolderIndex(FolderScan& scan);
    // An entry of a listed folder: a sub-folder to scan, or a file that
    // may be part of a record (a Download folder's are queued at once).
    void TakeFolder(const std::string& name, FolderScan& scan, std::vector<DirectoryItem>& found);
    void TakeFile(const std::string& name, bool regular, FolderScan& scan);
    // A dated folder's records: the orphans paired and the ".index"
    // written (when listed), then each complete record queued.
    void QueueFolderRecords(FolderScan& scan);
    void RepairDescriptors(const VIZ_String& dir, FileItems& items);
    void processFile(const VIZ_String& file, bool enqueue, bool tmpdescr);
    // A record's save descriptor (file + ".savedescr"), indexed when its
    // record is in place; a failure to read it is shown (IndexSaveFile
    // raises it).
    void processSaveFile(const VIZ_String& file);
    void IndexSaveFile(const VIZ_String& file, const VIZ_String& save);
    // Whether the engine's decode queue has the record (queued, being
    // worked on, or failed in this run); false with a push of the options.
    bool RecordRegistered(const VIZ_String& file);
    void DeleteSaveFiles(const VIZ_String& root);
    void PrintSummary(const VIZ_String& dir, size_t items, time_t start);
    // Clears db_rebuild_enabled in the settings file (read afresh); false,
    // logged, when the file cannot be read or saved.
    bool SaveRebuildSetting();

    ViviZuruvodSettings* settings_;
    EncodingIndex& index_;
    EncodingThreadOptions options_;
    std::vector<VIZ_String> roots_;
    DirectoryItem current_;
    bool rebuild_ = false;
    // The rebuild goes on from an earlier run: records already indexed are
    // not queued again.
    bool resumed_ = false;
    // The rebuild's walk of the tree is done for the index generation
    // generation_; a forced rebuild waits for a root held by another rebuild.
    bool walked_ = false;
    uint64_t generation_ = 0;
    bool forced_due_ = false;
    // The index did not answer whether it carries the rebuild marker.
    bool marker_due_ = false;
    std::vector<std::unique_ptr<RebuildLock>> locks_;
    // The failure of the current pass, shown once the pass ends; empty:
    // none.
    VIZ_String pass_problem_;
    // db_rebuild_enabled is still to be cleared in the settings file.
    bool setting_save_due_ = false;
    ProfileTimer prFind_, prDecode_, prRepair_, prRead_, prWrite_, prSQL_, Parse_;
};
