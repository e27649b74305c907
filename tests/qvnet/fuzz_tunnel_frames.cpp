// Fuzz target: arbitrary bytes as the input of a tunnel, cut into frames and
// dispatched as the tunnel does after a read. Every outcome must be a frame
// taken, more bytes wanted, or a failure that closes the tunnel; nothing may
// read past the input or allocate beyond what the frame holds.
#include "qvnet/mem_chunk.h"
#include "qvnet/qvn_tunnel.h"
#include "viz/lib_c_global.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

class Fuzz_Tunnel : public QVN_tunnel {
public:
    using QVN_tunnel::QVN_tunnel;

    void feed(const uint8_t* data, size_t size)
    {
        size_t done = 0;
        while (done < size) {
            const uint32_t n = (uint32_t)std::min<size_t>(size - done, MAX_TUNNEL_PACKET_SIZE);
            int r = process_incoming(data + done, n);
            if (r <= 0)
                return;
            done += (size_t)r;
        }
    }
};

bool started()
{
    LibCGlobalInit();
    ssl_global_init();
    // The tunnel's out stream reports to the node's chunk monitor.
    t_mem_chunk_monitor::acquire();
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
    t->feed(data, size);
    t->release();
    return 0;
}
