#include "engine/storage/root_presence.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/storage/storage_log.h"
#include "engine/storage/storage_env.h"
#include "engine/storage/storage_path.h"
#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "viz/viz_errno_text.h"
#include "engine/context/engine_context.h"

namespace {

struct Presence {
    dev_t device;
    ino_t inode;
    int fd;
    bool read_only;
};

struct Presences {
    std::mutex lock;
    std::vector<Presence> entered;
};

Presences& presences()
{
    static Presences registry;
    return registry;
}

// The root's lock file, open for locking. A failure to open it other than
// its absence shows in the status under the file's name (until it opens
// again): another archiver may be present all the same.
LockFile open_lock_file(const std::string& root, bool make)
{
    const std::string path = root + "Download.lock";
    const LockFile file = OpenStorageLockFile(path, make);
    if (file.fd >= 0 || file.error == ENOENT) {
        EngineContext::instance()->SetEntryProblem(path.c_str(), VIZ_String());
        if (file.read_only)
            VIZ_Debug_Print(da_client_group(), 1,
                            "[RootPresence] %s cannot be written here: present through it, never cleaning\n",
                            path.c_str());
        return file;
    }
    const std::string& why = file.why;
    VIZ_Debug_Print(da_client_group(), 0,
                    "[RootPresence] cannot open %s: %s: another archiver may be present, nothing is cleaned up\n",
                    path.c_str(), why.c_str());
    EngineContext::instance()->SetEntryProblem(
        path.c_str(),
        ("Can't open the presence lock: " + why + " (another archiver may be present: nothing is cleaned up)")
            .c_str());
    return file;
}

// The entered presence whose lock file fd is open on, or null.
Presence* find_entered(Presences& all, int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return nullptr;
    for (Presence& p : all.entered)
        if (p.device == st.st_dev && p.inode == st.st_ino)
            return &p;
    return nullptr;
}

// Whether a failed lock means that the file system has no locks at all; the
// first time for a root, a log line says so.
bool without_locks(int error, int fd)
{
    if (!file_system_without_locks(error))
        return false;
    char link[64], name[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, name, sizeof name - 1);
    name[n > 0 ? n : 0] = '\0';
    note_file_without_locks(name, error);
    return true;
}

// Runs cleanup when fd's lock can be had exclusively (then turned shared
// again when keep_shared); true when it ran. A descriptor open for reading
// only cannot hold the lock that keeps others out during the cleanup.
bool clean_if_alone(int fd, bool read_only, bool keep_shared, const std::function<void()>& cleanup)
{
    if (read_only)
        return false;
    const int error = LockWholeFile(fd, LockMode::exclusive, false);
    if (error != 0 && !without_locks(error, fd))
        return false;
    cleanup();
    if (error == 0 && keep_shared)
        LockWholeFile(fd, LockMode::shared, false);
    return true;
}

} // namespace

void RootPresence::Enter(const std::string& root, const std::function<void()>& cleanup)
{
    Presences& all = presences();
    int fd;
    bool read_only;
    {
        std::lock_guard<std::mutex> hold(all.lock);
        StoragePath("", root.c_str(), "").create_directories();
        const LockFile file = open_lock_file(root, true);
        if (file.fd < 0) {
            // No lock file where none can be made: no archiver is present.
            if (file.error == ENOENT)
                cleanup();
            return;
        }
        fd = file.fd;
        read_only = file.read_only;
        if (Presence* known = find_entered(all, fd)) {
            ::close(fd);
            fd = known->fd;
            read_only = known->read_only;
        } else {
            struct stat st;
            ::fstat(fd, &st);
            all.entered.push_back({st.st_dev, st.st_ino, fd, read_only});
        }
        if (clean_if_alone(fd, read_only, true, cleanup))
            return;
    }
    VIZ_Debug_Print(da_client_group(), 1,
                    "[RootPresence::Enter] another archiver works on %s: what killed runs left stays\n",
                    root.c_str());
    // Another process cleans the root: its exclusive lock is waited for
    // without the registry's lock (other roots go on meanwhile), in short
    // rounds that a stop of the engine ends. The descriptor stays open until
    // LeaveAll, which runs on this thread after the run.
    EngineContext* context = EngineContext::instance();
    int wait_ms = 10;
    for (;;) {
        const int error = LockWholeFile(fd, LockMode::shared, false);
        if (error == 0)
            return;
        if (error != EAGAIN) {
            VIZ_Debug_Print(da_client_group(), 0, "[RootPresence::Enter] cannot lock %sDownload.lock: %s\n",
                            root.c_str(), ErrnoText(error).c_str());
            return;
        }
        if (context->GetStopEvent().wait(wait_ms) == WAIT_OBJECT_0) {
            VIZ_Debug_Print(da_client_group(), 1, "[RootPresence::Enter] stopped while waiting for %s\n",
                            root.c_str());
            return;
        }
        wait_ms = std::min(wait_ms * 2, 200);
    }
}

bool RootPresence::CleanIfAlone(const std::string& root, const std::function<void()>& cleanup)
{
    Presences& all = presences();
    std::lock_guard<std::mutex> hold(all.lock);
    // Every archiver present made the file: none is there without it.
    const LockFile file = open_lock_file(root, false);
    if (file.fd < 0) {
        if (file.error != ENOENT)
            return false;
        cleanup();
        return true;
    }
    if (Presence* known = find_entered(all, file.fd)) {
        ::close(file.fd);
        return clean_if_alone(known->fd, known->read_only, true, cleanup);
    }
    const bool ran = clean_if_alone(file.fd, file.read_only, false, cleanup);
    ::close(file.fd);
    return ran;
}

void RootPresence::LeaveAll()
{
    Presences& all = presences();
    std::lock_guard<std::mutex> hold(all.lock);
    for (const Presence& p : all.entered)
        ::close(p.fd);
    all.entered.clear();
}
