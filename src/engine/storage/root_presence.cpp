#include "engine/storage/root_presence.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/storage/storage_log.h"
#include "engine/storage/record_files.h"
#include "engine/context/engine_context.h"

namespace {

struct Presence {
    dev_t device;
    ino_t inode;
    int fd;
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

int open_lock_file(const std::string& root, bool make)
{
    return ::open((root + "Download.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (make ? O_CREAT : 0), 0644);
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

// A whole-file lock of the open file (its own lock, so a conversion of this
// descriptor's lock never conflicts with itself), never waiting: 0, or the
// errno (EAGAIN: another process holds a conflicting lock).
int set_lock(int fd, short type)
{
    struct flock whole = {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &whole) != 0)
        if (errno != EINTR)
            return errno == EACCES ? EAGAIN : errno;
    return 0;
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
// again when keep_shared); true when it ran.
bool clean_if_alone(int fd, bool keep_shared, const std::function<void()>& cleanup)
{
    const int error = set_lock(fd, F_WRLCK);
    if (error != 0 && !without_locks(error, fd))
        return false;
    cleanup();
    if (error == 0 && keep_shared)
        set_lock(fd, F_RDLCK);
    return true;
}

} // namespace

void RootPresence::Enter(const std::string& root, const std::function<void()>& cleanup)
{
    Presences& all = presences();
    int fd;
    {
        std::lock_guard<std::mutex> hold(all.lock);
        std::error_code ignored;
        std::filesystem::create_directories(root, ignored);
        fd = open_lock_file(root, true);
        if (fd < 0) {
            VIZ_Debug_Print(da_client_group(), 0, "[RootPresence::Enter] cannot open %sDownload.lock: %s\n",
                            root.c_str(), ::strerror(errno));
            cleanup();
            return;
        }
        if (Presence* known = find_entered(all, fd)) {
            ::close(fd);
            fd = known->fd;
        } else {
            struct stat st;
            ::fstat(fd, &st);
            all.entered.push_back({st.st_dev, st.st_ino, fd});
        }
        if (clean_if_alone(fd, true, cleanup))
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
        const int error = set_lock(fd, F_RDLCK);
        if (error == 0)
            return;
        if (error != EAGAIN) {
            VIZ_Debug_Print(da_client_group(), 0, "[RootPresence::Enter] cannot lock %sDownload.lock: %s\n",
                            root.c_str(), ::strerror(error));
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
    const int fd = open_lock_file(root, false);
    if (fd < 0) {
        cleanup();
        return true;
    }
    if (Presence* known = find_entered(all, fd)) {
        ::close(fd);
        return clean_if_alone(known->fd, true, cleanup);
    }
    const bool ran = clean_if_alone(fd, false, cleanup);
    ::close(fd);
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
