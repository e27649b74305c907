// SpareFiles: the one registry of the spare files that the engine's threads
// keep, files held under a hidden name in a folder instead of being made and
// removed for every record (a file system without a journal makes every
// later file dearer for each inode freed in the last minutes). Two uses
// keep spares: the save descriptors (save_descriptor.h), a file per
// Download folder that goes out as a record's save descriptor and comes
// back, and the captures' inodes (record_post_processing.h), kept per root
// to become the next call's audio file.
//
// A spare belongs to one thread, one use and one folder (or root); a thread
// reads and changes only its own, so the map Mine gives stays valid and
// unlocked until that thread's Release. Release ends the calling thread's
// spares: each is closed, and removed unless it is out under another name
// (in_use: a record's save descriptor, which stays). A decode worker
// releases its spares when idle and when it ends.
//
// Threads keep their spares by thread id in a registry of the process, not
// in a thread_local: the engine is unloaded with dlclose while threads of
// the process live on, so it registers nothing to run at a thread's exit.
// What a thread left without Release is removed when the engine is
// unloaded (the registry's destructor), what a killed run left by the
// start's cleanup of the folder (the hidden names are temporaries).
//
// A spare is rewritten when it is taken, so before its file is written
// the descriptor it is written through is checked (IsOwnSpare): the file
// must be the one the spare stands for, a regular file of this process's
// user with no name but the spare's. A second name (a hard-link backup, a
// file linked in from outside, one delivered twice) or another owner would
// otherwise have that file's content replaced.
//
// Failures: none; a spare that cannot be removed stays for that cleanup.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

struct SpareFile {
    // Its hidden name, the path it is kept under.
    std::string path;
    // The file held open through its renames (-1: none); closed with the
    // spare.
    int fd = -1;
    // The size of what was last written into it (-1: not known).
    off_t size = -1;
    // The inode kept, when the use checks it again before taking it.
    dev_t device = 0;
    ino_t inode = 0;
    // Out under another name (out_as) right now: a release leaves it there.
    bool in_use = false;
    std::string out_as;

    // The file held open is no longer the one the spare's path will carry:
    // it is closed, and its size forgotten.
    void Forget();

    SpareFile() = default;
    SpareFile(std::string kept_as, dev_t on_device, ino_t kept_inode)
        : path(std::move(kept_as)), device(on_device), inode(kept_inode)
    {
    }
    SpareFile(SpareFile&& other) noexcept;
    SpareFile& operator=(SpareFile&& other) noexcept;
    SpareFile(const SpareFile&) = delete;
    SpareFile& operator=(const SpareFile&) = delete;
    ~SpareFile();
};

enum class SpareUse { save_descriptor,
                      capture };

// A regular file of this process's user with exactly `links` names.
bool OwnFileWithLinks(const struct stat& st, nlink_t links);
// Whether the file open in fd may be written as a spare: the inode (device,
// inode) and, by OwnFileWithLinks, its one name ours.
bool IsOwnSpare(int fd, dev_t device, ino_t inode);

namespace SpareFiles {

// The calling thread's spares of the use, by folder (or root).
std::map<std::string, SpareFile>& Mine(SpareUse use);
// The calling thread's spares go (see above).
void Release();

} // namespace SpareFiles
