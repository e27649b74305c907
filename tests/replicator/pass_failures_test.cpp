// A whole pass over the external database (ReplicateTables) when a table
// cannot be brought into line, when names differ only in pattern characters
// or letter case, when the source connection is lost, and when the
// replicating process is killed inside a run of equal "ts".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "replicator_fixture.h"
#include "support/wait_until.h"

namespace replicator_test {
namespace {

const char* const kPassDone = "CDR DB synchronization is done.";

class PassFailures : public ReplicatorTest {
protected:
    void SetUp() override
    {
        ReplicatorTest::SetUp();
        if (IsSkipped())
            return;
        SourceSql("create table version (CreatedAt timestamp null, version smallint)");
        SourceSql("insert into version values ('2020-06-01 10:00:00', 3)");
    }

    // One pass as Synchronize runs it once both connections are open;
    // onConnected sees the replicator first.
    void WholePass(Recorder& status, const std::function<void(TableReplicator&)>& onConnected = {})
    {
        TableReplicator r(status, "10.0.0.1");
        r.SetVersionPause(0);
        if (pageRows)
            r.SetPageRows(pageRows);
        Connect(r.Source(), src);
        Connect(r.Target(), dst);
        if (onConnected)
            onConnected(r);
        Server source(&r.Source());
        r.ReplicateTables(source);
    }

    void ExpectSame(const std::string& table, const std::string& order)
    {
        const std::string sql = "select * from `" + table + "` order by " + order;
        const std::string a = Client(src, sql);
        EXPECT_EQ(a.rfind("<failed>", 0), std::string::npos) << a;
        EXPECT_EQ(a, Client(dst, sql)) << table;
    }
};

TEST_F(PassFailures, ATableThatCannotBeBroughtIntoLineIsSkippedAndNamedTheOthersAreCopied)
{
    // The source column shrank below a value the target holds: its ALTER
    // fails on the target.
    SourceSql("create table shrunk (id int primary key, v varchar(5))");
    SourceSql("insert into shrunk values (1, 'abc')");
    TargetSql("create table shrunk (id int primary key, v varchar(10))");
    TargetSql("insert into shrunk values (1, 'abcdefg')");
    // Names a catalog pattern would mix up.
    SourceSql("create table t_x (id int primary key, a int)");
    SourceSql("create table tax (id int primary key, b varchar(4), c int)");
    SourceSql("create table Mixed (id int primary key, m int)");
    SourceSql("create table mixed (id int primary key, n varchar(3))");
    SourceSql("insert into t_x values (1, 10)");
    SourceSql("insert into tax values (1, 'b', 2)");
    SourceSql("insert into Mixed values (1, 5)");
    SourceSql("insert into mixed values (1, 'n'), (2, 'nn')");
    SourceSql("create table zlast (id int primary key, v int)");
    SourceSql("insert into zlast values (1, 1)");

    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        Recorder status;
        WholePass(status);
        ASSERT_FALSE(status.texts.empty());
        EXPECT_FALSE(status.Has(kPassDone));
        EXPECT_EQ(status.texts.back().rfind("CDR DB synchronization failed for 1 of 6 tables (shrunk): ", 0), 0u)
            << status.texts.back();
        EXPECT_NE(status.texts.back().find("Data truncated"), std::string::npos) << status.texts.back();
        for (const char* table : {"t_x", "tax", "Mixed", "mixed", "zlast"}) {
            ExpectSame(table, "id");
            const std::string columns = std::string("select column_name from information_schema.columns where "
                                                    "table_schema = database() and table_name = \"") +
                table + "\" order by ordinal_position";
            EXPECT_EQ(Client(src, columns), Client(dst, columns)) << table;
        }
        EXPECT_EQ(Client(dst, "select id, v from shrunk"), "1\tabcdefg\n");
    }
    // Once the target's value is mended, the table follows.
    TargetSql("update shrunk set v = 'abc'");
    Recorder mended;
    WholePass(mended);
    EXPECT_EQ(mended.texts.back(), kPassDone);
    ExpectSame("shrunk", "id");
}

TEST_F(PassFailures, ALostSourceConnectionEndsThePassWithAnErrorAndTheNextPassCompletesIt)
{
    for (const char* table : {"big1", "big2"}) {
        SourceSql(std::string("create table ") + table + " (id int primary key, v varchar(16), ts datetime)");
        SourceSql(std::string("insert into ") + table +
                  " select seq, concat('row ', seq), '2020-01-01' + interval seq div 7 second from seq_1_to_3000");
    }
    pageRows = 100;
    Recorder cut;
    int32_t sourceId = -1;
    bool killed = false;
    cut.onText = [&](const std::string& text) {
        if (!killed && text == "Processing 3000 rows of table big1 (10%)") {
            killed = true;
            Sql("kill " + std::to_string(sourceId));
        }
    };
    WholePass(cut, [&](TableReplicator& r) { sourceId = ConnectionId(r.Source()); });
    ASSERT_TRUE(killed);
    EXPECT_FALSE(cut.Has(kPassDone));
    EXPECT_EQ(cut.texts.back().rfind("CDR DB synchronization failed for 2 of 2 tables (big1, big2): ", 0), 0u)
        << cut.texts.back();

    Recorder next;
    WholePass(next);
    EXPECT_EQ(next.texts.back(), kPassDone);
    ExpectSame("big1", "id");
    ExpectSame("big2", "id");
}

TEST_F(PassFailures, AKilledPassInsideARunOfEqualTsIsCompletedByTheNextPass)
{
    // Runs of 3,000 equal ts, committed per page of 1,000 rows: a kill
    // leaves a prefix that ends inside a run. One keyed table, one with no
    // key at all.
    SourceSql("create table kill_keyed (id int primary key, v varchar(16), ts datetime)");
    SourceSql("create table kill_bare (id int, v varchar(16), ts datetime)");
    for (const char* table : {"kill_bare", "kill_keyed"})
        SourceSql(std::string("insert into ") + table +
                  " select seq, concat('row ', seq), '2020-01-01' + interval seq div 3000 second "
                  "from seq_0_to_29999");
    pageRows = 1000;
    for (const char* table : {"kill_bare", "kill_keyed"}) {
        SCOPED_TRACE(table);
        const std::string count = std::string("select count(*) from ") + table;
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Recorder status;
            WholePass(status);
            _exit(0);
        }
        // Killed once the target holds part of a run.
        long rows = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            rows = std::atol(Client(dst, count).c_str());
            if (rows > 0 && rows % 3000 != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(child, SIGKILL);
        int how = 0;
        waitpid(child, &how, 0);
        ASSERT_TRUE(WIFSIGNALED(how)) << "the pass ended before it was killed";
        rows = std::atol(Client(dst, count).c_str());
        EXPECT_LT(rows, 30000);
        // The server lets the killed pass's hold of the target go only once
        // it has noticed its session gone: a pass before that is skipped.
        std::string lock;
        EXPECT_TRUE(wait_until(
            [&] {
                lock = Client(dst, "select is_free_lock(concat('qvcdr:', md5(database())))");
                return lock == "1\n";
            },
            std::chrono::seconds(120), kProcessPoll))
            << lock;
    }
    Recorder next;
    WholePass(next);
    EXPECT_EQ(next.texts.back(), kPassDone);
    ExpectSame("kill_keyed", "id");
    ExpectSame("kill_bare", "id");
}

} // namespace
} // namespace replicator_test
