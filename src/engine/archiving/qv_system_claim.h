// QvSystemClaim: a claim on a QV system (SystemClaim) kept as a row of the
// table qva_system_claim in an external index (over ODBC), so that
// archivers with different storage roots that share the index, on one
// machine or on many, and on any node of a cluster, never download from one
// system together. A lock of the database server would not do: MariaDB's
// GET_LOCK holds on one server only, and a Galera cluster does not carry it
// to the other nodes; a row does travel, and of two nodes that change it at
// once the cluster lets one commit.
//
// The row: QV_SYSTEM (SystemKey, the primary key), OWNER ("process <pid>
// on <host>"), STORAGE_ROOT (the holder's), TOKEN (random, one per claim
// object) and BEAT, a counter the holder raises every beat. The index keeps
// the table and its statements (ClaimRows, which makes the table when
// missing at each connection).
//
// A keeper thread of the claim's own, on a connection of its own, does
// every round, one each beat (Timing::beat_ms), so that a record being
// downloaded never holds up the renewal:
//  - holding: "update ... set BEAT = BEAT + 1 where QV_SYSTEM = ? and
//    TOKEN = ?". One row: renewed. No row: another archiver took the claim
//    over; this one waits from then on.
//  - not holding, no row: it inserts one; the primary key lets one of two
//    inserting archivers in (a duplicate key or, on a cluster, a failed
//    certification tells the other that it lost).
//  - not holding, another's row: it notes the row's TOKEN and BEAT with
//    the time it first saw them. Once they have stayed the same for
//    Timing::stale_ms (the holder died or lost its index), it takes the
//    row over with "update ... where QV_SYSTEM = ? and TOKEN = <seen> and
//    BEAT = <seen>": of two takers only one changes the row.
// Take() answers from the keeper's last round (it waits for the first):
// true while this claim holds the row and renewed it within Timing::
// hold_ms; with the defaults (beat 5 s, hold 30 s, stale 60 s) an archiver
// takes a system on between 60 and 70 s after its holder was killed, plus
// the archiving thread's wait between tries.
// The destructor stops the keeper and deletes the row, so an archiver that
// ends cleanly hands the system on at once. A record whose download had
// begun when the claim was lost is finished first (the thread checks the
// claim between records).
//
// While the index cannot be reached (the keeper's last round failed), Take
// answers true and Failure() says why: the lock of the storage root alone
// then keeps the system to one archiver. A QV system keeps its records only
// until its own room runs out, so an index out of reach must not stop the
// download; two archivers on two roots may then both store a record, which
// is found twice in the index, never lost. The keeper connects anew at the
// round after a failure, and the claim holds again once a round succeeds.
//
// Threads: Take and the destructor on the archiving thread; the rounds on
// the keeper thread; their shared state under one mutex. Nothing here
// throws: failures are rounds without an answer, logged on "diruzid".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/archiving/system_claim.h"

class ClaimRows;

// The claim's times in milliseconds (see the top); only tests shorten them.
struct QvSystemClaimTiming {
    int beat_ms = 5000;
    int hold_ms = 30000;
    int stale_ms = 60000;
};

class QvSystemClaim : public SystemClaim {
public:
    using Timing = QvSystemClaimTiming;

    // index: its data source; root: the storage root this archiver
    // archives into.
    QvSystemClaim(const IndexPlace& index, const t_ip_address& system, const std::string& root,
                  Timing timing = Timing());
    ~QvSystemClaim() override;
    QvSystemClaim(const QvSystemClaim&) = delete;
    QvSystemClaim& operator=(const QvSystemClaim&) = delete;

    bool Take() override;
    std::string Where() const override;

private:
    class Keeper;
    using Clock = std::chrono::steady_clock;

    // One round of the keeper (on its thread).
    void Round();
    void Connect();
    void Renew();
    // lost_insert: the row was missing, and another archiver's insert came
    // first.
    void TakeOrWatch(bool lost_insert = false);
    void SetFailure(const std::string& text);

    const IndexPlace index_;
    const std::string system_;
    const std::string root_;
    const std::string self_;
    const std::string token_;
    const Timing timing_;

    // The keeper's own: the claim rows of the index, on a connection of
    // their own.
    std::unique_ptr<ClaimRows> rows_;
    std::string seen_token_;
    int64_t seen_beat_ = -1;
    Clock::time_point seen_since_;

    // Shared between the keeper and Take().
    std::mutex lock_;
    std::condition_variable round_done_;
    int rounds_ = 0;
    bool own_ = false;
    Clock::time_point renewed_;
    std::string other_, other_root_, failure_text_;

    // Last member: stopped and joined first.
    std::unique_ptr<Keeper> keeper_;
};
