// RootPresence: the presence of this process's engine run on a storage
// root, shown to every other process on the same root (archivers sharing it,
// on one machine or on a share) by a lock of the open file (fcntl, which
// every process honours) on "<root>Download.lock", held shared for the run.
//
// What killed runs leave (partial downloads, temporaries of counter and mark
// files, decoding temporaries) looks just like what a live archiver is
// writing at that moment: it is removed only while this process can hold
// the lock exclusively, that is while no other archiver is on the root.
// An archiver that starts while another cleans waits for that cleanup.
//
//  - Enter: at the start of a run, for each root: the lock is taken
//    exclusively when it is free and cleanup runs under it before it turns
//    shared; otherwise cleanup is left out and the lock is taken shared
//    (waiting while another process cleans, in short rounds that end at
//    once when the engine is asked to stop; the wait holds nothing that
//    work on other roots needs). The root folder is made when missing, so
//    that an archiver is present from its first record on.
//  - CleanIfAlone: during the run (the first record of a dated folder): runs
//    cleanup now, only while no other process is on the root; true when it ran.
//    Works on a root that was not entered too (it is then entered for the
//    cleanup alone).
//  - LeaveAll: at the end of the run; the locks go with the descriptors.
//
// A file system without locks (file_system_without_locks: the rule the
// counter files follow too), or a lock file that is missing and cannot be
// made, counts as alone: the behaviour of one archiver. A lock file that
// exists but cannot be opened (too many open files, a link at its name)
// never does: nothing is cleaned, and the status names the file and the
// reason until it opens. One that can be read but not written (made by
// another account) shows the presence through a shared lock, and its root
// is never cleaned from here.
// Roots are told apart by the lock file's identity, so two spellings of
// one root are one root. Threads: any; cleanups run one at a time. The
// cleanups' own failures are theirs; nothing here throws.
#pragma once

#include <functional>
#include <string>

namespace RootPresence {

void Enter(const std::string& root, const std::function<void()>& cleanup);
bool CleanIfAlone(const std::string& root, const std::function<void()>& cleanup);
void LeaveAll();

} // namespace RootPresence
