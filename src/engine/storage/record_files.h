// The small files of the storage tree and the file operations the record
// download builds on.
//
//  - GetRecordFileName: the next twelve-digit name of a folder from its
//    counter file (the folder's full path + ".counter"; 4 bytes, unsigned
//    32-bit little-endian, the last number handed out). A missing counter
//    file hands out "000000000000". The counter file is locked with a lock
//    of the open file (fcntl), which every process honours, a second
//    archiver on the same root or share included, from reading it to
//    writing it; the new value is written in place with one 4-byte write,
//    so a crash leaves the old or the new value, never a torn one, and no
//    two processes or threads get the same number (a file system without
//    locks: see file_system_without_locks). The counter is not flushed:
//    names are taken exclusively, and a counter set back by a power loss
//    only costs skipped names. The counters of the folders numbered lately
//    (at most 64) stay open between numbers, as a HeldCounter does.
//  - Two process-wide locks: the counter-file lock (held from reading a
//    counter file to replacing it, besides the file's own lock) and the
//    mark-file lock (held while a shared mark file is written or any mark
//    file is read whole; a record's own marks are written without it).
//    Neither is held while record data is transferred. Mark files are
//    replaced through a temporary of a name no other writer uses, so a
//    reader in any process finds the old text or the new one whole.
//  - rename_noreplace: a rename that fails with EEXIST instead of replacing
//    an existing target.
//  - sync_folder: flushes a folder's entries (new names, renames).
//
// Every call here that changes a file goes through the storage env
// (storage_env.h), where a test fails it or runs a step of its own.
//
// Failures: GetRecordFileName throws DARecordCreationFailed "Failed to open
// counter file" when the counter file cannot be opened or made (a missing
// or unwritable folder), and DAStorageFailed when it cannot be read or
// written, each with the reason; the others report errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/storage/storage_path.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_fd.h"
#include "viz/viz_string.h"

VIZ_Critical_Section& counter_file_lock();
VIZ_Critical_Section& mark_file_lock();

// Record names: a record's files are named by its number in decimal digits
// and an extension. The counter is four bytes, so the numbers it hands out
// end at kLargestRecordNumber; GetRecordFileName writes them with twelve
// digits.
constexpr uint32_t kLargestRecordNumber = UINT32_MAX;
constexpr size_t kRecordNameDigits = 12;
// A call recording's capture kept beside its record ("<number>.pcap" next to
// "<number>.wav" and "<number>.descr") when most of a stream's RTP did not
// decode; it goes with its record.
constexpr const char kKeptCaptureExtension[] = ".pcap";
// The record number at the start of a file name: one to kRecordNameDigits
// digits, then the end of the name or a '.', at most kLargestRecordNumber.
// The number and the count of its digits; false for any other name. The
// one rule for every reader of record names: the folder scan, the index
// and the counter repair.
bool ParseRecordName(std::string_view name, uint32_t& number, size_t& digits);

VIZ_String GetRecordFileName(StoragePath& folder);
// Closes the counters GetRecordFileName holds open, so that nothing of this
// process keeps their folders busy (the end of a run).
void ReleaseHeldCounters();
// The last number handed out by the counter file counter_file, read without
// locking it or making it: none when there is no counter file. A file
// shorter than four bytes reads with its missing bytes as 0, as the counter
// itself reads it, and one that cannot be read as 0. For readers that only
// need a bound (the folder scan).
std::optional<uint32_t> PeekCounterFile(const VIZ_String& counter_file);
// Brings the counter of folder dir (ending in '/') up to the highest record
// number among its names (one or more leading digits, then the end or a
// '.'), so that the next name handed out is free after a name was found
// taken; a counter already ahead stays. The listing's lines and the result
// go to "da_client" with tag in front. Under the counter-file lock and the
// counter's own lock; throws as GetRecordFileName does.
void RepairCounterFile(const VIZ_String& dir, const char* tag);

// One counter file, opened (made when missing) and locked against every
// other process and thread until the object goes (on a file system without
// locks, against this process's threads only: the counter-file lock). Throws
// DARecordCreationFailed "Failed to open counter file (%s)" when it cannot
// be opened or locked; Read throws DAStorageFailed "Failed to read counter
// file (%s): <reason>", Write "Failed to write counter file (%s): <reason>".
class CounterFile {
public:
    explicit CounterFile(const char* name);
    CounterFile(const CounterFile&) = delete;
    CounterFile& operator=(const CounterFile&) = delete;

    // The last number handed out; none when this object made the file
    // (then no one else has read it yet).
    std::optional<uint32_t> Read();
    // Writes value's four bytes at the start of the file, in place. Not
    // flushed: every name the counter hands out is taken with an exclusive
    // create or a rename that never replaces, so a counter that a power
    // loss set back only makes those fail with EEXIST and the next names be
    // tried (the owners of the folder bring it up to the highest name
    // present then).
    void Write(uint32_t value);

    // For a holder that keeps the file open between numbers: gives the lock
    // back, and takes it again, true when the file is still the counter
    // (false: it was removed or replaced under its name, and is no longer
    // locked). The counter is never renamed elsewhere, so a file with a
    // link left is the one at the name; the descriptor answers that.
    void Unlock();
    bool Relock();

private:
    std::string name_;
    Fd fd_{-1};
    bool fresh_ = false;
};

// The counter of one folder kept open by its one user (a record store), so
// that a number costs a lock, a look at the descriptor, a read, a write and
// an unlock: the file is opened anew only when it was removed or replaced
// under its name. The same locks, log lines and failures as
// GetRecordFileName, whose numbers it shares.
class HeldCounter {
public:
    explicit HeldCounter(StoragePath& folder);
    VIZ_String Next();

private:
    std::string name_;
    std::unique_ptr<CounterFile> file_;
};

// 0 on success, otherwise -1 with errno set (EEXIST: the target exists).
int rename_noreplace(const char* from, const char* to);
// The folder part of path ("." for a bare name), opened and fsync'ed. False
// with errno set on failure.
bool sync_parent_folder(const char* path);
// Writes the bytes whole to a temporary file beside path (path + ".tmp" and
// six random characters, created exclusively),
// flushes it and renames it over path; a temporary that another process's
// cleanup removed before the rename is written again. The result names the
// step that failed, with errno set; the temporary file is gone after a
// failure.
enum class ReplaceResult { done,
                           open_failed,
                           write_failed };
ReplaceResult replace_file_durably(const char* path, const void* bytes, size_t length);
// The same, but a path that does not exist yet is written straight under
// its own name (created exclusively) and flushed. A crash in the middle of
// such a first write can leave the file empty or zero-filled, never holding
// another text: only for files whose readers check the text's form.
ReplaceResult write_file_durably(const char* path, const void* bytes, size_t length);
// A new name for such a temporary file of path (made of random letters; the
// caller takes it with an exclusive create or a rename that never replaces).
std::string temporary_name(const char* path);
// Whether name is such a temporary file of base (a name in the same folder;
// empty: of any name). A killed run leaves them behind.
bool is_replace_temporary(const std::string& name, const std::string& base);
// Removes the temporary files of base in folder (which ends in a separator)
// that a killed run left: its unique ones and the fixed base + ".tmp" of
// earlier versions. The caller makes sure no replacement of base is under way.
void remove_replace_temporaries(const std::string& folder, const std::string& base);
// fdatasync / fsync through the storage env (storage_env.h); 0 on
// success, -1 with errno.
int flush_data(int fd);
int flush_file(int fd);

// Whether a failed lock of a file (fcntl) means that its file system has no
// locks at all (a share without a lock service: ENOLCK, EOPNOTSUPP,
// EINVAL). The storage tree has one rule for it: the process works there
// as the one archiver on the root, its own threads kept apart by its
// process-wide locks, and says so once in its log.
bool file_system_without_locks(int error);
// Logs, once per file name of the process, that name has no locks.
void note_file_without_locks(const char* name, int error);

// write() until every byte is written; false with errno set.
bool write_all(int fd, const void* bytes, size_t length);
// The same with pwrite() from offset on (a write of nothing sets EIO).
bool pwrite_all(int fd, const void* bytes, size_t length, off_t offset);
