/*
 * Runs a node as one thread that waits on its sockets, hands their events to the registered
 * handles and carries out requests queued by other threads. A handle enters through attach and
 * leaves through detach_handle, which keep the wait set, the maps, the tunnel queues and the
 * counters in step. Requests pass from post_request or call_request through add_request to
 * run_requests and execute_request; a caller that wants a result sleeps until a reply with its
 * sequence number appears. The queue's mutex guards requests and replies, while the maps and
 * tunnel queues have no lock and belong to the loop's thread.
 */
#include "qvnet/qvn_server.h"

#include "qvnet/mem_chunk.h"
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_request_args.h"
#include "qvnet/qvn_tcp_local.h"
#include "viz/viz_file.h"
#include "viz/viz_ini.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_time.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>

#define SRV_LOG(level, ...) VIZ_Debug_Print(qvn_srv_group(), level, __VA_ARGS__)

namespace {

std::atomic<int> time_quantum{5};
std::atomic<int> handshake_time{QVN_HANDSHAKE_MS};
std::atomic<QVN_handle_factory*> handle_factory{nullptr};

// Peer-supplied names go to a terminal: control bytes become '?'.
VIZ_String printable(const VIZ_String& s)
{
    // Copied by length, so a zero byte inside the name also becomes '?' instead of cutting the
    // text short at c_str() below. Bytes from 0x80 up stay as they are, which keeps UTF-8 names
    // whole.
    std::string text(s.c_str(), s.length());
    for (char& c : text)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return VIZ_String(text.c_str());
}

} // namespace

int qvn_time_quantum() { return time_quantum.load(std::memory_order_relaxed); }
void qvn_set_time_quantum(int ms) { time_quantum.store(ms, std::memory_order_relaxed); }
int qvn_handshake_time() { return handshake_time.load(std::memory_order_relaxed); }
void qvn_set_handshake_time(int ms) { handshake_time.store(ms, std::memory_order_relaxed); }

void qvn_load_time_quantum(const char* ini_path)
{
    VIZ_Ini_File ini;
    ini.load(ini_path, VIZ_Ini_File::mode_no_leading_lines);
    const VIZ_Ini_Section* net = ini.find_section("Net");
    if (!net)
        return;
    VIZ_String value = net->lines.get_value("QVNTimeQuantum");
    value.trim();
    if (value.empty())
        return;
    qvn_set_time_quantum(std::atoi(value.c_str()));
}

void qvn_set_handle_factory(QVN_handle_factory* factory) { handle_factory.store(factory); }
QVN_handle_factory* qvn_handle_factory() { return handle_factory.load(); }

QVN_Server::QVN_Server(const char* thread_name, const VIZ_String& name, uint32_t max_connections,
                       std::shared_ptr<t_srv_counters> counters, int accepted_tunnel_timeout_ms,
                       QVN_session_acceptor* session_acceptor, QVN_app2ep app2ep)
    : VIZ_Thread(thread_name), counters_(std::move(counters)), name_(name), app2ep_(app2ep),
      session_acceptor_(session_acceptor), io_handlers_(max_connections), handles_(max_connections),
      accepted_tunnel_timeout_(accepted_tunnel_timeout_ms)
{
    set_ = static_cast<Poll_Handle_Set*>(new_Win32_Handle_Set((int)max_connections));
    if (!set_)
        throw VIZ_Out_Of_Memory();
    VIZ_String config = VIZ_Get_File_Dir(VIZ_Get_Module_File_Name().c_str()) + "config.ini";
    qvn_load_time_quantum(config.c_str());
    SRV_LOG(1, "Srv.0x%pp, per tunnel time quantum %d ms\n", (void*)this, qvn_time_quantum());
    SRV_LOG(2, "Srv.0x%pp, max connections:%u\n", (void*)this, max_connections);
    monitor_ = t_mem_chunk_monitor::acquire();
}

void QVN_Server::stop_thread()
{
    if (state() != ts_waiting && !finished())
        stop_and_wait();
}

QVN_Server::~QVN_Server()
{
    // The thread has to be gone first, because the steps below walk and empty the maps without a
    // lock.
    stop_thread();
    SRV_LOG(3, "Srv.0x%pp, stopping\n", (void*)this);
    SRV_LOG(0, "dump t_io_handler_map, size:%u\n", io_handlers_.size());
    io_handlers_.for_each([](int s, QVN_event_handle* h) {
        SRV_LOG(2, "%d:0x%pp - \tt:%u\n", s, (void*)h, h->type());
    });
    close_all_handles();
    {
        // Callers woken with -10057 leave the condition before it goes.
        VIZ_Guard g(queue_.mutex());
        while (callers_ > 0) {
            // The mutex is let go on each turn, since a woken caller needs it to take its reply
            // and lower callers_.
            VIZ_Reverse_Guard unlocked(queue_.mutex());
            std::this_thread::yield();
        }
    }
    monitor_->release();
    SRV_LOG(3, "Srv.0x%pp, stopped\n", (void*)this);
    delete set_;
}

void QVN_Server::close_all_handles()
{
    fail_pending(true);
    // Closing a tunnel unlinks its channel ends, which queue their own close
    // requests: close the socket handles, then whatever the handle table
    // still holds (in-memory ends), answering what was queued meanwhile.
    std::vector<QVN_handle*> all;
    io_handlers_.for_each([&](int, QVN_event_handle* h) { all.push_back(h); });
    for (QVN_handle* h : all)
        close_handle(h);
    fail_pending(true);
    all.clear();
    handles_.for_each([&](int32_t, QVN_handle* h) { all.push_back(h); });
    for (QVN_handle* h : all)
        close_handle(h);
    fail_pending(true);
}

// Ends a wait in progress, which may have no time-out, so that the loop sees the stop request.
void QVN_Server::on_stop() { set_->signal(); }

// --- the loop ---------------------------------------------------------------

void QVN_Server::execute()
{
    SRV_LOG(3, "Srv.0x%pp, started\n", (void*)this);
    while (!stop_requested()) {
        try {
            // Only listeners: nothing to check, the wait is for an event.
            int timeout = QVN_NODE_WAIT_MS;
            // A due lease takes precedence and shortens the wait. Otherwise a node whose sockets
            // are all listeners, none waiting for a retry, sleeps without a time-out: 2 listeners
            // among 2 sockets pass the test (2 >= 2), while one tunnel more gives 2 >= 3 and the
            // regular wait stays.
            if (lease_due_)
                timeout = (int)QVN_LEASE_IDLE_MS;
            else if (listener_count_ >= (int)io_handlers_.size() && !listeners_waiting_)
                timeout = -1;
            int r = set_->wait(timeout);
            passes_.fetch_add(1, std::memory_order_relaxed);
            SRV_LOG(4, "Srv.0x%pp, wait returned %d\n", (void*)this, r);
            // Requests run before the events, so that handles closed by request are out of the map
            // when their events come up, and again afterwards, to take up what was queued in the
            // meantime.
            run_requests();
            process_ready();
            run_requests();
            keepalive();
        } catch (const VIZ_Exception& e) {
            SRV_LOG(0, "Srv.0x%pp, execute() Exception: %s\n", (void*)this, e.what());
        } catch (...) {
            SRV_LOG(0, "Srv.0x%pp, execute() unknown exception\n", (void*)this);
        }
    }
    fail_pending(true);
    SRV_LOG(3, "Srv.0x%pp, execute() finished\n", (void*)this);
}

// Walks the sockets the last wait reported. For each one an error comes first, then the connect
// step, then input, then output; a negative result from a handler closes the handle and skips the
// rest, because close_handle may have deleted it.
void QVN_Server::process_ready()
{
    const int quantum = qvn_time_quantum();
    for (int s = set_->curr_handle(); s != -1; set_->next(), s = set_->curr_handle()) {
        uint32_t events = set_->curr_events();
        uint32_t mask = set_->curr_mask();
        SRV_LOG(4, "Srv.0x%pp, handle %d, mask = 0x%08x\n", (void*)this, s, events);
        // Looked up afresh for each socket, since a handler earlier in the walk may have closed
        // this handle.
        QVN_event_handle** found = io_handlers_.find_value(s);
        if (!found)
            continue;
        QVN_event_handle* h = *found;
        if (events & ERROR_MASK) {
            SRV_LOG(4, "Srv.0x%pp, handle %d, ERROR_MASK\n", (void*)this, s);
            close_handle(h);
            continue;
        }
        if (!h->is_connected()) {
            SRV_LOG(4, "Srv.0x%pp, handle %d, CONNECTED\n", (void*)this, s);
            h->set_connected();
            if (h->connected() < 0) {
                close_handle(h);
                continue;
            }
        }
        if (events & INPUT_MASK) {
            SRV_LOG(4, "Srv.0x%pp, handle %d, INPUT_MASK\n", (void*)this, s);
            if (h->handle_input(&mask, quantum) < 0) {
                close_handle(h);
                continue;
            }
        }
        // events was copied before the input handler ran, so output is offered on what the wait
        // reported, whatever the input handler did to mask.
        if (events & OUTPUT_MASK) {
            SRV_LOG(4, "Srv.0x%pp, handle %d, OUTPUT_MASK\n", (void*)this, s);
            if (h->handle_output(&mask, quantum) < 0) {
                close_handle(h);
                continue;
            }
        }
        on_handle_processed(h);
    }
}

namespace {

// One keepalive walk: from the oldest tunnel on, while the check reports
// that the tunnel was due; a failed check closes the tunnel.
template <class Link, class Check>
void keepalive_walk(QVN_Server* srv, VIZ_List<Link>& que, const char* que_name, Check check)
{
    if (qvn_srv_group()->is_enabled(4)) {
        VIZ_String ids;
        for (auto it = que.begin_iteration(); it.valid(); ++it) {
            VIZ_String one;
            one.format("T.%d ", static_cast<QVN_event_handle_check*>(it.get())->id());
            ids = ids + one.c_str();
        }
        SRV_LOG(2, "Srv.0x%pp, %s %s %s\n", (void*)srv, que_name, "keepalive", ids.c_str());
    }
    // The queues keep the least recently active tunnel in front, as requeue_input and
    // requeue_output move a tunnel to the back. Once one tunnel is not due, the walk takes those
    // behind it to be not due either and stops.
    for (auto it = que.begin_iteration(); it.valid(); ++it) {
        QVN_event_handle_check* t = static_cast<QVN_event_handle_check*>(it.get());
        bool acted = false;
        if (check(t, &acted) < 0)
            srv->close_handle(t);
        if (!acted)
            break;
    }
}

} // namespace

// Entries are ordered by deadline, so the loop ends at the first one still ahead. Each turn
// removes the front entry, either directly or through close_handle, whose detach_handle erases it;
// without that the loop would not end.
void QVN_Server::close_late_handshakes(int64_t now)
{
    while (!handshake_deadlines_.empty() && handshake_deadlines_.begin()->first <= now) {
        QVN_event_handle_check* t = handshake_deadlines_.begin()->second;
        // One that stays in this node after its handshake (a node without
        // a handshake node) goes on as any tunnel.
        if (t->is_established()) {
            handshake_deadlines_.erase(handshake_deadlines_.begin());
            continue;
        }
        SRV_LOG(1, "Srv.0x%pp, T.%d, handshake not over in time: closed\n", (void*)this, t->id());
        close_handle(t);
    }
}

void QVN_Server::keepalive()
{
    const int64_t now = VIZ_OS::monotonic_ms();
    check_leases(now);
    close_late_handshakes(now);
    if (now - closing_checked_ms_ >= QVN_CLOSING_CHECK_MS) {
        closing_checked_ms_ = now;
        for (auto it = out_que_.begin_iteration(); it.valid(); ++it)
            QVN_event_handle_check::from_out(it.get())->check_closing_channels();
    }
    keepalive_walk(this, in_que_, "in_que", [](QVN_event_handle_check* t, bool* acted) { return t->check_in(acted); });
    keepalive_walk(this, out_que_, "out_que",
                   [](QVN_event_handle_check* t, bool* acted) { return t->check_out(acted); });
    retry_listeners(now);
}

// --- handles ----------------------------------------------------------------

QVN_event_handle_check* QVN_Server::tunnel_of(QVN_handle* h)
{
    return h && h->type() == QVN_handle::T_Tunnel ? static_cast<QVN_event_handle_check*>(h) : nullptr;
}

// A tunnel counts both as a tunnel and as a connection, so dump gets the TCP channels by
// subtraction: 3 tunnels and 5 TCP ends make connections 8, and 8 - 3 = 5. The listener count is
// the node's own and lets execute tell that only listeners are left.
void QVN_Server::count_handle(uint32_t type, int32_t delta)
{
    switch (type) {
    case QVN_handle::T_TCP_Local_Acceptor:
    case QVN_handle::T_Tunnel_Acceptor:
        listener_count_ += delta;
        break;
    case QVN_handle::T_Mem_Local:
        counters_->mem_locals.fetch_add(delta);
        break;
    case QVN_handle::T_Tunnel:
        counters_->tunnels.fetch_add(delta);
        counters_->connections.fetch_add(delta);
        break;
    case QVN_handle::T_TCP_Local:
        counters_->connections.fetch_add(delta);
        break;
    }
}

int QVN_Server::add_handle(QVN_handle* h, bool start)
{
    if (attach(h) != 0)
        return -WSAENOTCONN;
    return start ? h->start() : 0;
}

// Takes over one reference to the handle, also when it refuses. On success the handle is in the
// maps, the counters and, for a tunnel, the queues; detach_handle undoes these steps and must
// change together with this method.
int QVN_Server::attach(QVN_handle* h)
{
    const uint32_t type = h->type();
    // An in-process end has no socket, so it skips the wait set and io_handlers_ and is entered in
    // handles_ alone.
    if (type != QVN_handle::T_Mem_Local) {
        QVN_event_handle* eh = static_cast<QVN_event_handle*>(h);
        SRV_LOG(4, "Srv.0x%pp, add_handle.%d\n", (void*)this, eh->socket());
        // A full wait set would leave the socket unwatched for ever: refuse.
        if (!set_->add(eh->socket(), INPUT_MASK | OUTPUT_MASK)) {
            SRV_LOG(0, "Srv.0x%pp, add_handle.%d, the node watches %d of %d sockets: handle %d refused\n", (void*)this,
                    eh->socket(), sockets(), socket_limit(), h->id());
            if (QVN_event_handle_check* t = tunnel_of(h))
                on_tunnel_attached(t);
            h->close();
            // The handle never reached the maps, so it is released without detach_handle, which
            // would lower counters that were not raised.
            release_handle(h);
            return -WSAEMFILE;
        }
        io_handlers_.insert(eh->socket(), eh);
        sockets_.fetch_add(1);
    }
    handles_.insert(h->id(), h);
    count_handle(type, 1);
    h->set_srv(this);
    if (QVN_event_handle_check* t = tunnel_of(h)) {
        // An input time-out of -1 keeps the tunnel out of in_que, and so out of the input
        // keepalive walk; requeue_input then leaves it alone.
        if (t->input_timeout() != -1)
            in_que_.push_back(t);
        if (t->handshake_deadline() != INT64_MAX && !t->is_established())
            handshake_deadlines_.emplace(t->handshake_deadline(), t);
        out_que_.push_back(t);
        on_tunnel_attached(t);
        on_add_tunnel(t);
    }
    return 0;
}

// Undoes attach without closing or releasing the handle. The socket number must still be the one
// attach registered, even though close_handle has called close() by then, as the map and the wait
// set are keyed by it.
void QVN_Server::detach_handle(QVN_handle* h)
{
    const uint32_t type = h->type();
    count_handle(type, -1);
    if (type != QVN_handle::T_Mem_Local) {
        QVN_event_handle* eh = static_cast<QVN_event_handle*>(h);
        SRV_LOG(4, "Srv.0x%pp, detach_handle(0x%pp) handle:%d\n", (void*)this, (void*)h, eh->socket());
        io_handlers_.erase(eh->socket());
        set_->remove(eh->socket());
        sockets_.fetch_sub(1);
        handle_left_ = true;
        if (QVN_event_handle_check* t = tunnel_of(h)) {
            if (static_cast<QVN_in_link*>(t)->is_linked())
                VIZ_List<QVN_in_link>::unlink(static_cast<QVN_in_link*>(t));
            if (static_cast<QVN_out_link*>(t)->is_linked())
                VIZ_List<QVN_out_link>::unlink(static_cast<QVN_out_link*>(t));
            // Tunnels may share a deadline, so the entry is found by pointer: of two tunnels due
            // at 5000, only the one detached is erased. The deadline must read as it did in
            // attach, or the entry is missed.
            auto [first, last] = handshake_deadlines_.equal_range(t->handshake_deadline());
            for (auto it = first; it != last; ++it)
                if (it->second == t) {
                    handshake_deadlines_.erase(it);
                    break;
                }
        }
    }
    h->set_srv(nullptr);
    handles_.erase(h->id());
}

// Closes first, while the handle still knows its node, then unregisters it, then gives up the
// node's reference. That may have been the last one, so callers must not touch h afterwards.
void QVN_Server::close_handle(QVN_handle* h)
{
    h->close();
    detach_handle(h);
    release_handle(h);
}

// For a tunnel coming through close_handle this is the second close(), so a tunnel's close() has
// to bear being repeated.
void QVN_Server::release_handle(QVN_handle* h)
{
    if (h->type() == QVN_handle::T_Tunnel)
        h->close();
    h->release();
}

// Looks at the node's own handles first, then at the pending tunnels. No reference is added, so
// the pointer is for use at once and not for keeping.
QVN_handle* QVN_Server::find_handle(int32_t id)
{
    if (QVN_handle** h = handles_.find_value(id))
        return *h;
    VIZ_Guard g(pending_lock_);
    for (QVN_event_handle_check* t : pending_tunnels_)
        if (t->id() == id)
            return t;
    return nullptr;
}

QVN_event_handle_check* QVN_Server::find_tunnel(const VIZ_String& name)
{
    QVN_event_handle_check* found = nullptr;
    handles_.for_each([&](int32_t, QVN_handle* h) {
        QVN_event_handle_check* t = tunnel_of(h);
        if (!found && t && t->tunnel_name() == name)
            found = t;
    });
    if (found)
        return found;
    VIZ_Guard g(pending_lock_);
    for (QVN_event_handle_check* t : pending_tunnels_)
        if (t->tunnel_name() == name)
            return t;
    return nullptr;
}

QVN_handle* QVN_Server::find_tcp_local(const t_ip_endpoint& peer, const t_ip_endpoint& local)
{
    QVN_handle* found = nullptr;
    handles_.for_each([&](int32_t, QVN_handle* h) {
        if (!found && h->type() == QVN_handle::T_TCP_Local && static_cast<QVN_tcp_local*>(h)->joins(local, peer))
            found = h;
    });
    return found;
}

// Moves the tunnel to the back, as the one most recently active. A tunnel that is not linked, such
// as one without an input time-out, is not added by this.
void QVN_Server::requeue_input(QVN_event_handle_check* t)
{
    QVN_in_link* l = t;
    if (l->is_linked()) {
        VIZ_List<QVN_in_link>::unlink(l);
        in_que_.push_back(l);
    }
}

void QVN_Server::requeue_output(QVN_event_handle_check* t)
{
    QVN_out_link* l = t;
    if (l->is_linked()) {
        VIZ_List<QVN_out_link>::unlink(l);
        out_que_.push_back(l);
    }
}

void QVN_Server::on_handle_processed(QVN_handle*) {}
void QVN_Server::on_add_tunnel(QVN_event_handle_check*) {}
void QVN_Server::on_tunnel_attached(QVN_event_handle_check*) {}

void QVN_Server::add_event(int socket, uint32_t flags)
{
    SRV_LOG(3, "Srv.0x%pp, add_event(%d, flag:%u)\n", (void*)this, socket, flags);
    set_->modify(socket, flags, 0);
    set_->signal();
}

void QVN_Server::remove_event(int socket, uint32_t flags)
{
    SRV_LOG(3, "Srv.0x%pp, remove_event(%d, flag:%u)\n", (void*)this, socket, flags);
    set_->modify(socket, 0, flags);
    set_->signal();
}

void QVN_Server::arm_output(int socket) { set_->arm_output(socket); }

void QVN_Server::trigger_curr_output_event() { set_->trigger_curr_output_event(); }

void QVN_Server::lend_input(int socket) { set_->modify(socket, 0, INPUT_MASK); }

void QVN_Server::reclaim_input(int socket) { set_->modify(socket, INPUT_MASK, 0); }

void QVN_Server::listener_waits()
{
    // The time is taken only when the wait begins, so repeated calls do not keep putting off the
    // retry.
    if (!listeners_waiting_)
        listeners_waiting_ms_ = VIZ_OS::monotonic_ms();
    listeners_waiting_ = true;
}

void QVN_Server::retry_listeners(int64_t now)
{
    // A place may have freed up here (a handle left) or on the node the
    // tunnels go to (a while has passed).
    const bool due = handle_left_ || now - listeners_waiting_ms_ >= QVN_NODE_WAIT_MS;
    // Cleared in any case, so a handle that left in an earlier pass does not cause a retry for a
    // listener that began to wait later.
    handle_left_ = false;
    if (!listeners_waiting_ || !due)
        return;
    // Reset before the listeners run, so that a listener_waits call made during handle_input
    // counts for the next round.
    listeners_waiting_ = false;
    std::vector<QVN_event_handle*> listeners;
    io_handlers_.for_each([&](int, QVN_event_handle* h) {
        if (h->type() == QVN_handle::T_Tunnel_Acceptor)
            listeners.push_back(h);
    });
    for (QVN_event_handle* l : listeners) {
        uint32_t mask = INPUT_MASK;
        l->handle_input(&mask, qvn_time_quantum());
    }
}

void QVN_Server::check_leases(int64_t now)
{
    // Every tunnel is in out_que. A lent tunnel is read by its ends' threads:
    // its input time-out is checked here and it goes to the back of in_que,
    // so the keepalive walk, which stops at the first tunnel not due, looks
    // past it.
    std::vector<QVN_event_handle_check*> all, lent, failed;
    for (auto it = out_que_.begin_iteration(); it.valid(); ++it)
        all.push_back(QVN_event_handle_check::from_out(it.get()));
    lease_due_ = false;
    for (QVN_event_handle_check* t : all) {
        bool due = false;
        bool is_lent = false;
        if (t->check_lease(now, &due, &is_lent) < 0)
            failed.push_back(t);
        else if (is_lent)
            lent.push_back(t);
        lease_due_ = lease_due_ || due;
    }
    for (QVN_event_handle_check* t : lent) {
        bool acted = false;
        if (t->check_in(&acted) < 0)
            failed.push_back(t);
        else
            requeue_input(t);
    }
    // Closed only now, after both loops are done with the pointers. A tunnel gets into failed at
    // most once, because one that fails check_lease is not put in lent; a second close_handle
    // would release a reference the node no longer has.
    for (QVN_event_handle_check* t : failed)
        close_handle(t);
}

void QVN_Server::dump(FILE* out)
{
    const bool tty = ::isatty(::fileno(out));
    const char* on = tty ? "\033[01;32m" : "";
    const char* off = tty ? "\033[0m" : "";
    const int32_t tunnels = counters_->tunnels.load();
    VIZ_fprintf(out, "QVN server: '%s', %d tunnels, %d TCP channels, %d in-memory channels\n",
                printable(qvn_loggable_name(name_)).c_str(), tunnels, counters_->connections.load() - tunnels,
                counters_->mem_locals.load());
    VIZ_fprintf(out, "QVN connections:\n");
    std::vector<QVN_event_handle_check*> all_tunnels;
    handles_.for_each([&](int32_t, QVN_handle* h) {
        if (QVN_event_handle_check* t = tunnel_of(h))
            all_tunnels.push_back(t);
    });
    for (QVN_event_handle_check* t : all_tunnels) {
        VIZ_String label = t->is_identified() ? printable(qvn_loggable_name(t->tunnel_name())) : VIZ_String("<non-identified>");
        t_ip_endpoint peer = t->peer_endpoint();
        VIZ_fprintf(out, "T.%d, %s%s%s %pe\n", t->id(), on, label.c_str(), off, (const void*)&peer);
        t->dump_channels(out);
    }
    // A channel end that no tunnel refers to is printed as garbage; listeners and tunnels are
    // passed over.
    handles_.for_each([&](int32_t id, QVN_handle* h) {
        if (h->type() != QVN_handle::T_TCP_Local && h->type() != QVN_handle::T_Mem_Local)
            return;
        for (QVN_event_handle_check* t : all_tunnels)
            if (t->refers_to(id))
                return;
        VIZ_fprintf(out, "Garbage handle %d found\n", id);
    });
    fflush(out);
}

// --- the request queue --------------------------------------------------------

bool QVN_Server::add_request(int32_t code, void* argument, int32_t value, uint32_t* sequence)
{
    // Called with the queue's mutex held. A closed node takes nothing: the
    // caller frees the request once it has let the mutex go.
    if (closed_)
        return false;
    *sequence = ++sequence_;
    pending_.push_back(t_srv_request{*sequence, code, argument, value});
    requests_pending_.store(true, std::memory_order_release);
    set_->signal();
    return true;
}

// For requests without a reply. The argument is given away in either case: the node frees it when
// it runs the request, or it is freed below if the node takes nothing more.
void QVN_Server::post_request(int32_t code, void* argument, int32_t value)
{
    {
        VIZ_Guard g(queue_.mutex());
        uint32_t sequence;
        if (add_request(code, argument, value, &sequence))
            return;
    }
    free_request(t_srv_request{0, code, argument, value});
}

// Queues the request and sleeps until its reply is there. The node's own thread must not call this
// on a running node: it is the thread that would have to produce the reply, so it would wait for
// ever.
QVN_Server::t_srv_reply QVN_Server::call_request(int32_t code, void* argument, int32_t value)
{
    queue_.lock();
    uint32_t sequence;
    if (!add_request(code, argument, value, &sequence)) {
        queue_.unlock();
        free_request(t_srv_request{0, code, argument, value});
        return t_srv_reply{0, code, -WSAENOTCONN, nullptr};
    }
    ++callers_;
    for (;;) {
        // The mutex is held from the queuing until this wait lets it go, so the reply cannot be
        // announced before the caller listens.
        queue_.wait_infinite();
        for (size_t i = 0; i < replies_.size(); ++i) {
            // Several callers can sleep here at once and the broadcast wakes them all; each takes
            // out only its own reply, and the others wait on.
            if (replies_[i].sequence == sequence) {
                t_srv_reply r = replies_[i];
                replies_.erase(replies_.begin() + (long)i);
                --callers_;
                queue_.unlock();
                return r;
            }
        }
    }
}

void QVN_Server::run_requests()
{
    if (!requests_pending_.load(std::memory_order_acquire))
        return;
    VIZ_Guard g(queue_.mutex());
    bool replied = false;
    // The size is read again on each turn, because requests may join the queue while the mutex is
    // let go. If request 0 queues another, the size goes from 1 to 2 and the new one runs in this
    // pass.
    for (size_t i = 0; i < pending_.size(); ++i) {
        // A copy, as the vector may move its entries when it grows during execution.
        const t_srv_request r = pending_[i];
        t_srv_reply reply{r.sequence, r.code, 0, nullptr};
        bool has_reply;
        {
            // Requests run without the mutex, since they may themselves post requests to this
            // node, which takes the same mutex.
            VIZ_Reverse_Guard unlocked(queue_.mutex());
            has_reply = execute_request(r, &reply);
        }
        if (has_reply) {
            replies_.push_back(reply);
            replied = true;
        }
    }
    // The mutex has been held since the last size test, so the entries dropped here have all been
    // carried out.
    pending_.clear();
    if (replied)
        queue_.broadcast();
    requests_pending_.store(false, std::memory_order_release);
}

// Answers what is queued with -10057. With close set, closed_ changes under the same lock that
// takes the queue over, so no request slips in between and later ones are turned away by
// add_request.
void QVN_Server::fail_pending(bool close)
{
    std::vector<t_srv_request> failed;
    {
        VIZ_Guard g(queue_.mutex());
        if (close)
            closed_ = true;
        failed.swap(pending_);
        for (const t_srv_request& r : failed)
            replies_.push_back(t_srv_reply{r.sequence, r.code, -WSAENOTCONN, nullptr});
        requests_pending_.store(false, std::memory_order_release);
        queue_.broadcast();
    }
    // A released handle may be a tunnel's last reference, whose destructor
    // takes the tunnel's and its ends' locks: never under the queue's.
    for (const t_srv_request& r : failed)
        free_request(r);
}

// Frees what a request owns without carrying it out. A code that comes with an argument needs its
// own case here, matching the type that execute_request casts to; the default is for codes without
// one.
void QVN_Server::free_request(const t_srv_request& r)
{
    switch (r.code) {
    case RQ_ADD_HANDLE: {
        add_arg* a = static_cast<add_arg*>(r.argument);
        a->handle->release();
        delete a;
        break;
    }
    case RQ_OPEN_CHANNEL:
    case RQ_SET_NAME:
        delete static_cast<VIZ_String*>(r.argument);
        break;
    case RQ_SEND_HELLO:
        delete static_cast<hello_arg*>(r.argument);
        break;
    case RQ_PEER_ENDPOINT:
        delete static_cast<endpoint_arg*>(r.argument);
        break;
    default:
        break;
    }
}

// Runs on the node's thread without the queue's mutex. The result tells whether a reply is due: a
// code sent with call_request must return true on each path, or its caller sleeps on, while one
// sent with post_request returns false, as nobody waits for it.
bool QVN_Server::execute_request(const t_srv_request& r, t_srv_reply* reply)
{
    switch (r.code) {
    case RQ_ADD_HANDLE: {
        // Copied and freed at once, so no branch below has to free the record; the reference it
        // held passes to attach or to release_handle.
        add_arg a = *static_cast<add_arg*>(r.argument);
        delete static_cast<add_arg*>(r.argument);
        if (a.handle->is_open()) {
            // The reply tells whether the node took the handle; what its
            // start reports shows later on its own socket.
            reply->result = attach(a.handle);
            if (reply->result == 0 && a.start)
                a.handle->start();
        } else {
            SRV_LOG(2, "Srv.0x%pp, add_handle, handle %d closed before the node took it\n", (void*)this,
                    a.handle->id());
            if (QVN_event_handle_check* t = tunnel_of(a.handle))
                on_tunnel_attached(t);
            release_handle(a.handle);
            reply->result = -WSAECONNABORTED;
        }
        return true;
    }
    case RQ_CLOSE_HANDLE:
        if (QVN_handle* h = find_handle(r.value)) {
            // A pending tunnel belongs to the handshake node, which closes
            // it; one on its way here is closed once it has arrived.
            QVN_Server* owner = h->srv();
            // Anything but a tunnel was found in this node's own table, as the pending list holds
            // tunnels only. A tunnel with another owner is passed to it; one without an owner has
            // the request queued again here.
            if (owner == this || !tunnel_of(h))
                close_handle(h);
            else if (owner)
                owner->eec_close_handle(r.value);
            else
                post_request(RQ_CLOSE_HANDLE, nullptr, r.value);
        }
        return false;
    case RQ_FIND_HANDLE:
        reply->result = find_handle(r.value) ? 1 : 0;
        return true;
    case RQ_CLOSE_CHANNEL_TUNNEL: {
        QVN_handle* h = find_handle(r.value);
        t_channel_info info;
        // The type is tested before cast_owner is used. What gets closed is the tunnel that
        // carries the channel, not just the channel.
        if (h && (h->type() == QVN_handle::T_TCP_Local || h->type() == QVN_handle::T_Mem_Local) &&
            h->cast_owner()->channel_info(&info) && info.tunnel)
            close_handle(info.tunnel);
        return false;
    }
    case RQ_OPEN_CHANNEL: {
        VIZ_String* text = static_cast<VIZ_String*>(r.argument);
        QVN_Socket_Ptr* socket = nullptr;
        // The refusal's reason goes on a line of its own, before the one
        // that names the request; the caller gets its code. A request that
        // names nothing this node serves (no such tunnel or handle) is
        // refused without an exception.
        reply->result = -WSAEADDRNOTAVAIL;
        try {
            // Without a factory, or when it returns null, the preset -WSAEADDRNOTAVAIL stands as
            // the answer.
            if (QVN_handle_factory* f = qvn_handle_factory())
                socket = f->open_mem_channel(this, *text);
        } catch (const Socket_Error& e) {
            reply->result = -e.error_code();
            SRV_LOG(0, "Srv.0x%pp, eec_open_qvn_socket, '%s' refused: %s\n", (void*)this, text->c_str(), e.what());
        } catch (const VIZ_Exception& e) {
            reply->result = -WSAENOTCONN;
            SRV_LOG(0, "Srv.0x%pp, eec_open_qvn_socket, '%s' refused: %s\n", (void*)this, text->c_str(), e.what());
        } catch (const std::bad_alloc&) {
            reply->result = -WSAENOBUFS;
            SRV_LOG(0, "Srv.0x%pp, eec_open_qvn_socket, '%s' refused: out of memory\n", (void*)this, text->c_str());
        }
        if (socket)
            reply->result = 0;
        if (!socket)
            SRV_LOG(0, "Srv.0x%pp, eec_open_qvn_socket, Failed to create QVN ctx '%s'\n", (void*)this,
                    text->c_str());
        delete text;
        reply->pointer = socket;
        return true;
    }
    case RQ_SEND_HELLO: {
        hello_arg* a = static_cast<hello_arg*>(r.argument);
        // Pending tunnels are found too, so a name can be sent while the tunnel is still on its
        // way.
        QVN_handle* h = find_handle(r.value);
        if (!h)
            SRV_LOG(0, "eec_set_tunnel_name_no_rsp, handle %d not found\n", r.value);
        else if (!tunnel_of(h))
            SRV_LOG(0, "eec_set_tunnel_name_no_rsp, handle %d is not a tunnel\n", r.value);
        else
            tunnel_of(h)->send_hello(a->name);
        delete a;
        return false;
    }
    case RQ_SET_NAME: {
        VIZ_String* text = static_cast<VIZ_String*>(r.argument);
        // Assigned on the node's thread, where dump reads it, so the two need no lock between
        // them.
        name_ = *text;
        delete text;
        return false;
    }
    case RQ_PEER_ENDPOINT: {
        endpoint_arg* a = static_cast<endpoint_arg*>(r.argument);
        QVN_handle* h = find_handle(r.value);
        QVN_event_handle_check* t = nullptr;
        if (!h) {
            SRV_LOG(0, "eec_get_peer_endpoint, handle %d not found\n", r.value);
        } else if (h->type() == QVN_handle::T_TCP_Local || h->type() == QVN_handle::T_Mem_Local) {
            t_channel_info info;
            // A channel end answers with the peer of the tunnel that carries it; an end without a
            // tunnel leaves t null.
            if (h->cast_owner()->channel_info(&info))
                t = tunnel_of(info.tunnel);
        } else {
            t = tunnel_of(h);
        }
        // Written before the reply is queued, while the caller still sleeps in call_request and
        // its endpoint exists; on failure it is left untouched.
        if (t)
            *a->out = t->peer_endpoint();
        reply->result = t ? 0 : -WSAENOTCONN;
        delete a;
        return true;
    }
    case RQ_DUMP:
        dump(stdout);
        return false;
    case RQ_TUNNEL_INPUT:
        // A tunnel of another node is left alone, since that node's maps and queues must not be
        // changed from this thread.
        if (QVN_event_handle_check* t = tunnel_of(find_handle(r.value)); t && t->srv() == this) {
            bool due = false;
            bool lent = false;
            if (t->check_lease(VIZ_OS::monotonic_ms(), &due, &lent) < 0)
                close_handle(t);
            // This can only raise the flag, so a lease found due on another tunnel is kept;
            // check_leases works it out afresh at the next keepalive.
            lease_due_ = lease_due_ || due;
        }
        return false;
    case RQ_TUNNEL_OUTPUT:
        // Only a tunnel of this node is in its out_que; one still in the
        // handshake node may post again all the same.
        if (QVN_event_handle_check* t = tunnel_of(find_handle(r.value))) {
            t->touch_output();
            if (t->srv() == this)
                requeue_output(t);
        }
        return false;
    default:
        return false;
    }
}
