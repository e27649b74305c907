// The result of the QVN layer's non-blocking calls (the SSL socket's reads
// and writes, the tunnel's passes, an in-memory end's receive) that could
// not go on without waiting: call again once the socket or channel reports
// that it is ready. It is -EAGAIN, unlike the failures, which are negated
// Winsock codes (-10057 and the like).
#pragma once

constexpr int QVN_WOULD_BLOCK = -11;
