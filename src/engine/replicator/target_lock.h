// The lock of one replication pass on its external database, held from the
// pass's start to its end: two passes into one database, of this process or
// another, would both delete and append the same rows.
//
// It is the session's lock of the server (MySQL GET_LOCK, SQL Server's
// application lock) under a name made from the database's, and on MySQL
// also a claim: a row of the table qvcdr_pass_claim in that database, which
// of two passes inserting it together only one can commit, also on two
// nodes of a Galera cluster, where GET_LOCK holds on one node only. The
// claim names its holder (the host the server sees, the time it was taken).
//
// A dead or hung holder keeps the database for a bounded time only: the
// pass's session, set up with its idle time-out before the lock is taken
// (SetUpSession), is dropped by the server once it stays idle that long,
// and its session lock with it; a claim of the same node whose
// holder no longer holds the session lock is taken over at once, and one
// of another node once it was not refreshed (Refresh, between tables) for
// its stale limit.
//
// Failures: the constructor and Refresh raise ODBC_Exception when a
// statement fails; the release is logged and passed over (the session lock
// still ends with the session).
//
// Threads: the pass's thread, while it owns the connection (auto-commit
// on, no batch of the row writer queued).
#pragma once

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/sql_dialect.h"
#include "viz/viz_string.h"

class TargetLock {
public:
    // staleSeconds: a claim of another node not refreshed for that long is
    // taken over; account: the CDR databases' account word, masked in the
    // log.
    TargetLock(dbc& target, const SQLDialect& dialect, int staleSeconds, const VIZ_String& account);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

    bool Taken() const { return taken_; }
    // Who holds the database when it was not taken: "HOST since TIME UTC",
    // "HOST", or empty when the server does not tell.
    const VIZ_String& Holder() const { return holder_; }
    // Marks the claim alive.
    void Refresh();

private:
    bool TakeSessionLock();
    bool Claim();
    void FindHolder();

    dbc& target_;
    SQLDialectWriter writer_;
    const int staleSeconds_;
    const VIZ_String account_;
    bool sessionLock_ = false;
    bool claimed_ = false;
    bool taken_ = false;
    VIZ_String holder_;
};
