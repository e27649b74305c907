// Mark files: the small text files of the storage tree beside the records
// (a folder's ".index", a record's save descriptor), written whole and
// durably so that a reader in any process finds the old text or the new one
// whole, never a part.
//
//  - SaveMarkFile: for files several threads write (such as a folder's
//    ".index"): replaced through a temporary under the process's mark-file
//    lock (record_files.h).
//  - SaveRecordMark: for the marks of one record (its save descriptor),
//    which only the thread handling the record writes, so other threads do
//    not wait behind its flush; without that lock. Its first text is written
//    straight under its name (write_file_durably: its readers check the
//    text's form), a later one replaces it whole.
//  - ReadMarkFile: a mark file whole, under the mark-file lock; the empty
//    text when it does not exist. The file is taken as pieces of 254 bytes,
//    each up to its first NUL.
//
// Threads: any. Failures: the writers throw DARecordCreationFailed "Failed
// to open file (<name>): <reason>" or DAStorageFailed "Failed to write file
// (<name>): <reason>"; the readers throw VIZ_Exception "Failed to read mark
// file (<name>)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "viz/viz_string.h"

void SaveMarkFile(const VIZ_String& file_name, const VIZ_String& text);
void SaveRecordMark(const VIZ_String& file_name, const VIZ_String& text);

VIZ_String ReadMarkFile(const VIZ_String& file_name);
// The same within limits: a file larger than max_bytes is not read (or no
// further once it has grown beyond), and stop, asked between reads, ends the
// reading. The text is empty unless the result is `read`.
struct MarkFileLimits {
    size_t max_bytes = SIZE_MAX;
    std::function<bool()> stop;
};
enum class MarkFileRead { read,
                          too_large,
                          stopped };
MarkFileRead ReadMarkFile(const VIZ_String& file_name, const MarkFileLimits& limits, VIZ_String& text);
