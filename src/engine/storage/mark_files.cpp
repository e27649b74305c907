/*
 * Writes and reads mark texts. Both savers go through save_mark, which runs the write function it
 * is given and turns a failed result into an exception. SaveMarkFile and ReadMarkFile hold
 * mark_file_lock while they touch the file, whereas SaveRecordMark does not take it. Reading
 * honours a size limit and a stop request, and gives either the whole text or an empty one.
 */
#include "engine/storage/mark_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/context/profile_timer.h"
#include "engine/storage/da_client_errors.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_log.h"
#include "viz/viz_errno_text.h"
#include "viz/viz_exception.h"
#include "engine/storage/storage_env.h"

namespace {

void save_mark(const VIZ_String& file_name, const VIZ_String& text,
               ReplaceResult (*write)(const char*, const void*, size_t))
{
    VIZ_Debug_Print(da_client_group(), 4, "[ViviZuruvodClient::SaveSaveDescription] mark file will be saved as [%s]\n",
                    file_name.c_str());
    ProfileTimerScope timer(counter_profile_timer());
    // The two failures differ in type: DAStorageFailed is an IDCClientError,
    // DARecordCreationFailed is not, so a handler for IDCClientError catches only the failed
    // write.
    switch (write(file_name.c_str(), text.c_str(), text.length())) {
    case ReplaceResult::open_failed:
        throw DARecordCreationFailed("Failed to open file (%s): %s", file_name.c_str(), ErrnoReason());
    case ReplaceResult::write_failed:
        throw DAStorageFailed("Failed to write file (%s): %s", file_name.c_str(), ErrnoReason());
    case ReplaceResult::done:
        break;
    }
    VIZ_Debug_Print(da_client_group(), 4, "[ViviZuruvodClient::SaveSaveDescription] mark file saved as [%s]\n",
                    file_name.c_str());
}

} // namespace

void SaveMarkFile(const VIZ_String& file_name, const VIZ_String& text)
{
    VIZ_Guard guard(mark_file_lock());
    save_mark(file_name, text, replace_file_durably);
}

void SaveRecordMark(const VIZ_String& file_name, const VIZ_String& text)
{
    save_mark(file_name, text, write_file_durably);
}

VIZ_String ReadMarkFile(const VIZ_String& file_name)
{
    VIZ_String text;
    // The outcome is dropped, so a missing file and an empty one both give an empty text.
    ReadMarkFile(file_name, MarkFileLimits(), text);
    return text;
}

MarkFileRead ReadMarkFile(const VIZ_String& file_name, const MarkFileLimits& limits, VIZ_String& text)
{
    ProfileTimerScope timer(counter_profile_timer());
    VIZ_Guard guard(mark_file_lock());
    text.clear();
    Fd fd(StorageFs().Open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
    // Any failure to open, a missing file included, counts as read with an empty text.
    if (fd.fd < 0)
        return MarkFileRead::read;
    struct stat info;
    if (::fstat(fd.fd, &info) == 0 && info.st_size > 0) {
        if (uint64_t(info.st_size) > limits.max_bytes)
            return MarkFileRead::too_large;
        text.reserve(size_t(info.st_size));
    }
    // The file is taken as pieces of 254 bytes, each appended up to its
    // first NUL (what reading it 254 bytes at a time as C strings gives),
    // but read in large blocks.
    constexpr size_t kPiece = 254;
    // A block is 254 * 256 = 65024 bytes. A read may return less, so in_piece and cut carry the
    // state of an unfinished piece into the next read.
    std::vector<char> buffer(kPiece * 256);
    size_t in_piece = 0; // bytes of the current piece seen so far
    bool cut = false;    // the current piece has had its NUL
    uint64_t total = 0;
    for (;;) {
        if (limits.stop && limits.stop()) {
            text.clear();
            return MarkFileRead::stopped;
        }
        const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            text.clear();
            throw VIZ_Exception("Failed to read mark file (%s)", file_name.c_str());
        }
        if (n == 0)
            break;
        total += uint64_t(n);
        // Counted again while reading, since the file may have grown after fstat or reported no
        // size.
        if (total > limits.max_bytes) {
            text.clear();
            return MarkFileRead::too_large;
        }
        for (size_t at = 0; at < size_t(n);) {
            // Stops at the end of the block or of the piece, whichever comes first: after a read
            // of 100 bytes, the next step takes at most 154.
            const size_t length = std::min(size_t(n) - at, kPiece - in_piece);
            if (!cut) {
                const char* start = buffer.data() + at;
                const void* nul = std::memchr(start, 0, length);
                text.append(start, nul ? size_t(static_cast<const char*>(nul) - start) : length);
                // Once a NUL is seen, the rest of its piece is skipped. A 300-byte file with its
                // only NUL at offset 10 gives bytes 0 to 9 and 254 to 299, 56 in all.
                cut = nul != nullptr;
            }
            at += length;
            in_piece += length;
            if (in_piece == kPiece) {
                in_piece = 0;
                cut = false;
            }
        }
    }
    return MarkFileRead::read;
}
