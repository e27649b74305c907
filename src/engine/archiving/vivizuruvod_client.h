// ViviZuruvodClient: the archiving engine's client of the archive
// application of one QV system. It logs in, fetches one waiting record at a
// time and stores it in the "Download" folder of its archive root:
//
//   <root>Download/.<twelve digits>.part       the record's data, being written
//   <root>Download/<twelve digits>             the same bytes once flushed
//   <root>Download/<twelve digits>.download    its description, being written
//   <root>Download/<twelve digits>.tmpdescr    the same file once complete
//
// A record is confirmed to the QV system (which may then drop it) only when
// it is complete and durable: the data file is flushed before it is renamed
// to its number, the description is flushed before it is renamed to
// ".tmpdescr" (renames that never replace a file), and the folder is
// flushed. A record whose data block fails, or whose data ends while the
// peer announces more, is removed and not confirmed, so the QV system serves
// it again. The data file is created exclusively; a number taken already
// takes the next one.
//
// Exactly once: from just before the ".tmpdescr" rename (the description is
// complete and flushed by then) until the confirmation, a note beside the
// records (".confirm-<address>", a ConfirmationNote) holds the stored
// record's number, size and the SHA-256 of its data and of its description;
// the confirmation clears it. The note file itself stays (it is rewritten in
// place). When the first record a new connection is served matches the
// note, it is the one stored last and not confirmed (a crash or a lost
// connection came in between): it is confirmed without being stored again,
// provided the record the note names is kept (NotedRecordKept). Whatever
// fails after the note was touched clears it, durably, before the record's
// files go; when it cannot be cleared the record stays, complete, so a note
// never names a record that was removed.
//
// CleanDownloadFolder removes what killed downloads leave behind (and
// finishes the description rename of a noted record); a run calls it for
// each archive root before its archiving threads start, where no other
// archiver is present on the root (RootPresence). A client finishes its
// own noted record before its first download in any case.
//
// The description is written under its ".download" name and flushed (the
// name is the record's alone). Mark files (small files elsewhere, such as a
// record's save descriptor) are written whole (replaced through a flushed temporary file)
// and read whole; files that several threads write are written under the
// process-wide mark-file lock, a record's own marks without it. Reading takes
// time linear in the file's size; a file is read as pieces of 254 bytes,
// each cut at its first NUL byte.
//
// Ownership: the client owns its connection through a shared pointer; the
// connection is made anew by every Connect.
// Threads: each archiving thread owns its client; a client is never shared.
// The static operations may be called from any thread.
//
// Failures: see da_client_errors.h. Failures while the data file and the
// description are written (RPC failures of the data-block requests
// included) reach the caller of DownloadData unchanged, after the record's
// files are removed: a file of the record that cannot be made is
// DARecordCreationFailed, one that cannot be written or flushed
// DAStorageFailed, each naming the file and the reason. The data file's
// own failures set the engine context's crisis flag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <openssl/types.h>

#include "engine/storage/confirmation_note.h"
#include "engine/storage/da_client_errors.h"
#include "engine/storage/mark_files.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_path.h"
#include "engine/archiving/vivizuruvod_connection.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_string.h"

class ViviZuruvodClient {
public:
    // The record being downloaded: its type, its data file, the open data
    // file (-1 when it could not be created) and whether its ".tmpdescr" is
    // its own (a clean-up never deletes a file of another record).
    struct Record {
        int32_t type = 0;
        StoragePath file;
        VIZ_String part; // the data file while it is written
        int fd = -1;
        int open_error = 0;  // errno of the data file's creation
        bool placed = false; // the data file carries its number
        bool noted = false;  // the note may name the record
        bool described = false;
        uint64_t size = 0;
        std::shared_ptr<EVP_MD_CTX> digest; // SHA-256 of the data, being computed
        std::string summary;                // size and digests, once the data is flushed
    };

    ViviZuruvodClient(const t_ip_address& address, int32_t data_type, const StoragePath& archive_root);

    // A new connection for the address, connected.
    void Connect();
    // Throws IDCClientError when refused or busy, and
    // IncompartibleVersionException when the version is rejected.
    void Login(const VIZ_String& account);
    // Fetches, stores and confirms one record; returns its data file.
    // Throws IDCNoData when no record is waiting.
    StoragePath DownloadData();

    void WriteDataFile(const IPC_DA_External::t_da_get_rsp& answer, Record& record);
    void SaveDataDescription(const IPC_DA_External::t_da_get_rsp& answer, Record& record);
    void RemoveRecord(Record& record);

    // Removes from <root>Download/ the leftovers of downloads that a crash
    // or a kill cut short: hidden data files being written, descriptions
    // being written, temporary files of the small-file writes and data files
    // that have no description (".tmpdescr", ".savedescr" or ".bad"). Only
    // while no archiving thread of the run uses the root.
    static void CleanDownloadFolder(const VIZ_String& root);

    // Logs the text of the calling thread's last system error (errno).
    static void TraceLastError();
    // The mark files of the storage tree (mark_files.h), under the names the
    // decoding side and the tools know.
    static void SaveSaveDescription(const VIZ_String& file_name, const VIZ_String& text);
    static void SaveRecordMark(const VIZ_String& file_name, const VIZ_String& text);
    static VIZ_String ReadMarkFile(const VIZ_String& file_name);
    using MarkFileLimits = ::MarkFileLimits;
    using MarkFileRead = ::MarkFileRead;
    static MarkFileRead ReadMarkFile(const VIZ_String& file_name, const MarkFileLimits& limits, VIZ_String& text);

    StoragePath& archive_root() { return archive_root_; }

private:
    // The note's file name for this client's address, and the note (made
    // anew when the archive root changed).
    VIZ_String NoteFile();
    ConfirmationNote& Note();
    // Renames the flushed data file to its number (the next free one).
    void PlaceDataFile(Record& record);
    // Makes the note name no record (flushed when asked); false, logged,
    // when it may still name one.
    bool ClearNote(bool flush);
    // Whether the record the note names (its number and data size) is
    // still kept: in Download whole (a regular data file of that size with
    // its description or save descriptor), or moved on by the
    // post-processing (gone from Download).
    bool NotedRecordKept(const std::string& number, uint64_t size);

    t_ip_address address_;
    int32_t data_type_;
    StoragePath archive_root_;
    std::shared_ptr<ViviZuruvodConnectionBase> p_connection_;
    // The first record of this client is compared with the note.
    bool check_note_ = true;
    bool finish_note_ = true;
    std::unique_ptr<ConfirmationNote> note_;
};
