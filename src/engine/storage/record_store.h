// RecordStore: the way of one QV system's records into the "Download"
// folder of an archive root, as the steps a download takes in turn:
//
//   Begin      the record's number (the folder's counter) and its data file
//              under a hidden name, created exclusively:
//                <root>Download/.<twelve digits>.part
//   Append     a data block written to it (and added to its SHA-256);
//              the blocks of a record of several blocks are written by the
//              store's writing thread and hashed by its digest thread, the
//              two at once, while the caller fetches the next ones: up to
//              kBlocksInFlight blocks handed over and not yet done by both;
//              its flushing thread flushes the data file every kFlushStep
//              bytes meanwhile (a flush asked for while one runs is made by
//              the next), so that the record's own flush finds little left
//              to write, and a failed flush fails the record
//   PlaceData  the data flushed and renamed into its number (a rename that
//              never replaces; a number taken already takes the next one):
//                <root>Download/<twelve digits>
//   Describe   the description written under <number>.download, flushed
//   Note       the note names the record (flushed), the description takes
//              its final name <number>.tmpdescr, the folder is flushed;
//              from that rename on the post-processing may take the
//              record, so a later failure keeps it (the note names it)
//   Confirmed  after the confirmation: the note names no record
//   Drop       after a failure at any step: the record's files removed
//
// The confirmation note (".confirm-<address>", a ConfirmationNote) holds
// the stored record's number, size and the SHA-256 of its data and of its
// description from the Note step until Confirmed. Its rule lives here: it
// never names a record that is not stored. It is written only once the
// data and the description are complete and flushed; a record that fails
// after the note was touched clears the note, durably, before its files go,
// and when the note cannot be cleared and still names the record, the
// record stays, complete, under its final names. StoredAlready finds the record a new connection is served
// first in the note (stored last and never confirmed: a crash or a lost
// connection came in between), provided the record the note names is still
// kept; the caller then confirms it without storing it again.
// CleanDownloadFolder and FinishNotedRecord finish the description rename
// of a noted record that a kill cut short.
//
// The store keeps open what every record uses: the folder (for its flush),
// the counter and the note, so a record costs no open, stat or allocation
// beyond its own files; a folder removed under it is made again.
//
// A record's two files (the hidden data file and the description being
// written) are not created one at a time: the store makes kSpareFiles
// unnamed files in the folder at once (O_TMPFILE) and links one to the
// file's name when it needs it (linkat, which never replaces), then opens
// it by that name. A file system without a journal looks at every inode
// freed in the last minutes each time it hands one out, and dearly so right
// after a flush of the inode table; a run of creations without flushes in
// between pays that once. Unnamed files need no cleanup: a kill takes them
// with the process. A folder whose file system has no unnamed files (a
// share) gets its files created one by one, exclusively, as before.
//
// Ownership: a store owns its descriptors and its writing, digest and
// flushing threads (started by the first record of several blocks, ended
// by the destructor); Record objects belong to the caller and name no
// descriptor the store holds; a block handed to those threads stays the
// caller's and must stay as it is until kBlocksInFlight further Appends of
// the record, or its SealData or Drop, which wait for them (a caller that
// fetches blocks in turn into kBlockBuffers buffers keeps to this).
// Threads: one store per archiving client, used by its thread only (the
// writing thread touches only the record being written, the digest thread
// only the data's digest, the flushing thread only the data file of the
// record being written, which SealData and Drop wait for);
// CleanDownloadFolder may be called from any thread. A record given to
// Append with more set must end in SealData or Drop before it is
// destroyed. Failures: DARecordCreationFailed when a file of
// the record cannot be made, DAStorageFailed when one cannot be written or
// flushed, each naming the file and the reason; the data file's own
// failures set the engine context's crisis flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/confirmation_note.h"
#include "engine/storage/record_files.h"
#include "engine/storage/sha256_digest.h"
#include "engine/storage/storage_path.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_string.h"

class RecordStore {
public:
    // One record on its way in.
    struct Record {
        int32_t type = 0;
        StoragePath file;       // the data file under its number
        VIZ_String part;        // the data file while it is written
        int fd = -1;            // the open data file (-1: it could not be made)
        int open_error = 0;     // errno of the data file's creation
        bool placed = false;    // the data file carries its number
        bool noted = false;     // the note may name the record
        bool described = false; // the description carries its final name
        bool streamed = false;  // its blocks go through the writing thread
        uint64_t size = 0;
        uint64_t flush_asked = 0; // bytes whose flush was asked for
        std::string summary;      // size and digests, once the data is flushed
        ~Record();
    };

    // Data bytes after which a record being written by the writing thread
    // is flushed by the flushing thread.
    static constexpr uint64_t kFlushStep = uint64_t(8) << 20;
    // Unnamed files made at once, for this many records' two files.
    static constexpr size_t kSpareFiles = 16;
    // Blocks handed over and not yet written and hashed, at most; the
    // digest, the slower of the two, never waits for the next block while
    // the blocks come faster than it takes them.
    static constexpr uint64_t kBlocksInFlight = 3;
    // Buffers a caller fetching blocks in turn needs: those in flight and
    // the one being fetched.
    static constexpr size_t kBlockBuffers = kBlocksInFlight + 1;

    RecordStore(const StoragePath& archive_root, const t_ip_address& address);
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;
    ~RecordStore();

    // Once per store, before its first record: the note is this QV
    // system's, so this store's alone, and its record is finished here
    // where the start's cleanup was left out because another archiver
    // works on the root. Makes no folder or file.
    void FinishNotedRecord();
    void Begin(Record& record, int32_t type);
    // more: further blocks of the record follow. A record that had more
    // set once is written by the writing thread from then on, this block
    // included; a failure of its block is thrown by a later Append or by
    // SealData.
    void Append(Record& record, const void* data, size_t length, bool more = false);
    // The data flushed (before StoredAlready and PlaceData), its summary
    // made with the description's digest.
    void SealData(Record& record, const void* description, size_t length);
    // Whether the noted record (number under its root) is whole where the
    // post-processing filed it; asked only when it is gone from Download.
    using FiledCheck = std::function<bool(const std::string& root, const std::string& number)>;
    // Only for the first record of a store: whether the note names a record
    // of the same size and digests that is still kept (then that one stands
    // for this record, which the caller drops and confirms).
    bool StoredAlready(Record& record, const FiledCheck& filed);
    void PlaceData(Record& record);
    void Describe(Record& record, const void* description, size_t length);
    void Note(Record& record);
    void Confirmed();
    void Drop(Record& record);

    // Removes from <root>Download/ the leftovers of downloads that a crash
    // or a kill cut short: hidden data files being written, descriptions
    // being written, temporary files of the small-file writes and data files
    // that have no description (".tmpdescr", ".savedescr" or ".bad"); first
    // it finishes the description rename of every noted record. Only while
    // no archiving thread of the run uses the root.
    static void CleanDownloadFolder(const VIZ_String& root);

private:
    // The download folder, made when missing, and held open.
    void OpenFolder();
    // A new file at path in the folder, open for writing: a spare linked
    // there, or where the folder has none, a file created exclusively.
    // -1 with errno set on failure (EEXIST: the name is taken).
    int MakeFile(const std::string& path);
    // Up to kSpareFiles unnamed files in the folder; none (errno set) when
    // the first cannot be made.
    void MakeSpares();
    // Hashes and writes one block; 0 or the errno of the failed write.
    int WriteBlock(Record& record, const void* data, size_t length);
    // Writes one block (no digest); 0 or the errno of the failed write.
    int StoreBlock(Record& record, const void* data, size_t length);
    // Waits until at most in_flight blocks handed over are not yet done by
    // the writing and digest threads, and with in_flight 0 until the
    // flushing thread is done as well; the errno of the first block of the
    // record that failed to be written or flushed (0: none), cleared once
    // every block is done (in_flight 0).
    int AwaitBlocks(uint64_t in_flight);
    // The writing thread's loop (digest false) or the digest thread's.
    void BlockLoop(bool digest);
    // Asks the flushing thread for a flush of fd (on the writing thread).
    void AskFlush(int fd);
    // The flushing thread's loop.
    void FlushLoop();
    // Makes the note name no record (flushed when asked); false, logged,
    // when it may still name one.
    bool ClearNote(bool flush);
    // Whether the note, as any reader sees it now, names the record.
    bool NoteNames(const Record& record) const;
    // Whether the record the note names (its number and data size) is
    // still kept: in Download whole (a regular data file of that size with
    // its description or save descriptor), or moved on by the
    // post-processing and whole where it went (filed).
    bool NotedRecordKept(const std::string& number, uint64_t size, const FiledCheck& filed);

    StoragePath archive_root_;
    StoragePath download_;    // <root>Download, for the counter
    std::string folder_path_; // <root>Download/
    Fd folder_{-1};
    HeldCounter counter_;
    ConfirmationNote note_;
    Sha256Digest data_digest_;
    Sha256Digest description_digest_;
    bool first_ = true;
    bool noted_finished_ = false;
    // Unnamed files of the folder, open; the last is taken first.
    std::vector<int> spares_;
    // The folder's file system makes unnamed files (known once tried).
    bool spares_work_ = true;

    // The writing and digest threads and the blocks handed to them: block
    // n (counted from 0 over the store's life) is blocks_[n %
    // kBlocksInFlight] until both are done with it.
    struct Block {
        Record* record = nullptr;
        const void* data = nullptr;
        size_t length = 0;
    };
    std::thread writer_;
    std::thread digester_;
    std::mutex writer_lock_;
    std::condition_variable block_ready_; // a new block, or the end
    std::condition_variable block_done_;  // a block done by one of them
    Block blocks_[kBlocksInFlight];
    uint64_t blocks_handed_ = 0;
    uint64_t blocks_written_ = 0;
    uint64_t blocks_digested_ = 0;
    bool waiting_for_blocks_ = false; // the caller waits on block_done_
    int block_error_ = 0;
    bool writer_stop_ = false;
    // The flushing thread: flushes_asked_ counts the flushes asked for
    // (of flush_fd_, the record being written), flushes_done_ those asked
    // for before the last flush that ended.
    std::thread flusher_;
    std::condition_variable flush_wanted_; // a flush asked for, or the end
    int flush_fd_ = -1;
    uint64_t flushes_asked_ = 0;
    uint64_t flushes_done_ = 0;
};
