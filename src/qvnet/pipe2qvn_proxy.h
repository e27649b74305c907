// The named-pipe bridge: a local stream socket whose every client gets a
// QVN channel of its own through the process's node.
//
// One bridge serves one pipe name and one channel target. The pipe is a
// Unix domain socket (mode 0600) named after the pipe name in the pipe
// directory. Unless one is set, that directory is made once per process by
// mkdtemp (mode 0700, "qvn-pipes-<uid>-<pid>-XXXXXX" in TMPDIR or /tmp), so
// its name cannot be foreseen and nobody can put anything in its way; the
// directories that ended runs of this user left there are removed first. A
// set directory is made on first use and refused when another user owns it
// or others may enter it. A second bridge for a pipe name that a live
// bridge serves is refused (the live one holds the name's lock file, so
// asking opens no channel); a socket file that nobody serves any more is
// replaced. A bridge removes only its own socket file when it closes. At
// most max_clients clients are served at once; more are closed at once. The bridge's thread does all socket I/O and
// all work on instances, waiting in poll on the listener, the clients, and
// two eventfds: the stop request and the channel ends' events (add_event,
// called from the node's thread). A failure of one client's socket or
// channel closes that client only; a failure of the listener closes the
// listener and every client, so that nobody waits on a dead bridge.
//
// The bridge never blocks on one client: bytes a client sends go to its
// channel without waiting, and what the channel's window does not take
// waits, with the client's further input, until the channel reports room
// (its output event). A client that writes and never reads stalls only
// its own channel.
//
// pipe2qvn_proxy_close deletes the bridge: the channel ends are closed
// first, then the thread is joined and every client is disconnected.
#pragma once

#include "qvnet/qvn_socket.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_string.h"
#include "viz/viz_thread.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PipeQVN_Proxy : public QVN_Socket_Event_Pool_Base, public VIZ_Thread {
public:
    // Throws VIZ_Exception when the pipe cannot be made.
    PipeQVN_Proxy(const VIZ_String& target, const VIZ_String& pipe_name);
    ~PipeQVN_Proxy() override;

    void add_event(uint32_t id0, uint32_t id1, uint32_t flags) override;

    const VIZ_String& path() const noexcept { return path_; }

    static constexpr size_t buffer_size = 64000;
    static constexpr size_t max_clients = 16;

private:
    struct Instance;

    void execute() override;
    void on_stop() override;

    void accept_clients();
    bool connect(Instance* p);
    void move_pending_events();
    bool socket_input(Instance* p);
    // Moves what the channel end holds into the write buffer; false when
    // the channel failed.
    bool pull_from_channel(Instance* p);
    bool pull_more(Instance* p);
    bool read_pipe(Instance* p);
    // Passes what waits in the read buffer to the channel as far as its
    // window goes; false when the channel failed.
    bool send_to_channel(Instance* p);
    bool write_pipe(Instance* p);
    void close_instance(size_t position);
    void close_all();
    void remove_socket_file();

    VIZ_String target_;
    VIZ_String path_;
    // The socket file this bridge made (device and inode), which it removes.
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    // The name's lock file ("<socket>.lock"), held with flock while the
    // bridge serves the name.
    std::string lock_path_;
    int name_lock_ = -1;
    int listener_ = -1;
    bool listener_rest_ = false; // the bridge thread's own
    int control_event_ = -1;
    int socket_event_ = -1;
    std::vector<std::unique_ptr<Instance>> instances_;
    // The pending events; taken by add_event with a channel end's lock held.
    VIZ_Critical_Section event_lock_;
    // The channel ends' pointers, which the destructor closes from the
    // caller's thread (order: this lock, an end's lock, the event lock).
    VIZ_Critical_Section ends_lock_;
    struct Pending {
        uint32_t id0, id1, flags;
    };
    std::vector<Pending> pending_;
};

// The directory of the pipes; set before the first bridge is made (empty:
// the process's own made by mkdtemp). Empty when that cannot be made.
void pipe2qvn_set_directory(const VIZ_String& directory);
VIZ_String pipe2qvn_directory();

// Null (with the level-0 line) when the bridge cannot be made.
PipeQVN_Proxy* pipe2qvn_proxy_create(const VIZ_String& target, const VIZ_String& pipe_name);
void pipe2qvn_proxy_close(PipeQVN_Proxy* proxy);
