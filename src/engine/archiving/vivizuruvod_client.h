// ViviZuruvodClient: the archiving engine's client of the archive
// application of one QV system. It logs in, fetches one waiting record at a
// time and stores it in the "Download" folder of its archive root through
// its record store (RecordStore, which names the files and the steps):
// begin, place the data, describe, note, and only then confirm to the QV
// system, which may then drop the record. A record whose data block fails,
// or whose data ends while the peer announces more, is dropped and not
// confirmed, so the QV system serves it again. The first record a client is
// served that the store finds stored already (the note names it: stored
// last and never confirmed) is confirmed without being stored again.
//
// Mark files (small files elsewhere, such as a record's save descriptor)
// are written whole (replaced through a flushed temporary file) and read
// whole; files that several threads write are written under the
// process-wide mark-file lock, a record's own marks without it. Reading
// takes time linear in the file's size; a file is read as pieces of 254
// bytes, each cut at its first NUL byte.
//
// Ownership: the client owns its connection through a shared pointer (made
// anew by every Connect), its record store and the two data blocks a record
// of several blocks takes in turn (one written while the next arrives).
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
#include <memory>
#include <string>

#include "engine/storage/da_client_errors.h"
#include "engine/storage/mark_files.h"
#include "engine/storage/record_files.h"
#include "engine/storage/record_store.h"
#include "engine/storage/storage_path.h"
#include "engine/archiving/vivizuruvod_connection.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_string.h"
#include "vuro/ipc/vuro_ipc_support.h"

class ViviZuruvodClient {
public:
    using Record = RecordStore::Record;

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

    // See RecordStore::CleanDownloadFolder.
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

private:
    t_ip_address address_;
    int32_t data_type_;
    StoragePath archive_root_;
    std::shared_ptr<ViviZuruvodConnectionBase> p_connection_;
    RecordStore store_;
    // The further data blocks of a record, in turn (after store_: the
    // store's writing thread is done with them before they go).
    VURO_Value<IPC_DA_External::t_da_read_rsp> blocks_[RecordStore::kBlockBuffers];
    // Only the first record of a client can be one stored already.
    bool first_record_ = true;
};
