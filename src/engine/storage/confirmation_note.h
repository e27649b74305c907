// ConfirmationNote: the note of one QV system's downloads that names the
// record stored last and not yet confirmed ("Download/.confirm-<address>").
//
// The note is one file that stays, kept open by its writer and rewritten in
// place: a record of a fixed 256 bytes at offset 0, holding the text given
// to Write, a space, and the first 16 hexadecimal digits of the SHA-256 of
// that text, then a line end; the rest is NUL bytes. Write flushes the
// record's data (fdatasync) before it returns. After the first write of a note the file keeps its size,
// so no write creates, removes or grows a file (nothing for the file system
// to allocate, free or discard per record).
//
// Clear makes the note name no record: an empty record written in place
// (flushed when asked); when that fails, the note's name is removed (its
// folder flushed when asked), and the note is made again at the next
// Write. Only when both fail may the note still name its record.
//
// Read takes a note as standing for a record only when its check matches:
// an empty, cleared or torn record (a crash in the middle of a write) names
// none. A note file that was removed or replaced while its writer held it
// open is made again at the next Write.
//
// Ownership: a note owns its descriptor. Threads: one writer per note
// object; Read may be called from any thread. Failures: Write returns false
// with errno set (a text too long for the record is EINVAL), and so does
// Clear when the note may still name its record; Read never fails (it
// gives an empty text).
#pragma once

#include <string>

class ConfirmationNote {
public:
    static constexpr size_t kRecordSize = 256;

    explicit ConfirmationNote(std::string path);
    ~ConfirmationNote();
    ConfirmationNote(const ConfirmationNote&) = delete;
    ConfirmationNote& operator=(const ConfirmationNote&) = delete;

    const std::string& path() const { return path_; }

    bool Write(const std::string& text);
    bool Clear(bool flush);

    static std::string Read(const std::string& path);

private:
    bool Open();
    bool WriteRecord(const char* record);

    std::string path_;
    int fd_ = -1;
};
