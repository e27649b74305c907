#include "qvnet/pipe2qvn_proxy.h"

#include "qvnet/qvn_handle.h"
#include "qvnet/qvn_srv.h"
#include "viz/viz_debug.h"
#include "viz/viz_exception.h"
#include "viz/viz_singleton.h"
#include "viz/viz_socket_error.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Pipe2qvn_Group : VIZ_Debug_Group {
    Pipe2qvn_Group() : VIZ_Debug_Group("pipe2qvn", true, 1, VIZ_Debug_Settings::default_flags) {}
};
VIZ_Debug_Group* pipe2qvn_group() { return VIZ_Singleton<Pipe2qvn_Group>::instance(); }

#define P2Q_LOG(level, ...) VIZ_Debug_Print(pipe2qvn_group(), level, __VA_ARGS__)

std::mutex directory_lock;
VIZ_String& directory_setting()
{
    static VIZ_String dir;
    return dir;
}

void signal_event(int fd)
{
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void reset_event(int fd)
{
    uint64_t value;
    (void)!::read(fd, &value, sizeof value);
}

// Makes the pipe directory (0700) or checks that an existing one is ours
// and private.
void private_directory(const VIZ_String& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw VIZ_Exception("Failed to create pipe directory '%s', error %d", dir.c_str(), errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        throw VIZ_Exception("Pipe directory '%s' is not a private directory of this user", dir.c_str());
}

// "qvn-pipes-<uid>-": the start of the names of this user's directories.
std::string directory_prefix()
{
    return "qvn-pipes-" + std::to_string((unsigned)::geteuid()) + "-";
}

// Removes the directories that ended processes of this user left in base:
// named with the prefix and a process id that no longer runs, owned by this
// user and private. Anything else is left alone.
void remove_stale_directories(const std::string& base)
{
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return;
    const std::string prefix = directory_prefix();
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid <= 0 || ::kill((pid_t)pid, 0) == 0 || errno != ESRCH)
            continue;
        const std::string dir = base + "/" + name;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0)
            continue;
        if (DIR* inner = ::opendir(dir.c_str())) {
            while (dirent* f = ::readdir(inner))
                if (std::strcmp(f->d_name, ".") && std::strcmp(f->d_name, ".."))
                    ::unlink((dir + "/" + f->d_name).c_str());
            ::closedir(inner);
        }
        if (::rmdir(dir.c_str()) == 0)
            P2Q_LOG(2, "Removed the pipe directory '%s' of an ended run\n", dir.c_str());
    }
    ::closedir(d);
}

// The process's own pipe directory (under directory_lock): made once.
VIZ_String& made_directory()
{
    static VIZ_String dir;
    return dir;
}

VIZ_String default_directory()
{
    VIZ_String& made = made_directory();
    if (made.length())
        return made;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    remove_stale_directories(base);
    std::string path = base + "/" + directory_prefix() + std::to_string((long)::getpid()) + "-XXXXXX";
    if (!::mkdtemp(path.data())) {
        P2Q_LOG(0, "Failed to create the pipe directory '%s', error %d\n", path.c_str(), errno);
        return VIZ_String();
    }
    made = VIZ_String(path.c_str());
    return made;
}

// Takes the lock file that says "this name is served" (lock_path, made when
// missing) without waiting: its descriptor, -1 when a live bridge holds it
// (errno EWOULDBLOCK), or -1 with the error. A lock taken on a file that
// was removed meanwhile (by a bridge that closed) is taken again on the
// file the path names now.
int take_name_lock(const std::string& lock_path)
{
    for (;;) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
}

VIZ_String flags_text(uint32_t flags)
{
    VIZ_String s("[");
    if (flags & QVN_Socket_Event_Pool_Base::EV_INPUT)
        s += "I";
    if (flags & QVN_Socket_Event_Pool_Base::EV_OUTPUT)
        s += "O";
    if (flags & QVN_Socket_Event_Pool_Base::EV_ERROR)
        s += "E";
    s += "]";
    return s;
}

VIZ_String pool_text(uint32_t id0, uint32_t id1)
{
    VIZ_String s;
    s.format("%u.%d", id0, (int)id1);
    return s;
}

} // namespace

void pipe2qvn_set_directory(const VIZ_String& directory)
{
    std::lock_guard<std::mutex> g(directory_lock);
    directory_setting() = directory;
}

VIZ_String pipe2qvn_directory()
{
    std::lock_guard<std::mutex> g(directory_lock);
    if (directory_setting().length())
        return directory_setting();
    return default_directory();
}

// One client of the bridge. Reads from the client only while nothing waits
// to go either way: what it read goes to the channel without blocking, and
// the rest waits in read_buf for the channel's output event; what the
// channel delivered waits in write_buf for the client's socket.
struct PipeQVN_Proxy::Instance {
    int fd = -1;
    uint32_t id0 = (uint32_t)-1;
    int32_t session = -1;
    QVN_Socket_Ptr* channel = nullptr;
    uint32_t flags = 0;
    // The channel has ended: the client gets what it left, then the close.
    bool ending = false;
    size_t write_len = 0;
    // read_buf[read_at, read_len) waits for room in the channel's window.
    size_t read_at = 0;
    size_t read_len = 0;
    unsigned char read_buf[buffer_size];
    unsigned char write_buf[buffer_size];
};

PipeQVN_Proxy::PipeQVN_Proxy(const VIZ_String& target, const VIZ_String& pipe_name)
    : VIZ_Thread(""), target_(target)
{
    const char* name = pipe_name.c_str();
    if (!*name || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        throw VIZ_Exception("Failed to create names pipe '%s', error %d", name, EINVAL);
    const VIZ_String dir = pipe2qvn_directory();
    if (!dir.length())
        throw VIZ_Exception("No pipe directory for '%s'", name);
    private_directory(dir);
    path_.format("%s/%s", dir.c_str(), name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.length() >= sizeof addr.sun_path)
        throw VIZ_Exception("Failed to create names pipe '%s', error %d", path_.c_str(), ENAMETOOLONG);
    std::memcpy(addr.sun_path, path_.c_str(), path_.length() + 1);

    control_event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    socket_event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (control_event_ < 0 || socket_event_ < 0 || listener_ < 0) {
        close_all();
        throw VIZ_Exception("Failed to create event");
    }
    // The live bridge of a name holds its lock file for as long as it
    // serves it: asking the lock opens no channel on that bridge. With the
    // lock, a socket file already there is a killed run's and is replaced.
    lock_path_ = std::string(path_.c_str()) + ".lock";
    name_lock_ = take_name_lock(lock_path_);
    if (name_lock_ < 0) {
        const int e = errno;
        const VIZ_String taken = path_;
        path_ = VIZ_String();
        lock_path_.clear();
        close_all();
        if (e == EWOULDBLOCK)
            throw VIZ_Exception("Failed to create names pipe '%s': another bridge serves it", taken.c_str());
        throw VIZ_Exception("Failed to create names pipe '%s', error %d", taken.c_str(), e);
    }
    const mode_t old_mask = ::umask(0177);
    int bound = ::bind(listener_, (sockaddr*)&addr, sizeof addr);
    int err = errno;
    if (bound != 0 && err == EADDRINUSE) {
        ::unlink(path_.c_str());
        bound = ::bind(listener_, (sockaddr*)&addr, sizeof addr);
        err = errno;
    }
    ::umask(old_mask);
    struct stat st {};
    if (bound != 0 || ::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &st) != 0 ||
        ::listen(listener_, 16) != 0) {
        const int e = bound != 0 ? err : errno;
        const VIZ_String where = path_;
        if (bound != 0)
            path_ = VIZ_String();
        close_all();
        throw VIZ_Exception("Failed to create names pipe '%s', error %d", where.c_str(), e);
    }
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
    instances_.reserve(5);
    P2Q_LOG(2, "Listener (re)created\n");
    start();
}

PipeQVN_Proxy::~PipeQVN_Proxy()
{
    // A send blocked on a full channel window returns once its end is closed.
    {
        std::lock_guard<VIZ_Critical_Section> g(ends_lock_);
        for (auto& p : instances_)
            if (p->channel)
                p->channel->close();
    }
    stop_and_wait();
    close_all();
}

void PipeQVN_Proxy::on_stop()
{
    P2Q_LOG(1, "signal_stop_hook\n");
    if (control_event_ >= 0)
        signal_event(control_event_);
}

void PipeQVN_Proxy::add_event(uint32_t id0, uint32_t id1, uint32_t flags)
{
    P2Q_LOG(4, "qvn socket %s add_event <- %s\n", pool_text(id0, id1).c_str(), flags_text(flags).c_str());
    {
        std::lock_guard<VIZ_Critical_Section> g(event_lock_);
        pending_.push_back({id0, id1, flags});
    }
    signal_event(socket_event_);
}

void PipeQVN_Proxy::close_all()
{
    while (!instances_.empty())
        close_instance(instances_.size() - 1);
    for (int* fd : {&listener_, &control_event_, &socket_event_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    remove_socket_file();
}

void PipeQVN_Proxy::remove_socket_file()
{
    // Only the file this bridge made: another may have replaced it since.
    struct stat st {};
    if (path_.length() && socket_ino_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
        st.st_ino == socket_ino_)
        ::unlink(path_.c_str());
    socket_ino_ = 0;
    // The lock file goes while still held, so the next bridge of the name
    // locks the file it makes anew.
    if (name_lock_ >= 0) {
        ::unlink(lock_path_.c_str());
        ::close(name_lock_);
        name_lock_ = -1;
    }
}

void PipeQVN_Proxy::close_instance(size_t position)
{
    Instance* p = instances_[position].get();
    QVN_Socket_Ptr* channel = nullptr;
    {
        std::lock_guard<VIZ_Critical_Section> g(ends_lock_);
        channel = p->channel;
        p->channel = nullptr;
        if (channel)
            channel->destroy();
    }
    if (p->fd >= 0)
        ::close(p->fd);
    if (p->session >= 0)
        t_handle_id_pool::instance()->release(p->session);
    std::lock_guard<VIZ_Critical_Section> g(ends_lock_);
    instances_.erase(instances_.begin() + (long)position);
}

void PipeQVN_Proxy::execute()
{
    std::vector<pollfd> fds;
    try {
        while (!stop_requested()) {
            fds.clear();
            fds.push_back({control_event_, POLLIN, 0});
            fds.push_back({socket_event_, POLLIN, 0});
            // Out of descriptors, the listener stays readable: it rests a
            // while instead of waking the loop at once.
            const bool resting = listener_rest_;
            listener_rest_ = false;
            fds.push_back({resting ? -1 : listener_, POLLIN, 0});
            for (auto& p : instances_) {
                // A client whose bytes wait for the channel is not read, nor
                // watched at all unless something waits to go to it.
                if (p->write_len)
                    fds.push_back({p->fd, POLLOUT, 0});
                else if (p->read_len)
                    fds.push_back({-1, 0, 0});
                else
                    fds.push_back({p->fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), resting ? 100 : -1) < 0) {
                VIZ_ASSERT(errno == EINTR);
                continue;
            }
            if (fds[0].revents) {
                reset_event(control_event_);
                P2Q_LOG(2, "Control event happened\n");
                continue;
            }
            // Client sockets first, by their session, since closing one
            // moves the others down.
            std::vector<int32_t> ready;
            for (size_t i = 3; i < fds.size(); ++i)
                if (fds[i].revents)
                    ready.push_back(instances_[i - 3]->session);
            for (int32_t session : ready) {
                for (size_t pos = 0; pos < instances_.size(); ++pos) {
                    Instance* p = instances_[pos].get();
                    if (p->session != session)
                        continue;
                    if (!(p->write_len ? write_pipe(p) : read_pipe(p)))
                        close_instance(pos);
                    break;
                }
            }
            if (fds[1].revents) {
                reset_event(socket_event_);
                move_pending_events();
                for (size_t pos = 0; pos < instances_.size();) {
                    Instance* p = instances_[pos].get();
                    if (p->flags & EV_ERROR) {
                        P2Q_LOG(2, "Pipe %d, QVN channel canceled\n", (int)pos);
                        // What the channel delivered before it ended (a
                        // server's last packet) reaches the client first.
                        p->flags = 0;
                        p->ending = true;
                        if (!socket_input(p) || !p->write_len) {
                            close_instance(pos);
                            continue;
                        }
                        ++pos;
                        continue;
                    }
                    if (p->flags & EV_INPUT) {
                        p->flags &= ~EV_INPUT;
                        P2Q_LOG(2, "Pipe %d, QVN socket input\n", (int)pos);
                        if (!socket_input(p)) {
                            close_instance(pos);
                            continue;
                        }
                    }
                    if (p->flags & EV_OUTPUT) {
                        p->flags &= ~EV_OUTPUT;
                        if (p->read_len && !send_to_channel(p)) {
                            close_instance(pos);
                            continue;
                        }
                    }
                    ++pos;
                }
            }
            if (fds[2].revents)
                accept_clients();
        }
    } catch (const VIZ_Exception& e) {
        P2Q_LOG(0, "Exception in PipeQVN_Proxy '%s', exiting\n", e.what());
        // Nobody is served any more: clients see the end of stream and new
        // ones are refused rather than left waiting.
        while (!instances_.empty())
            close_instance(instances_.size() - 1);
        ::close(listener_);
        listener_ = -1;
        remove_socket_file();
    }
}

void PipeQVN_Proxy::accept_clients()
{
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                P2Q_LOG(1, "Listener failed\n");
                listener_rest_ = true;
                return;
            }
            throw VIZ_Exception("Failed to connect named pipe '%s', error %d", path_.c_str(), errno);
        }
        if (instances_.size() >= max_clients) {
            P2Q_LOG(1, "Pipe '%s' serves %u clients already: one more is closed\n", path_.c_str(),
                    (unsigned)instances_.size());
            ::close(fd);
            continue;
        }
        auto p = std::make_unique<Instance>();
        p->fd = fd;
        Instance* raw = p.get();
        {
            std::lock_guard<VIZ_Critical_Section> g(ends_lock_);
            instances_.push_back(std::move(p));
        }
        if (!connect(raw))
            close_instance(instances_.size() - 1);
        P2Q_LOG(2, "Listener (re)created\n");
    }
}

bool PipeQVN_Proxy::connect(Instance* p)
{
    const size_t pos = instances_.size() - 1;
    P2Q_LOG(1, "Pipe %d connected \n", (int)pos);
    p->id0 = (uint32_t)pos;
    p->session = t_handle_id_pool::instance()->allocate();
    P2Q_LOG(2, "Pipe %d associated with session:%s\n", (int)pos, pool_text(p->id0, (uint32_t)p->session).c_str());
    VIZ_String request;
    request.format("%s;%s", "no-buffer", target_.c_str());
    QVN_Srv* node = QVN_Srv::instance();
    QVN_Socket_Holder holder;
    const int rc = node ? node->eec_open_qvn_socket(request, holder) : -10057;
    if (rc < 0 || !holder) {
        P2Q_LOG(0, "Failed to establish connection to %s, error: %d", request.c_str(), rc);
        return false;
    }
    {
        std::lock_guard<VIZ_Critical_Section> g(ends_lock_);
        p->channel = holder.release();
    }
    p->channel->set_event_pool(p->id0, (uint32_t)p->session, this);
    P2Q_LOG(3, "Pipe %d, set reading mode\n", (int)pos);
    return true;
}

void PipeQVN_Proxy::move_pending_events()
{
    std::lock_guard<VIZ_Critical_Section> g(event_lock_);
    for (const Pending& e : pending_) {
        // Events are matched by the session, which is unique while an
        // instance lives; positions move when an instance before it closes.
        Instance* found = nullptr;
        for (auto& p : instances_)
            if (p->session >= 0 && (uint32_t)p->session == e.id1)
                found = p.get();
        if (found)
            found->flags |= e.flags;
        else if (e.id0 >= instances_.size())
            P2Q_LOG(0, "add_event, out of pool, size:%lu pool_id:%s\n", (unsigned long)instances_.size(),
                    pool_text(e.id0, e.id1).c_str());
        else
            P2Q_LOG(0, "add_event, incorrect pool_id:%s\n", pool_text(e.id0, e.id1).c_str());
    }
    pending_.clear();
}

bool PipeQVN_Proxy::pull_from_channel(Instance* p)
{
    try {
        return pull_more(p);
    } catch (const VIZ_Exception& e) {
        P2Q_LOG(1, "Pipe %u, QVN socket failed, '%s'\n", p->id0, e.what());
        return false;
    }
}

bool PipeQVN_Proxy::pull_more(Instance* p)
{
    while (p->channel && p->write_len < buffer_size && p->channel->has_input()) {
        const size_t n = p->channel->recv(p->write_buf + p->write_len, buffer_size - p->write_len);
        if (n == 0)
            return false;
        p->write_len += n;
    }
    return true;
}

bool PipeQVN_Proxy::socket_input(Instance* p)
{
    if (!p->channel || !p->channel->has_input())
        return true;
    const bool was_writing = p->write_len > 0;
    if (!pull_from_channel(p))
        return false;
    // Try the write at once; poll takes over when the client is slow.
    return was_writing || write_pipe(p);
}

bool PipeQVN_Proxy::read_pipe(Instance* p)
{
    const ssize_t n = ::recv(p->fd, p->read_buf, buffer_size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0) {
        if (n < 0)
            P2Q_LOG(1, "Pipe %u, read operation failed error code %d\n", p->id0, errno);
        return false;
    }
    P2Q_LOG(2, "Pipe %u, read %d bytes, pass to qvn socket\n", p->id0, (int)n);
    p->read_at = 0;
    p->read_len = (size_t)n;
    return send_to_channel(p);
}

bool PipeQVN_Proxy::send_to_channel(Instance* p)
{
    while (p->read_at < p->read_len) {
        const int n = p->channel->send_nonblocking(p->read_buf + p->read_at, p->read_len - p->read_at);
        if (n < 0) {
            P2Q_LOG(1, "Pipe %u, QVN socket failed, '%s'\n", p->id0, WSA_Error_Name(-n));
            return false;
        }
        if (n == 0) {
            // The window is spent: the channel's output event goes on.
            P2Q_LOG(3, "Pipe %u, %u bytes wait for the QVN socket\n", p->id0, (unsigned)(p->read_len - p->read_at));
            return true;
        }
        p->read_at += (size_t)n;
    }
    p->read_at = p->read_len = 0;
    return true;
}

bool PipeQVN_Proxy::write_pipe(Instance* p)
{
    while (p->write_len) {
        P2Q_LOG(2, "Pipe %u, set writing mode, %d bytes\n", p->id0, (int)p->write_len);
        const ssize_t n = ::send(p->fd, p->write_buf, p->write_len, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            P2Q_LOG(1, "Pipe %u, WriteFile, pending result\n", p->id0);
            return true;
        }
        if (n <= 0) {
            P2Q_LOG(1, "Pipe %u, WriteFile, Error %d, to be closed\n", p->id0, errno);
            return false;
        }
        P2Q_LOG(2, "Pipe %u, wrote %d bytes out of %d\n", p->id0, (int)n, (int)p->write_len);
        VIZ_ASSERT((size_t)n <= p->write_len);
        std::memmove(p->write_buf, p->write_buf + n, p->write_len - (size_t)n);
        p->write_len -= (size_t)n;
        if (!pull_from_channel(p))
            return false;
    }
    if (p->ending)
        return false;
    P2Q_LOG(3, "Pipe %u, set reading mode\n", p->id0);
    return true;
}

PipeQVN_Proxy* pipe2qvn_proxy_create(const VIZ_String& target, const VIZ_String& pipe_name)
{
    P2Q_LOG(1, "pipe2qvn_proxy_create, %s, %s\n", target.c_str(), pipe_name.c_str());
    try {
        return new PipeQVN_Proxy(target, pipe_name);
    } catch (const VIZ_Exception& e) {
        P2Q_LOG(0, "pipe2qvn_proxy_create failed, '%s'\n", e.what());
        return nullptr;
    }
}

void pipe2qvn_proxy_close(PipeQVN_Proxy* proxy)
{
    P2Q_LOG(1, "pipe2qvn_proxy_close, 0x%x\n", (unsigned)(uintptr_t)proxy);
    delete proxy;
}
