// Fuzz target: arbitrary bytes as the input of a tunnel, cut into frames and
// dispatched as the tunnel does after a read. Every outcome must be a frame
// taken, more bytes wanted, or a failure that closes the tunnel; nothing may
// read past the input or allocate beyond what the frame holds.
//
// The tunnel belongs to a node (whose loop does not run: this thread stands
// for it) with a session acceptor, so the peer's opens to the client gate
// get live in-memory channel ends. Between frames the ends are read, written
// and, as the frames' bytes decide, destroyed, so the channel states meet
// their ends in every order.
#include "qvnet/qvn_server.h"
#include "qvnet/qvn_tunnel.h"
#include "viz/lib_c_global.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

class Fuzz_Tunnel : public QVN_tunnel {
public:
    using QVN_tunnel::QVN_tunnel;

    // One frame at the start of data: its length, or 0 when done.
    size_t feed_one(const uint8_t* data, size_t size)
    {
        const uint32_t n = (uint32_t)std::min<size_t>(size, MAX_TUNNEL_PACKET_SIZE);
        const int r = process_incoming(data, n);
        return r > 0 ? (size_t)r : 0;
    }
};

class Fuzz_Sessions : public QVN_session_acceptor {
public:
    void add_session(QVN_Socket_Ptr* s) override { ends.push_back(s); }

    // Reads and writes every end; destroys the oldest when told to.
    void poke(bool destroy_one)
    {
        char buf[512];
        for (QVN_Socket_Ptr* s : ends) {
            while (s->recv_nonblocking(buf, sizeof buf) > 0) {
            }
            s->send_nonblocking("fuzz", 4);
        }
        if (destroy_one && !ends.empty()) {
            ends.front()->destroy();
            ends.erase(ends.begin());
        }
    }
    void destroy_all()
    {
        for (QVN_Socket_Ptr* s : ends)
            s->destroy();
        ends.clear();
    }

    std::vector<QVN_Socket_Ptr*> ends;
};

// A node whose thread never starts: the fuzzing thread is its thread. One
// for all inputs; its handles go after each.
class Fuzz_Node : public QVN_Server {
public:
    explicit Fuzz_Node(QVN_session_acceptor* sessions)
        : QVN_Server("fuzz_node", VIZ_String("fuzz"), 100, std::make_shared<t_srv_counters>(), -1, sessions, nullptr)
    {
    }
    void drop_handles() { close_all_handles(); }
};

Fuzz_Sessions* sessions;
Fuzz_Node* node;

bool started()
{
    LibCGlobalInit();
    ssl_global_init();
    sessions = new Fuzz_Sessions;
    // The node holds the chunk monitor that the tunnel's out stream reports to.
    node = new Fuzz_Node(sessions);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = started();
    (void)once;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    ::close(fds[1]);
    // A named tunnel queues its answers until it is connected: nothing is
    // written.
    Fuzz_Tunnel* t = new Fuzz_Tunnel(fds[0], VIZ_String("fuzz"), -1, nullptr);
    t->set_srv(node);
    for (size_t done = 0; done < size;) {
        const size_t n = t->feed_one(data + done, size - done);
        if (!n)
            break;
        done += n;
        sessions->poke((data[done - 1] & 1) != 0);
    }
    t->close();
    sessions->poke(false);
    t->set_srv(nullptr);
    t->release();
    sessions->destroy_all();
    node->drop_handles();
    return 0;
}
