// The query server's log group "dbsrv": a singleton created on first use,
// enabled, maximum level 1, default flags. Any thread may log. Tokens, digests
// and passwords are never logged.
//
// Lines that a peer causes (a failed or refused proof, a callback
// connection that broke, a client's failing statement) go through
// dbsrv_peer_lines(), at level 1 (a peer's doing, not the service's): per
// kind, the first
// few of each minute are written and the rest are counted into one summary
// line, so that a guesser or a client that keeps breaking its connections
// cannot fill the disk with the log. The kinds live as long as the runtime;
// they are made after the group, so they go before it.
#pragma once

#include "viz/bounded_lines.h"
#include "viz/viz_debug.h"

VIZ_Debug_Group& dbsrv_group();

struct DbsrvPeerLines {
    DbsrvPeerLines();

    // A proof that failed (wrong digest, no answer, no password set).
    BoundedLines failed_proofs;
    // An Initialize refused before any proof (an address that must wait,
    // a borrowed callback port, a connection cut after failed proofs).
    BoundedLines refused;
    // A callback connection that broke or timed out.
    BoundedLines cut;
    // A request refused because its client has its share of queued work.
    BoundedLines overload;
    // A request refused because its client's host holds its share of
    // queued requests' memory (one user's many addresses).
    BoundedLines host_overload;
    // A proven client's statement that failed (its own error: a column
    // that does not exist, a refused write).
    BoundedLines client_sql;
    // A record file that failed to read (a client may ask for it again and
    // again).
    BoundedLines unreadable;
};

DbsrvPeerLines& dbsrv_peer_lines();
