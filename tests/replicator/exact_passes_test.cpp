// Passes that must stay exact while the source's clock, another pass or
// other writers get in the way: a "ts" ahead of the source's clock, two
// passes into one target at once, rows added while a table is read, and
// the last status of a pass whose source was lost.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "../support/wait_until.h"
#include "replicator_fixture.h"

namespace replicator_test {
namespace {

const char* const kDoneText = "CDR DB synchronization is done.";
const char* const kBusyText =
    "CDR DB synchronization skipped: another replication into the external DB is running.";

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
            Connect(r.Source(), src);
            Connect(r.Target(), dst);
        }
        if (onConnected)
            onConnected(r);
        Server source(&r.Source());
        r.ReplicateTables(source);
    }

    std::mutex connecting;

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
    // A keyed and a keyless table, each with an old row and a row a few
    // seconds ahead of the source's clock.
    SourceSql("create table fut_key (id int primary key, v varchar(10), ts datetime)");
    SourceSql("create table fut_bare (id int, v varchar(10), ts datetime)");
    for (const char* t : {"fut_key", "fut_bare"})
        SourceSql(std::string("insert into ") + t +
                  " values (1, 'old', '2020-01-01 00:00:00'), (2, 'ahead', now() + interval 8 second)");

    Recorder first;
    Pass(first);
    // Only a pass whose bound stayed below the row ahead shows that it waits.
    if (Client(src, "select utc_timestamp() - interval 1 second < ts from fut_key where id = 2") != "1\n")
        GTEST_SKIP() << "the first pass took longer than the row ahead of the clock waited";
    for (const char* t : {"fut_key", "fut_bare"})
        EXPECT_EQ(Client(dst, std::string("select id, v from ") + t), "1\told\n") << t;

    // Rows at the source's current time, below the row ahead, then passes
    // once each is inside the window: the target equals the source each
    // time, and a pass with nothing new changes nothing.
    for (int round = 3; round <= 5; ++round) {
        SCOPED_TRACE(round);
        if (round < 5)
            for (const char* t : {"fut_key", "fut_bare"})
                SourceSql(std::string("insert into ") + t + " values (" + std::to_string(round) + ", 'now', now())");
        ASSERT_TRUE(AllInsideWindow("fut_key") && AllInsideWindow("fut_bare"));
        Recorder status;
        Pass(status);
        for (const std::string& text : status.texts)
            EXPECT_EQ(text.find("Error"), std::string::npos) << text;
        ExpectSame("fut_key", "id");
        ExpectSame("fut_bare", "id");
    }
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
        take.ExecDirect("do get_lock(concat('qvcdr:', left(database(), 50)), 0)");
        Recorder blocked;
        WholePass(blocked);
        EXPECT_EQ(blocked.texts.back(), kBusyText);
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
        EXPECT_TRUE(status->texts.back() == kDoneText || status->texts.back() == kBusyText) << status->texts.back();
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

} // namespace
} // namespace replicator_test
