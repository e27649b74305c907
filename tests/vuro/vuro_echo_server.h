// A minimal VURO server for tests and benchmarks: answers every call with
// its u32 argument plus one.
#pragma once

#include <cstdint>

#include "vuro/vuro_client.h"
#include "vuro_test_support.h"

// Serves calls on fd (which it takes over and closes) until the peer closes
// the connection or the stream fails. Runs on the caller's thread.
inline void serve_plus_one(int fd)
{
    Fd_Socket sock(fd);
    VURO_TCP_Stream s(&sock);
    try {
        for (;;) {
            s.set_mode(XDR_Stream::DECODE);
            s.skip_record();
            vuro_header h;
            XDR_vuro_header(&s, &h);
            uint32_t arg = 0;
            XDR_u_int(&s, &arg);
            s.set_mode(XDR_Stream::ENCODE);
            vuro_header r;
            r.xid = h.xid;
            r.kind = VURO_REPLY;
            r.status = SUCCESS;
            XDR_vuro_header(&s, &r);
            uint32_t result = arg + 1;
            XDR_u_int(&s, &result);
            s.end_record();
        }
    } catch (const VURO_Error&) {
    }
}
