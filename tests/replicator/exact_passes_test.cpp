// Passes that must stay exact while the source's clock, another pass or
// other writers get in the way: a "ts" ahead of the source's clock, a "ts"
// that holds no dates, rows committed late or deleted, two passes into one
// target at once (threads and processes), a pass that hangs holding the
// target, another node's claim, rows added while a table is read, and the
// last status of a pass whose source was lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_capture.h"
#include "../support/piped_process.h"
#include "../support/wait_until.h"
#include "replicator_fixture.h"
#include "viz/viz_debug.h"

namespace replicator_test {
namespace {

const char* const kDoneText = "CDR DB synchronization is done.";
const char* const kBusyText = "CDR DB synchronization skipped: another replication into the external DB is running";

class ExactPasses : public ReplicatorTest {
protected:
    void SetUp() override
    {
        ReplicatorTest::SetUp();
        if (IsSkipped())
            return;
        SourceSql("create table version (CreatedAt timestamp null, version smallint)");
        SourceSql("insert into version values ('2020-06-01 10:00:00', 3)");
    }

    // One pass as Synchronize runs it once both connections are open.
    void WholePass(Recorder& status, const std::function<void(TableReplicator&)>& onConnected = {})
    {
        TableReplicator r(status, "10.0.0.1");
        r.SetVersionPause(0);
        if (pageRows)
            r.SetPageRows(pageRows);
        {
            // The driver's connect shares its settings between threads
            // unguarded; the passes, not the connects, run side by side.
            std::lock_guard<std::mutex> one(connecting);
            Connect(r.Source(), src, sourceOptions, sourceAccount);
            Connect(r.Target(), dst);
        }
        if (onConnected)
            onConnected(r);
        Server source(&r.Source());
        r.ReplicateTables(source);
    }

    // The word of the private MariaDB's account at its connection limit;
    // empty when there is none.
    static std::string LimitedAccount()
    {
        const char* file = getenv("QVA_CDR_LIMITED_ACCOUNT_FILE");
        std::ifstream in(file ? file : "");
        std::string word;
        std::getline(in, word);
        return word;
    }

    std::mutex connecting;
    // Further keywords of the source's connection text in WholePass, and
    // the account word it logs in with (empty: the test's account).
    std::string sourceOptions;
    std::string sourceAccount;

    // The table's rows as mariadb-dump writes them (binary data in hex,
    // times in UTC), sorted: what one side holds, in no order of its own.
    std::vector<std::string> SortedDump(const std::string& db, const std::string& table)
    {
        Piped_Process dump({"mariadb-dump", "--defaults-extra-file=" + ClientConfig(), "--skip-extended-insert",
                            "--no-create-info", "--compact", "--tz-utc", "--hex-blob", db, table},
                           false);
        std::vector<std::string> lines = dump.read_remaining_lines();
        EXPECT_EQ(dump.wait(), 0) << db << "." << table;
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // Both sides' dumps of table hold the same lines; the lines of one
    // side only are shown.
    void ExpectSameDump(const std::string& table)
    {
        const std::vector<std::string> source = SortedDump(src, table), target = SortedDump(dst, table);
        EXPECT_GT(source.size(), 1u) << table;
        std::vector<std::string> sourceOnly, targetOnly;
        std::set_difference(source.begin(), source.end(), target.begin(), target.end(),
                            std::back_inserter(sourceOnly));
        std::set_difference(target.begin(), target.end(), source.begin(), source.end(),
                            std::back_inserter(targetOnly));
        EXPECT_EQ(sourceOnly, std::vector<std::string>()) << table << ": in the CDR DB only";
        EXPECT_EQ(targetOnly, std::vector<std::string>()) << table << ": in the external DB only";
    }

    void ExpectSame(const std::string& table, const std::string& order)
    {
        const std::string sql = "select * from `" + table + "` order by " + order;
        const std::string a = Client(src, sql);
        EXPECT_EQ(a.rfind("<failed>", 0), std::string::npos) << a;
        EXPECT_EQ(a, Client(dst, sql)) << table;
    }

    // Waits until every row of table lies a second behind the source's
    // clock, inside the window of the next pass. The replicator's sessions
    // and the fixture's run in UTC, the client's in the server's zone.
    bool AllInsideWindow(const std::string& table)
    {
        return wait_until(
            [&] {
                return Client(src, "select utc_timestamp() - interval 1 second > max(ts) from " + table) == "1\n";
            },
            std::chrono::seconds(60));
    }
};

TEST_F(ExactPasses, ARowAheadOfTheClockIsCopiedOnceInsideTheWindowAndNoRowBelowItIsLost)
{
    // A keyed and a keyless table, each with an old row, a row an hour
    // ahead of the source's clock (outside every window of the test) and a
    // row a few seconds ahead (outside the first pass's window unless the
    // machine is slow, inside the later ones).
    SourceSql("create table fut_key (id int primary key, v varchar(10), ts datetime)");
    SourceSql("create table fut_bare (id int, v varchar(10), ts datetime)");
    for (const char* t : {"fut_key", "fut_bare"})
        SourceSql(std::string("insert into ") + t +
                  " values (1, 'old', '2020-01-01 00:00:00'), (2, 'ahead', now() + interval 3 second), "
                  "(9, 'hour', now() + interval 1 hour)");
    // The rows a pass between two moments of the source's clock must leave
    // on the target: those a second behind the earlier moment, and perhaps
    // those a second behind the later one.
    auto clock = [&] { return Client(src, "select utc_timestamp() - interval 1 second"); };
    auto expectWindow = [&](const std::string& before, const std::string& after) {
        const std::string b = before.substr(0, before.size() - 1), e = after.substr(0, after.size() - 1);
        for (const char* t : {"fut_key", "fut_bare"}) {
            const std::string rows = std::string("select id, v from ") + t + " where ts < '";
            const std::string got = Client(dst, std::string("select id, v from ") + t + " order by id");
            const std::string least = Client(src, rows + b + "' order by id");
            const std::string most = Client(src, rows + e + "' order by id");
            EXPECT_TRUE(got == least || got == most) << t << ": " << got << " not " << least << " or " << most;
            EXPECT_EQ(got.find("hour"), std::string::npos) << t;
        }
    };

    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        // Rows at the source's current time, below the rows ahead.
        if (round > 1 && round < 4)
            for (const char* t : {"fut_key", "fut_bare"})
                SourceSql(std::string("insert into ") + t + " values (" + std::to_string(round + 2) +
                          ", 'now', now())");
        // Each table's own rows: a table's row of this round may carry a
        // later second than the other's.
        if (round > 2) {
            for (const char* t : {"fut_key", "fut_bare"})
                ASSERT_TRUE(wait_until(
                    [&] {
                        return Client(src, std::string("select utc_timestamp() - interval 1 second > max(ts) from ") + t + " where id < 9") == "1\n";
                    },
                    std::chrono::seconds(60)))
                    << t;
        }
        const std::string before = clock();
        Recorder status;
        Pass(status);
        const std::string after = clock();
        for (const std::string& text : status.texts)
            EXPECT_EQ(text.find("Error"), std::string::npos) << text;
        expectWindow(before, after);
    }
    // Past the waits every row but the hour's is inside the window.
    EXPECT_EQ(Client(dst, "select count(*) from fut_key"), "4\n");
    EXPECT_EQ(Client(dst, "select count(*) from fut_bare"), "4\n");
}

TEST_F(ExactPasses, TwoPassesIntoOneTargetAtOnceEndExact)
{
    SourceSql("create table two_bare (a int, v varchar(20), ts datetime)");
    SourceSql("create table two_key (a int primary key, v varchar(20), ts datetime)");
    const std::string rows =
        " select seq, concat('row ', seq), '2020-01-01' + interval seq div 3 second from seq_1_to_";
    for (const char* t : {"two_bare", "two_key"})
        SourceSql(std::string("insert into ") + t + rows + "6000");
    Recorder first;
    WholePass(first);
    ASSERT_EQ(first.texts.back(), kDoneText);
    for (const char* t : {"two_bare", "two_key"})
        SourceSql(std::string("insert into ") + t + rows + "18000 where seq > 6000");

    // A pass that finds another session holding the target's lock copies
    // nothing and says so.
    {
        dbc holder(GetODBCEnvironment());
        Connect(holder, dst);
        stmt take(holder);
        take.ExecDirect("do get_lock(concat('qvcdr:', md5(database())), 0)");
        Recorder blocked;
        WholePass(blocked);
        // The holder's host, as the server shows the session.
        EXPECT_EQ(blocked.texts.back(), std::string(kBusyText) + " (localhost).");
        EXPECT_EQ(Client(dst, "select count(*) from two_bare"), "6000\n");
    }

    // Two passes started together: whichever runs second, waits or is
    // turned away, the target holds each source row once.
    pageRows = 1000;
    Recorder one, two;
    std::atomic<int> ready{0};
    auto run = [&](Recorder& status) {
        ++ready;
        while (ready < 2)
            std::this_thread::yield();
        WholePass(status);
    };
    std::thread a(run, std::ref(one));
    std::thread b(run, std::ref(two));
    a.join();
    b.join();
    for (Recorder* status : {&one, &two})
        EXPECT_TRUE(status->texts.back() == kDoneText || status->texts.back().rfind(kBusyText, 0) == 0)
            << status->texts.back();
    EXPECT_TRUE(one.texts.back() == kDoneText || two.texts.back() == kDoneText);
    ExpectSame("two_bare", "a");
    ExpectSame("two_key", "a");
}

TEST_F(ExactPasses, RowsAddedWhileATableIsReadAreNeitherDoubledNorMissed)
{
    // Rows first in the page order arrive while the pages are read: offset
    // pages without one snapshot would read some rows twice and skip as
    // many.
    SourceSql("create table grow_nots (a int, v varchar(20))");
    SourceSql("create table grow_key (a int primary key, v varchar(20))");
    for (const char* t : {"grow_nots", "grow_key"})
        SourceSql(std::string("insert into ") + t + " select seq, concat('row ', seq) from seq_1_to_30000");
    pageRows = 1000;
    Recorder status;
    std::set<std::string> added;
    status.onText = [&](const std::string& text) {
        for (const char* t : {"grow_nots", "grow_key"})
            if (text == std::string("Processing 30000 rows of table ") + t + " (30%)" && added.insert(t).second)
                SourceSql(std::string("insert into ") + t + " select -seq, 'new' from seq_1_to_500");
    };
    WholePass(status);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(status.texts.back(), kDoneText);
    // The pass copied the table as it was when it began to read it.
    for (const char* t : {"grow_nots", "grow_key"})
        EXPECT_EQ(Client(dst, std::string("select count(*), count(distinct a), min(a), max(a) from ") + t),
                  "30000\t30000\t1\t30000\n")
            << t;
    Recorder next;
    WholePass(next);
    EXPECT_EQ(next.texts.back(), kDoneText);
    ExpectSame("grow_nots", "a");
    ExpectSame("grow_key", "a");
}

TEST_F(ExactPasses, PagesOfLongValuesHoldWhatFitsTheirBytesAndEveryRowArrives)
{
    // A value of 600 kB on every fourth row among short ones: a page of
    // 2 MiB holds three of them, so ten take four pages or more, and the
    // short rows between them share those pages.
    pageBytes = 2 << 20;
    SourceSql("create table longs (id int primary key, m mediumtext, ts datetime)");
    SourceSql("insert into longs select seq, if(seq % 4 = 0, repeat(char(64 + seq % 26), 600000), "
              "concat('s', seq)), '2020-01-01' + interval seq second from seq_1_to_40");
    Recorder status;
    Pass(status);
    EXPECT_TRUE(status.Has("Processing table longs (100%)"));
    const std::string sql = "select id, length(m), md5(m), ts from longs order by id";
    const std::string a = Client(src, sql);
    EXPECT_EQ(a.rfind("<failed>", 0), std::string::npos) << a;
    EXPECT_EQ(a, Client(dst, sql));
    const std::vector<std::string> sent = Statements(sourceConnection);
    if (sent.empty())
        GTEST_SKIP() << "no general log (QVA_MARIADB_GENERAL_LOG) to count the pages in";
    int pages = 0;
    for (const std::string& statement : sent)
        if (statement.rfind("select `id`", 0) == 0 && statement.find(" from `longs`") != std::string::npos)
            ++pages;
    EXPECT_GE(pages, 4);
    EXPECT_LE(pages, 8);
}

// The source lost at each step of one table: the last status names that
// table and every table not tried, each once, and never "version".
struct LossCase {
    const char* name;
    const char* at; // the status at which the source's session is killed
};
const LossCase lossCases[] = {
    {"structure", "Processing columns of table t2 "},
    {"rows", "Processing table t2"},
    {"after the rows", "Processing table t2 (100%)"},
};

TEST_F(ExactPasses, TheLastStatusNamesEachTableNotCopiedOnce)
{
    for (const char* t : {"t1", "t2", "t3", "t4"}) {
        SourceSql(std::string("create table ") + t + " (id int primary key, ts datetime)");
        SourceSql(std::string("insert into ") + t + " select seq, '2020-01-01' from seq_1_to_10");
    }
    for (const LossCase& c : lossCases) {
        SCOPED_TRACE(c.name);
        Recorder status;
        int32_t sourceId = -1;
        bool killed = false;
        status.onText = [&](const std::string& text) {
            if (!killed && text == c.at) {
                killed = true;
                Sql("kill " + std::to_string(sourceId));
            }
        };
        WholePass(status, [&](TableReplicator& r) { sourceId = ConnectionId(r.Source()); });
        ASSERT_TRUE(killed);
        EXPECT_EQ(status.texts.back().rfind("CDR DB synchronization failed for 3 of 4 tables (t2, t3, t4): ", 0), 0u)
            << status.texts.back();
    }
    Recorder next;
    WholePass(next);
    EXPECT_EQ(next.texts.back(), kDoneText);
    for (const char* t : {"t1", "t2", "t3", "t4"})
        ExpectSame(t, "id");
}

// A "ts" that holds no dates says nothing about when a row was written:
// such a table is copied whole every pass, and each pass says so once.
struct TsTypeCase {
    const char* table;
    const char* type;
    const char* values; // three rows (id, v, ts)
};
const TsTypeCase tsTypeCases[] = {
    {"ts_int", "int", "(1, 'a', unix_timestamp() - 100), (2, 'b', unix_timestamp() - 50), (3, 'c', null)"},
    {"ts_char", "varchar(20)", "(1, 'a', 'not a time'), (2, 'b', '2099-01-01 00:00:00'), (3, 'c', null)"},
    {"ts_time", "time", "(1, 'a', '23:59:59'), (2, 'b', '-01:00:00'), (3, 'c', null)"},
};

TEST_F(ExactPasses, ATsThatHoldsNoDatesIsCopiedWholeAndSaysSoOnce)
{
    for (const TsTypeCase& c : tsTypeCases) {
        SourceSql(std::string("create table ") + c.table + " (id int primary key, v varchar(10), ts " + c.type + ")");
        SourceSql(std::string("insert into ") + c.table + " values " + c.values);
    }
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Recorder status;
        WholePass(status);
        EXPECT_EQ(status.texts.back(), kDoneText);
        for (const TsTypeCase& c : tsTypeCases) {
            const std::string said =
                std::string("Table ") + c.table + ": its column ts holds no dates; the table is copied whole";
            EXPECT_EQ(std::count(status.texts.begin(), status.texts.end(), said), 1) << c.table;
            ExpectSame(c.table, "id");
            EXPECT_EQ(Client(dst, std::string("select count(*) from ") + c.table), round == 1 ? "3\n" : "1\n");
        }
        // Changed, added and deleted rows, whatever their "ts", arrive.
        for (const TsTypeCase& c : tsTypeCases) {
            SourceSql(std::string("update ") + c.table + " set v = 'changed' where id = 1");
            SourceSql(std::string("delete from ") + c.table + " where id in (2, 3)");
        }
    }
}

TEST_F(ExactPasses, LateAndDeletedRowsReachTheTargetAndAPassThatFindsThemIsNotDone)
{
    // A row per minute; the target's newest ts is the last one. The keyed
    // table's "ts" is indexed: its rows below the overlap are counted as
    // all rows less those above, the target's in two halves at once.
    for (const char* t : {"late_key", "late_bare"}) {
        SourceSql(std::string("create table ") + t + " (id int" +
                  (t[5] == 'k' ? " primary key, v varchar(20), ts datetime, key by_ts (ts))"
                               : ", v varchar(20), ts datetime)"));
        SourceSql(std::string("insert into ") + t +
                  " select seq, concat('row ', seq), '2020-01-01' + interval seq minute from seq_1_to_100");
    }
    Recorder first;
    WholePass(first);
    ASSERT_EQ(first.texts.back(), kDoneText);

    // A row committed after the pass with a ts five minutes below the
    // target's newest (a late commit): inside the overlap, read again.
    for (const char* t : {"late_key", "late_bare"})
        SourceSql(std::string("insert into ") + t + " values (1001, 'late', '2020-01-01 01:35:00')");
    Recorder second;
    WholePass(second);
    EXPECT_EQ(second.texts.back(), kDoneText);
    for (const char* t : {"late_key", "late_bare"})
        ExpectSame(t, "id, ts");

    // Far below the overlap: a row with an old ts, one without ts, and a
    // row deleted. The counts below the overlap differ: the table is copied
    // again whole, and the pass says so.
    for (const char* t : {"late_key", "late_bare"}) {
        SourceSql(std::string("insert into ") + t + " values (1002, 'old', '2019-06-01'), (1003, 'none', null)");
        SourceSql(std::string("delete from ") + t + " where id = 10");
    }
    Recorder third;
    WholePass(third);
    EXPECT_EQ(third.texts.back(), "CDR DB synchronization copied 2 of 2 tables again whole, whose rows below the "
                                  "last 600 seconds differed from the CDR DB (late_bare, late_key).");
    EXPECT_TRUE(third.Has("Table late_key differs from the CDR DB below the overlap: 90 rows in the CDR DB, 89 in "
                          "the external DB; copied again whole"));
    for (const char* t : {"late_key", "late_bare"})
        ExpectSame(t, "id, ts");

    Recorder fourth;
    WholePass(fourth);
    EXPECT_EQ(fourth.texts.back(), kDoneText);
    for (const char* t : {"late_key", "late_bare"})
        ExpectSame(t, "id, ts");
}

// A row whose "ts" moves up from below the overlap into it (changed with
// a new "ts") leaves the rows below the overlap. Alone, the pass is done
// without a whole copy; with a row that arrived late below the overlap in
// the same pass, the pass finds the difference and the late row arrives,
// whatever the table's keys: where a key finds the row's old version the
// counts differ; where none does (a unique key on a prefix or one that
// allows NULL, an index a user named "primary_key", a primary key that
// changed) the old version stays below, the counts balance, and the rows'
// digests differ.
struct MovedCase {
    const char* table;
    const char* columns; // id, v and ts first
    const char* values;  // of the columns after ts for row seq
    const char* moved;   // what else changes in row 10
    bool late;           // a row inserted on the source below the overlap
    const char* differs; // how the second pass says so, with a late row
};
const char* const kPrimaryId = "id int primary key, v varchar(20), ts datetime";
const char* const kCounts = "89 rows in the CDR DB, 88 in the external DB";
const char* const kDigests = "89 rows on each side, not the same rows";
const MovedCase movedCases[] = {
    {"moved", kPrimaryId, "", "", false, ""},
    {"moved_late", kPrimaryId, "", "", true, kCounts},
    // A unique key ahead of the primary key, whose value in the moved row
    // is NULL or changes.
    {"uk_null", "id int primary key, v varchar(20), ts datetime, k int, unique key ak (k)",
     ", if(seq % 10 = 0, null, seq)", "", true, kCounts},
    {"uk_changed", "id int primary key, v varchar(20), ts datetime, k int, unique key ak (k)", ", seq", ", k = 1010",
     true, kCounts},
    {"pk_changed", kPrimaryId, "", ", id = 1100", true, kDigests},
    // No primary key; the only unique key covers the first six characters
    // of k, and the moved row's k changes after them.
    {"uk_prefix", "id int not null, v varchar(20), ts datetime, k varchar(40) not null, unique key pk3 (k(6))",
     ", concat(lpad(seq, 6, '0'), '-a')", ", k = '000010-b'", true, kDigests},
    // A unique index named primary_key on a column that allows NULL (the
    // moved row's), without and beside a real primary key.
    {"pkname_alone", "id int, v varchar(20), ts datetime, k int, unique key primary_key (k)",
     ", if(seq % 10 = 0, null, seq)", "", true, kDigests},
    {"pkname_beside", "id int primary key, v varchar(20), ts datetime, k int, unique key primary_key (k)",
     ", if(seq % 10 = 0, null, seq)", "", true, kCounts},
    // A primary key on a prefix.
    {"pk_prefix", "id int not null, v varchar(20), ts datetime, k varchar(40) not null, primary key (k(6))",
     ", concat(lpad(seq, 6, '0'), '-a')", ", k = '000010-b'", true, kDigests},
    // The prefix on the unique key's second column.
    {"uk_prefix_second",
     "id int not null, v varchar(20), ts datetime, k varchar(40) not null, unique key pk3 (id, k(6))",
     ", concat(lpad(seq, 6, '0'), '-a')", ", k = '000010-b'", true, kDigests},
    // Two unique keys, the first allows NULL (the moved row's): the second
    // finds the row.
    {"uk_second", "id int, v varchar(20), ts datetime, a int, b int not null, unique key ua (a), unique key ub (b)",
     ", if(seq % 10 = 0, null, seq), seq", "", true, kCounts},
    // The only unique key allows NULL; the moved row's value is not NULL.
    {"uk_nullable", "id int, v varchar(20), ts datetime, k int, unique key nk (k)", ", if(seq % 10 = 5, null, seq)",
     "", true, kDigests},
};

TEST_F(ExactPasses, ARowWhoseTsMovesUpIntoTheOverlapLeavesTheRowsBelowIt)
{
    for (const MovedCase& c : movedCases) {
        SCOPED_TRACE(c.table);
        const std::string t = c.table;
        const std::string tables = std::to_string(&c - movedCases + 1);
        // A row per minute: the overlap starts at 01:30, below it rows 1 to
        // 89.
        SourceSql("create table " + t + " (" + c.columns + ")");
        SourceSql("insert into " + t + " select seq, concat('row ', seq), '2020-01-01' + interval seq minute" +
                  c.values + " from seq_1_to_100");
        Recorder first;
        WholePass(first);
        ASSERT_EQ(first.texts.back(), kDoneText);
        ExpectSameDump(t);

        SourceSql("update " + t + " set v = 'moved', ts = '2020-01-01 01:35:00'" + c.moved + " where id = 10");
        if (c.late)
            SourceSql("insert into " + t + " select 1001, 'late', '2019-06-01'" + c.values + " from seq_1001_to_1001");
        Recorder second;
        WholePass(second);
        if (c.late) {
            EXPECT_EQ(second.texts.back(), "CDR DB synchronization copied 1 of " + tables + " tables again whole, whose rows below the last 600 seconds differed from the CDR DB (" + t + ").");
            EXPECT_TRUE(second.Has("Table " + t + " differs from the CDR DB below the overlap: " + c.differs +
                                   "; copied again whole"));
        } else {
            EXPECT_EQ(second.texts.back(), kDoneText);
            for (const std::string& text : second.texts)
                EXPECT_EQ(text.find("differs"), std::string::npos) << text;
        }
        ExpectSameDump(t);

        Recorder third;
        WholePass(third);
        EXPECT_EQ(third.texts.back(), kDoneText);
        ExpectSameDump(t);
    }
}

// A value changed below the overlap without a new "ts" leaves the count as
// it was: the rows' digests differ, whatever the change, also where the
// server's comparison or a value's text calls the two equal, in a table
// with a primary key and in one without keys ("chg" stands for each).
struct ChangeCase {
    const char* change;
    std::vector<const char*> sql; // on the source
};
const ChangeCase changeCases[] = {
    {"NULL to empty text", {"update chg set t = '' where id = 5"}},
    {"empty text to NULL", {"update chg set t = null where id = 5"}},
    {"letter case under a case-insensitive collation", {"update chg set t = 'ROW 6' where id = 6"}},
    {"a trailing space under a collation that pads", {"update chg set t = 'row 7 ' where id = 7"}},
    {"a byte of binary data", {"update chg set b = x'0001' where id = 8"}},
    {"a float's last bit, which its text hides", {"update chg set f = 1.0000001 where id = 9"}},
    {"a double's last bit", {"update chg set d = 1.0000000000000002 where id = 10"}},
    {"a value exchanged between two rows", {"update chg set t = if(id = 11, 'row 12', 'row 11') where id in (11, 12)"}},
    {"a row deleted and another's copy added",
     {"delete from chg where id = 13", "insert into chg select 1013, t, b, f, d, ts from chg where id = 14"}},
    // The structure step adds the new column, whose values it does not
    // know.
    {"a column renamed", {"alter table chg change d d2 double after ts"}},
    {"the primary key's column renamed", {"alter table chg change id id2 int after d2"}},
};

TEST_F(ExactPasses, AValueChangedBelowTheOverlapWithoutANewTsIsFound)
{
    // A row a minute: the overlap starts at 01:30, below it rows 1 to 89.
    // The keyed table's "ts" is indexed: each side sums it in parts of the
    // time at once.
    const char* const tables[] = {"chg", "chg_bare"};
    for (const std::string t : tables) {
        SourceSql("create table " + t + " (id int" + (t == "chg" ? " primary key" : "") +
                  ", t varchar(20) collate utf8mb4_general_ci, b varbinary(8), f float, d double, ts datetime" +
                  (t == "chg" ? ", key by_ts (ts))" : ")"));
        SourceSql("insert into " + t + " select seq, if(seq = 5, null, concat('row ', seq)), x'0000', 1, 1, "
                                       "'2020-01-01' + interval seq minute from seq_1_to_100");
    }
    Recorder first, second;
    WholePass(first);
    ASSERT_EQ(first.texts.back(), kDoneText);
    WholePass(second);
    ASSERT_EQ(second.texts.back(), kDoneText);
    for (const ChangeCase& c : changeCases) {
        SCOPED_TRACE(c.change);
        for (const std::string t : tables)
            for (std::string sql : c.sql) {
                for (size_t at = sql.find("chg"); at != std::string::npos; at = sql.find("chg", at + t.size()))
                    sql.replace(at, 3, t);
                SourceSql(sql);
            }
        Recorder changed;
        WholePass(changed);
        EXPECT_EQ(changed.texts.back(), "CDR DB synchronization copied 2 of 2 tables again whole, whose rows below "
                                        "the last 600 seconds differed from the CDR DB (chg, chg_bare).");
        for (const std::string t : tables) {
            EXPECT_TRUE(changed.Has("Table " + t + " differs from the CDR DB below the overlap: 89 rows on each "
                                                   "side, not the same rows; copied again whole"))
                << t;
            ExpectSameDump(t);
        }
        Recorder again;
        WholePass(again);
        EXPECT_EQ(again.texts.back(), kDoneText);
    }
}

// A "ts" of type timestamp on a source whose sessions start in a zone other
// than UTC: every session of the pass, the further ones that count below
// the overlap too, compares "ts" in UTC. A row that arrives late below the
// overlap is found once, and a pass without changes copies nothing again.
struct ZoneCase {
    const char* zone;
};
const ZoneCase zoneCases[] = {{"+02:00"}, {"-05:00"}};

TEST_F(ExactPasses, ATimestampTsIsComparedInUtcOnEverySessionWhateverTheSourcesZone)
{
    for (const ZoneCase& c : zoneCases) {
        SCOPED_TRACE(c.zone);
        SourceSql("drop table if exists tz_late");
        TargetSql("drop table if exists tz_late");
        sourceOptions = std::string("INITSTMT=set time_zone = '") + c.zone + "'";
        // A row per minute, in UTC: the overlap starts at 01:30, below it
        // rows 1 to 89. The index on ts has the counts split over the
        // further sessions.
        SourceSql("create table tz_late (id int primary key, v varchar(20), ts timestamp null, key by_ts (ts))");
        SourceSql("insert into tz_late select seq, concat('row ', seq), '2020-01-01' + interval seq minute "
                  "from seq_1_to_100");
        const std::string rows = "set time_zone = '+00:00'; select id, v, ts from tz_late order by id";
        for (int round = 1; round <= 2; ++round) {
            Recorder status;
            WholePass(status);
            EXPECT_EQ(status.texts.back(), kDoneText) << round;
            EXPECT_EQ(Client(dst, rows), Client(src, rows));
        }
        // Committed late: 30 minutes below the overlap, less than either
        // zone's offset.
        SourceSql("insert into tz_late values (1001, 'late', '2020-01-01 01:00:00')");
        Recorder late;
        WholePass(late);
        EXPECT_EQ(late.texts.back(), "CDR DB synchronization copied 1 of 1 tables again whole, whose rows below the "
                                     "last 600 seconds differed from the CDR DB (tz_late).");
        EXPECT_TRUE(late.Has("Table tz_late differs from the CDR DB below the overlap: 90 rows in the CDR DB, 89 in "
                             "the external DB; copied again whole"));
        EXPECT_EQ(Client(dst, rows), Client(src, rows));
        Recorder after;
        WholePass(after);
        EXPECT_EQ(after.texts.back(), kDoneText);
        EXPECT_EQ(Client(dst, rows), Client(src, rows));
    }
}

// The target's further sessions, which count below the overlap, sit idle
// while a table without "ts" is copied whole; once the server dropped them
// for their idle time-out, the next table that compares opens them again
// and its count still finds a late row.
TEST_F(ExactPasses, FurtherSessionsDroppedWhileATableIsCopiedAreOpenedAgain)
{
    for (const char* t : {"a_first", "c_compared"}) {
        SourceSql(std::string("create table ") + t + " (id int primary key, v varchar(20), ts datetime, key by_ts (ts))");
        SourceSql(std::string("insert into ") + t +
                  " select seq, concat('row ', seq), '2020-01-01' + interval seq minute from seq_1_to_100");
    }
    SourceSql("create table b_whole (id int, v varchar(20))");
    SourceSql("insert into b_whole select seq, concat('row ', seq) from seq_1_to_2000");
    Recorder first;
    WholePass(first);
    ASSERT_EQ(first.texts.back(), kDoneText);

    SourceSql("insert into c_compared values (1001, 'late', '2019-06-01')");
    // b_whole takes about 5 s in pages of 100 rows, each page's rows
    // written at once: the pass's own sessions never idle for 2 s, the
    // further ones, opened at a_first, do.
    pageRows = 100;
    Recorder second;
    second.onText = [](const std::string& text) {
        if (text.find(" rows of table b_whole (") != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    };
    WholePass(second, [](TableReplicator& r) { r.SetIdleTimeout(2); });
    EXPECT_EQ(second.texts.back(), "CDR DB synchronization copied 1 of 3 tables again whole, whose rows below the "
                                   "last 600 seconds differed from the CDR DB (c_compared).");
    EXPECT_TRUE(second.Has("Table c_compared differs from the CDR DB below the overlap: 90 rows in the CDR DB, 89 "
                           "in the external DB; copied again whole"));
    for (const char* t : {"a_first", "b_whole", "c_compared"})
        ExpectSame(t, "id");
}

// The sums below the overlap of a large table take longer than the
// target's idle time-out (2 s here, 300 s by default; less, and a loaded
// machine's pause between two statements of the pass would outlast it), or the source's own:
// the pass's sessions, idle while it waits for them, are kept, and so the
// pass's lock and the tables after it. Each side sums on its further
// sessions, or the source on its own at its connection limit; where "ts"
// has no index, the target's further sessions idle through the scans of
// the window too, are dropped, and the target's own session sums instead.
struct IdleCase {
    const char* source;
    bool limited;        // the account at its connection limit
    const char* options; // of the source's connection
    const char* change;  // on both sides first
};
const IdleCase idleCases[] = {
    {"with further sessions", false, "", ""},
    {"at its connection limit", true, "", ""},
    {"with an idle time-out of its own", false, "INITSTMT=set session wait_timeout = 2", ""},
    {"with further sessions, \"ts\" without an index", false, "", "alter table a_large drop index by_ts"},
};

TEST_F(ExactPasses, SumsThatOutlastTheTargetsIdleTimeOutKeepItsSession)
{
    const std::string word = LimitedAccount();
    if (word.empty())
        GTEST_SKIP() << "the private MariaDB's account at its connection limit (QVA_CDR_LIMITED_ACCOUNT_FILE, "
                        "scripts/servers.sh) is missing";
    // Equal on both sides from the start (a copy would take far longer): a
    // two million rows, whose sums take several seconds.
    for (const std::string& db : {src, dst}) {
        Sql("use `" + db + "`");
        Sql("create table a_large (id int primary key, v varchar(40), n int, d decimal(12,2), ts datetime, "
            "key by_ts (ts))");
        Sql("create table b_after (id int primary key, v varchar(20), ts datetime)");
    }
    SourceSql("insert into a_large select seq, concat('name ', seq), seq * 7, seq / 3, '2020-01-01' + interval seq "
              "second from seq_1_to_2000000");
    SourceSql("insert into b_after select seq, concat('row ', seq), '2020-01-01' + interval seq minute "
              "from seq_1_to_100");
    for (const char* t : {"a_large", "b_after"})
        TargetSql(std::string("insert into ") + t + " select * from `" + src + "`." + t);
    int late = 1000;
    for (const IdleCase& c : idleCases) {
        SCOPED_TRACE(c.source);
        if (*c.change) {
            SourceSql(c.change);
            TargetSql(c.change);
        }
        sourceAccount = c.limited ? word : "";
        sourceOptions = c.options;
        SourceSql("insert into b_after values (" + std::to_string(++late) + ", 'late', '2019-06-01')");
        Recorder status;
        WholePass(status, [&](TableReplicator& r) {
            r.SetIdleTimeout(2);
            if (c.limited)
                r.SetAccount(word.c_str());
        });
        EXPECT_EQ(status.texts.back(), "CDR DB synchronization copied 1 of 2 tables again whole, whose rows below "
                                       "the last 600 seconds differed from the CDR DB (b_after).");
        ExpectSame("b_after", "id");
    }
    const std::string sum = "select count(*), sum(crc32(concat_ws(',', id, v, n, d, ts))) from a_large";
    EXPECT_EQ(Client(dst, sum), Client(src, sum));
}

// A source account at its connection limit refuses the further sessions,
// and the driver's refusal names the account, whose word is its password
// too: no line of the whole log, at every level, and no status shows it.
// The source then counts on the pass's own session and a late row still
// arrives.
TEST_F(ExactPasses, ASourceAccountAtItsConnectionLimitShowsItsWordInNoLogLineNorStatus)
{
    const std::string word = LimitedAccount();
    if (word.empty())
        GTEST_SKIP() << "the private MariaDB's account at its connection limit (QVA_CDR_LIMITED_ACCOUNT_FILE, "
                        "scripts/servers.sh) is missing";
    SourceSql("create table limited (id int primary key, v varchar(20), ts datetime, key by_ts (ts))");
    SourceSql("insert into limited select seq, concat('row ', seq), '2020-01-01' + interval seq minute "
              "from seq_1_to_100");
    Debug_Capture debug;
    std::vector<std::pair<std::string, VIZ_Debug_Settings>> kept;
    for (const char* group : {"replicator", "odbc"}) {
        VIZ_Debug_Settings was, all;
        VIZ_Debug_Manager::instance()->get_group_settings(group, was);
        kept.emplace_back(group, was);
        all.max_level = 9;
        VIZ_Debug_Manager::instance()->set_group_settings(group, all, true);
    }
    sourceAccount = word;
    const auto account = [&](TableReplicator& r) { r.SetAccount(word.c_str()); };
    Recorder first;
    WholePass(first, account);
    EXPECT_EQ(first.texts.back(), kDoneText);
    SourceSql("insert into limited values (1001, 'late', '2019-06-01')");
    Recorder second;
    WholePass(second, account);
    for (const auto& [group, was] : kept)
        VIZ_Debug_Manager::instance()->set_group_settings(group.c_str(), was, true);
    EXPECT_EQ(second.texts.back(), "CDR DB synchronization copied 1 of 1 tables again whole, whose rows below the "
                                   "last 600 seconds differed from the CDR DB (limited).");
    ExpectSame("limited", "id");
    const std::string log = debug.text();
    EXPECT_NE(log.find("No further session of a database: "), std::string::npos) << log;
    EXPECT_NE(log.find("User '***' has exceeded the 'max_user_connections' resource"), std::string::npos) << log;
    EXPECT_EQ(log.find(word), std::string::npos);
    for (const Recorder* r : {&first, &second})
        for (const std::string& text : r->texts)
            EXPECT_EQ(text.find(word), std::string::npos) << text;
}

// The claim row stands for a pass on another node of a cluster, where the
// session lock of this node excludes nothing: a fresh claim turns a pass
// away with its holder named, one not refreshed for an hour is taken over.
struct ClaimCase {
    const char* name;
    const char* seen; // the claim's last refresh
    bool busy;
};
const ClaimCase claimCases[] = {
    {"fresh", "utc_timestamp() - interval 5 minute", true},
    {"stale", "utc_timestamp() - interval 2 hour", false},
};

TEST_F(ExactPasses, AClaimOfAnotherNodeKeepsTheTargetUntilItIsStale)
{
    SourceSql("create table other (id int primary key, ts datetime)");
    SourceSql("insert into other values (1, '2020-01-01')");
    Recorder first;
    WholePass(first);
    ASSERT_EQ(first.texts.back(), kDoneText);
    // No claim stays behind a pass that ended.
    EXPECT_EQ(Client(dst, "select count(*) from qvcdr_pass_claim"), "0\n");
    for (const ClaimCase& c : claimCases) {
        SCOPED_TRACE(c.name);
        SourceSql("insert into other values (" + std::to_string(&c - claimCases + 2) + ", '2020-01-02')");
        TargetSql(std::string("insert into qvcdr_pass_claim values ('pass', 'node2:3306', 7, '10.9.8.7', "
                              "'2026-01-02 03:04:05', ") +
                  c.seen + ")");
        Recorder status;
        WholePass(status);
        if (c.busy) {
            EXPECT_EQ(status.texts.back(), std::string(kBusyText) + " (10.9.8.7 since 2026-01-02 03:04:05 UTC).");
            EXPECT_EQ(Client(dst, "select count(*) from other"), "1\n");
            TargetSql("delete from qvcdr_pass_claim");
            Recorder next;
            WholePass(next);
            EXPECT_EQ(next.texts.back(), kDoneText);
        } else {
            EXPECT_EQ(status.texts.back(), kDoneText);
        }
        ExpectSame("other", "id");
        EXPECT_EQ(Client(dst, "select count(*) from qvcdr_pass_claim"), "0\n");
    }
}

// One pass of another process of this program (ReplicatorChild): its
// statuses come back one a line, "status: TEXT".
struct ChildPass {
    ChildPass(const std::string& src, const std::string& dst, const char* stopAt = nullptr, int idleSeconds = 0)
    {
        setenv("QVR_CHILD_SRC", src.c_str(), 1);
        setenv("QVR_CHILD_DST", dst.c_str(), 1);
        setenv("QVR_CHILD_STOP_AT", stopAt ? stopAt : "", 1);
        setenv("QVR_CHILD_IDLE", std::to_string(idleSeconds).c_str(), 1);
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
            ADD_FAILURE() << "no /proc/self/exe";
        process = std::make_unique<Piped_Process>(std::vector<std::string>{
            self, "--gtest_filter=ReplicatorChild.DISABLED_OnePass", "--gtest_also_run_disabled_tests"});
        for (const char* name : {"QVR_CHILD_SRC", "QVR_CHILD_DST", "QVR_CHILD_STOP_AT", "QVR_CHILD_IDLE"})
            unsetenv(name);
    }
    // The last status of a pass that ran to its end.
    std::string LastStatus()
    {
        std::string last;
        for (const std::string& line : process->read_remaining_lines(120000))
            if (line.rfind("status: ", 0) == 0)
                last = line.substr(8);
        return last;
    }
    std::unique_ptr<Piped_Process> process;
};

bool IsStopped(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

TEST_F(ExactPasses, APassStoppedWhileItHoldsTheTargetKeepsItOnlyForItsIdleTimeOut)
{
    SourceSql("create table hang (id int primary key, v varchar(20), ts datetime)");
    SourceSql("insert into hang select seq, concat('row ', seq), '2020-01-01' + interval seq second "
              "from seq_1_to_3000");
    // The other process stops itself (SIGSTOP) in the middle of the table,
    // its page's rows partly sent; its session's idle time-out is 3 s.
    ChildPass hung(src, dst, "Processing 3000 rows of table hang (50%)", 3);
    const std::string said = hung.process->read_until("stopping ", 120000);
    const size_t at = said.find("stopping ");
    ASSERT_NE(at, std::string::npos) << said;
    const pid_t pid = (pid_t)std::stol(said.substr(at + 9));
    ASSERT_TRUE(wait_until([&] { return IsStopped(pid); }, std::chrono::seconds(30)));
    const auto stopped = std::chrono::steady_clock::now();

    // A pass now is turned away and names the holder: its host and since
    // when it holds the target.
    Recorder busy;
    WholePass(busy);
    EXPECT_EQ(busy.texts.back().rfind(std::string(kBusyText) + " (localhost since 20", 0), 0u) << busy.texts.back();
    EXPECT_NE(busy.texts.back().find(" UTC)."), std::string::npos) << busy.texts.back();

    // Once the server drops the idle session the target is free: the
    // holder's page is rolled back, its claim taken over, every row copied.
    // A session cut in the middle of a statement waits for the server's
    // read time-out (30 s) instead.
    bool done = false;
    wait_until(
        [&] {
            Recorder next;
            WholePass(next);
            done = next.texts.back() == kDoneText;
            return done;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(500));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stopped);
    EXPECT_TRUE(done) << "still held after " << took.count() << " s";
    EXPECT_LE(took.count(), 3 + 30 + 60) << "the idle time-out is 3 s";
    ExpectSame("hang", "id");
    EXPECT_TRUE(IsStopped(pid));
}

TEST_F(ExactPasses, TwoPassesInTwoProcessesEndExact)
{
    SourceSql("create table proc_bare (a int, v varchar(20), ts datetime)");
    SourceSql("create table proc_key (a int primary key, v varchar(20), ts datetime)");
    for (const char* t : {"proc_bare", "proc_key"})
        SourceSql(std::string("insert into ") + t +
                  " select seq, concat('row ', seq), '2020-01-01' + interval seq div 3 second from seq_1_to_20000");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ChildPass one(src, dst), two(src, dst);
        const std::string a = one.LastStatus(), b = two.LastStatus();
        EXPECT_TRUE(a == kDoneText || b == kDoneText) << a << " / " << b;
        for (const std::string& last : {a, b})
            EXPECT_TRUE(last == kDoneText || last.rfind(kBusyText, 0) == 0) << last;
        ExpectSame("proc_bare", "a");
        ExpectSame("proc_key", "a");
        for (const char* t : {"proc_bare", "proc_key"})
            if (round == 1)
                SourceSql(std::string("insert into ") + t +
                          " select seq, 'more', '2020-01-02' + interval seq div 3 second from seq_20001_to_30000");
    }
}

} // namespace

// The pass of ChildPass, run in a process of its own: never on its own.
TEST(ReplicatorChild, DISABLED_OnePass)
{
    odbc_test::Account account;
    std::string why;
    const char* src = getenv("QVR_CHILD_SRC");
    const char* dst = getenv("QVR_CHILD_DST");
    if (!src || !dst || !odbc_test::ReadAccount(account, why))
        GTEST_SKIP() << "run by ChildPass only " << why;
    const std::string stopAt = getenv("QVR_CHILD_STOP_AT") ? getenv("QVR_CHILD_STOP_AT") : "";
    const int idle = atoi(getenv("QVR_CHILD_IDLE") ? getenv("QVR_CHILD_IDLE") : "0");
    LibCGlobalInit();
    {
        struct Printed : CdrStatusSink {
            void SetCdrStatus(const VIZ_String& text, const VIZ_String&) override
            {
                printf("status: %s\n", text.c_str());
                if (!stopAt.empty() && stopAt == text.c_str()) {
                    printf("stopping %d\n", (int)getpid());
                    fflush(stdout);
                    raise(SIGSTOP);
                }
                fflush(stdout);
            }
            std::string stopAt;
        } status;
        status.stopAt = stopAt;
        TableReplicator r(status, "10.0.0.1");
        r.SetVersionPause(0);
        if (idle > 0)
            r.SetIdleTimeout(idle);
        for (auto [connection, db] : {std::pair<dbc*, const char*>{&r.Source(), src}, {&r.Target(), dst}}) {
            const std::string text =
                "DSN=" + account.dsn + ";UID=" + account.user + ";PWD=" + account.password + ";DATABASE=" + db;
            char out[1024];
            SQLSMALLINT outLength = 0;
            ASSERT_TRUE(connection->DriverConnect(text.c_str(), SQL_DRIVER_NOPROMPT, nullptr, out, sizeof out,
                                                  &outLength));
        }
        Server source(&r.Source());
        r.ReplicateTables(source);
    }
    LibCGlobalDone();
}

} // namespace replicator_test
