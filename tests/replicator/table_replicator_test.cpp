#include "engine/replicator/table_replicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "replicator_fixture.h"

namespace replicator_test {
namespace {

// The fixture tables and how to list them.
struct Listing {
    const char* table;
    const char* columns;
    const char* order;
};
const Listing listings[] = {
    {"keyed", "id, name, note, made, hex(pic), ts", "id"},
    {"nullkey", "a, b, v, ts", "v"},
    {"odd`name", "`order`, `select`, `with space`, ts", "`order`"},
    {"plain", "k, v, ts", "ts, v"},
    {"nots", "id, v", "id"},
};


class TableReplication : public ReplicatorTest {
protected:
    void Fixture()
    {
        SourceSql("create table keyed (id int primary key, name varchar(10), note text, made datetime, pic blob, "
                  "ts datetime, key by_name (name))");
        SourceSql("insert into keyed values "
                  "(1, 'abcdefghij', repeat('x', 300), '2020-01-02 03:04:05', x'00ff', '2020-01-01 00:00:01'),"
                  "(2, 'äöüßéèàçñø', 'ünïcödé', null, null, '2020-01-01 00:00:02'),"
                  "(3, null, null, null, null, '2020-01-01 00:00:03')");
        SourceSql("create table nullkey (a int, b varchar(5), v int, ts datetime, unique key ab (a, b))");
        SourceSql("insert into nullkey values (1, 'x', 1, '2020-01-01 00:00:01'), (null, 'x', 2, "
                  "'2020-01-01 00:00:02'), (null, 'x', 3, '2020-01-01 00:00:03'), (1, null, 4, "
                  "'2020-01-01 00:00:04'), (0, '', 5, '2020-01-01 00:00:05')");
        SourceSql("create table `odd``name` (`order` int not null, `select` varchar(30), `with space` int, "
                  "ts datetime, primary key (`order`), key `idx``x` (`select`))");
        SourceSql("insert into `odd``name` values (1, 'a`b; drop table keyed', 7, '2020-01-01 00:00:01'), "
                  "(2, '{fn now()} ?', 8, '2020-01-01 00:00:02')");
        SourceSql("create table plain (k int, v varchar(8), ts datetime, key (k))");
        SourceSql("insert into plain values (1, 'a', '2020-01-01 00:00:01'), (1, 'b', '2020-01-01 00:00:02')");
        SourceSql("create table nots (id int primary key, v varchar(8))");
        SourceSql("insert into nots values (1, 'one'), (2, 'two')");
    }

    void ExpectSameContents()
    {
        for (const Listing& l : listings) {
            std::string table = l.table;
            std::string quoted = "`";
            for (char c : table)
                quoted += c == '`' ? std::string("``") : std::string(1, c);
            quoted += "`";
            std::string sql = std::string("select ") + l.columns + " from " + quoted + " order by " + l.order;
            std::string a = Client(src, sql), b = Client(dst, sql);
            EXPECT_EQ(a.rfind("<failed>", 0), std::string::npos) << a;
            EXPECT_FALSE(a.empty()) << table;
            EXPECT_EQ(a, b) << "table " << table;
        }
    }
};

TEST_F(TableReplication, EveryFixtureTableArrivesWholeAndASecondPassSendsNoDdl)
{
    Fixture();
    Recorder first;
    Pass(first);
    ExpectSameContents();
    for (const std::string& t : first.texts)
        EXPECT_EQ(t.find("Error"), std::string::npos) << t;
    EXPECT_TRUE(first.Has("Processing table keyed (100%)"));
    EXPECT_TRUE(first.Has("Processing 3 rows of table keyed (0%)"));
    EXPECT_EQ(Client(dst, "select length(note), hex(name) from keyed where id = 1"), "300\t6162636465666768696A\n");

    // Pass two: an old row changed without touching ts stays as it was; a
    // new row arrives; nothing is altered.
    SourceSql("update keyed set name = 'changed' where id = 1");
    SourceSql("insert into keyed values (4, 'four', null, null, null, '2020-01-01 00:00:04')");
    // Newer than now: left for a later pass.
    SourceSql("insert into keyed values (5, 'future', null, null, null, now() + interval 1 hour)");
    Recorder second;
    int32_t id = -1;
    Pass(second, nullptr, &id);
    EXPECT_EQ(Client(dst, "select id, name from keyed order by id"),
              "1\tabcdefghij\n2\täöüßéèàçñø\n3\tNULL\n4\tfour\n");
    std::vector<std::string> sent = Statements(id);
    if (!getenv("QVA_MARIADB_GENERAL_LOG"))
        GTEST_SKIP() << "no general log (QVA_MARIADB_GENERAL_LOG) to look for DDL in";
    ASSERT_FALSE(sent.empty()) << "connection " << id << " not in the general log";
    for (std::string s : sent) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
        for (const char* ddl : {"alter ", "create ", "drop "})
            EXPECT_NE(s.rfind(ddl, 0), 0u) << s;
    }
}

TEST_F(TableReplication, TargetStructureFollowsTheSource)
{
    SourceSql("create table shape (id int primary key, wide varchar(40), same varchar(8), added int, "
              "ts datetime, key moved (wide), key kept (same))");
    SourceSql("insert into shape values (1, repeat('w', 40), 's', 5, '2020-01-01 00:00:01')");
    TargetSql("create table shape (id int, wide varchar(10), same varchar(8), extra int, ts datetime, "
              "key moved (same), key kept (same), key only_here (extra))");
    Recorder status;
    Pass(status);
    const std::string columns = "select column_name, column_type from information_schema.columns where "
                                "table_schema = database() and table_name = \"shape\" order by ordinal_position";
    EXPECT_EQ(Client(dst, columns), "id\tint(11)\nwide\tvarchar(40)\nsame\tvarchar(8)\nts\tdatetime\nadded\tint(11)\n");
    const std::string indexes = "select index_name, column_name from information_schema.statistics where "
                                "table_schema = database() and table_name = \"shape\" order by index_name, seq_in_index";
    EXPECT_EQ(Client(dst, indexes), "kept\tsame\nmoved\twide\nprimary_key\tid\n");
    EXPECT_EQ(Client(dst, "select id, wide, same, added from shape"), "1\t" + std::string(40, 'w') + "\ts\t5\n");
}

TEST_F(TableReplication, AStopInTheMiddleLeavesAPrefixAndTheNextPassTheRest)
{
    SourceSql("create table big (id int primary key, v varchar(16), ts datetime)");
    // Keys run against ts, so a copy out of ts order would show.
    SourceSql("insert into big select 1001 - seq, concat('row ', seq), '2020-01-01' + interval seq second "
              "from seq_1_to_1000");
    StopFlag thread;
    Recorder first;
    int progress = 0;
    first.onText = [&](const std::string& text) {
        if (text.rfind("Processing 1000 rows of table big (", 0) == 0 && ++progress == 4)
            thread.stop();
    };
    Pass(first, &thread);
    EXPECT_FALSE(first.Has("Processing table big (100%)"));
    EXPECT_EQ(Client(dst, "select count(*), min(ts), max(ts) from big"),
              "300\t2020-01-01 00:00:01\t2020-01-01 00:05:00\n");

    Recorder second;
    Pass(second);
    EXPECT_TRUE(second.Has("Processing table big (100%)"));
    const std::string all = "select id, v, ts from big order by id";
    EXPECT_EQ(Client(src, all), Client(dst, all));
    EXPECT_EQ(Client(dst, "select count(*) from big"), "1000\n");
}

// Tables of several pages (7 rows each here), with runs of equal ts that
// straddle the page boundaries.
struct PagedTable {
    const char* name;
    const char* create;
    const char* fill;
    const char* listing; // columns and order of the comparison
};
const PagedTable pagedTables[] = {
    // Keys run against ts, so an order by key alone would show.
    {"pk", "create table pk (id int primary key, v varchar(16), ts datetime, key by_ts (ts))",
     "insert into pk select 1001 - seq, concat('row ', seq), '2020-01-01' + interval seq div 25 second "
     "from seq_1_to_100",
     "id, v, ts from pk order by id"},
    // A unique key that holds NULLs orders nothing among them.
    {"nullable", "create table nullable (a int, b varchar(5), v int, ts datetime, unique key ab (a, b))",
     "insert into nullable select if(seq % 3, null, seq), \"x\", seq % 4, '2020-01-01' + interval seq div 20 "
     "second from seq_1_to_100",
     "a, b, v, ts from nullable order by a, b, v, ts"},
    // Whole rows repeat; every read row is inserted.
    {"dups", "create table dups (k int, v varchar(8), ts datetime, key (k))",
     "insert into dups select seq % 2, concat('v', seq % 3), '2020-01-01' + interval seq div 40 second "
     "from seq_1_to_100",
     "ts, k, v from dups order by ts, k, v"},
    // NULL ts sorts first and fills more than a page.
    {"nullts", "create table nullts (id int primary key, ts datetime)",
     "insert into nullts select seq, if(seq <= 30, null, '2020-01-01' + interval seq div 10 second) "
     "from seq_1_to_100",
     "id, ts from nullts order by id"},
    {"nots", "create table nots (id int primary key, v int)", "insert into nots select seq, seq * 3 from seq_1_to_100",
     "id, v from nots order by id"},
};

TEST_F(TableReplication, TablesOfManyPagesArriveWholeWithTiesAcrossPageBoundaries)
{
    for (const PagedTable& t : pagedTables) {
        SourceSql(t.create);
        SourceSql(t.fill);
    }
    pageRows = 7;
    Recorder status;
    Pass(status);
    const std::vector<std::string> sent = Statements(sourceConnection);
    for (const PagedTable& t : pagedTables) {
        const std::string sql = std::string("select ") + t.listing;
        const std::string a = Client(src, sql);
        EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 100) << a;
        EXPECT_EQ(a, Client(dst, sql)) << t.name;
        EXPECT_TRUE(status.Has("Processing 100 rows of table " + std::string(t.name) + " (0%)"));
        EXPECT_TRUE(status.Has("Processing table " + std::string(t.name) + " (100%)"));
        if (sent.empty())
            continue;
        // Every read of the table is a page: 14 full ones and one of 2 rows.
        int pages = 0;
        for (const std::string& s : sent)
            if (s.rfind("select ", 0) == 0 && s.find(std::string(" from `") + t.name + "`") != std::string::npos &&
                s.find("count(*)") == std::string::npos) {
                ++pages;
                EXPECT_NE(s.find(" limit 7 offset "), std::string::npos) << s;
            }
        EXPECT_EQ(pages, 15) << t.name;
    }
    for (const std::string& t : status.texts)
        EXPECT_EQ(t.find("Error"), std::string::npos) << t;
    if (sent.empty())
        GTEST_SKIP() << "no general log (QVA_MARIADB_GENERAL_LOG) to count the pages in";
}

TEST_F(TableReplication, AStopWithinARunOfEqualTsLeavesTheRestOfTheRunToTheNextPass)
{
    // Runs of 30 rows per ts value; the stop comes at row 100, inside the
    // run of rows 90 to 119, which straddles pages. One keyed table, one
    // without any key, whose rows of the cut run no key can find again.
    for (const char* table : {"runs", "bare"}) {
        SourceSql(std::string("create table ") + table + " (id int" + (table[0] == 'r' ? " primary key" : "") +
                  ", v varchar(16), ts datetime)");
        SourceSql(std::string("insert into ") + table +
                  " select 1001 - seq, concat('row ', seq), '2020-01-01' + interval seq div 30 second "
                  "from seq_1_to_200");
    }
    pageRows = 7;
    // Tables are replicated in name order, and a stop holds for the rest of
    // its pass: the first pass stops inside "bare" (and copies nothing of
    // "runs"), the second completes "bare" and stops inside "runs", the
    // third completes "runs".
    auto stopAt = [&](const char* table, Recorder& status) {
        StopFlag thread;
        const std::string half = std::string("Processing 200 rows of table ") + table + " (50%)";
        status.onText = [&](const std::string& text) {
            if (text == half)
                thread.stop();
        };
        Pass(status, &thread);
        EXPECT_FALSE(status.Has(std::string("Processing table ") + table + " (100%)"));
        EXPECT_EQ(Client(dst, std::string("select count(*), max(ts) from ") + table), "100\t2020-01-01 00:00:03\n");
    };
    Recorder first, second, third;
    stopAt("bare", first);
    stopAt("runs", second);
    // The run of the newest ts is read again: 10 of its 30 rows were there.
    EXPECT_TRUE(second.Has("Processing 111 rows of table bare (0%)"));
    Pass(third);
    EXPECT_TRUE(third.Has("Processing 111 rows of table runs (0%)"));
    for (const char* table : {"runs", "bare"}) {
        const std::string all = std::string("select id, v, ts from ") + table + " order by id";
        EXPECT_EQ(Client(src, all), Client(dst, all)) << table;
    }
}

} // namespace
} // namespace replicator_test
