#include "engine/replicator/table_replicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

    // Pass two: an old row changed without touching ts, inside the overlap
    // read again, arrives changed; a new row arrives; nothing is altered.
    SourceSql("update keyed set name = 'changed' where id = 1");
    SourceSql("insert into keyed values (4, 'four', null, null, null, '2020-01-01 00:00:04')");
    // Newer than now: left for a later pass.
    SourceSql("insert into keyed values (5, 'future', null, null, null, now() + interval 1 hour)");
    Recorder second;
    int32_t id = -1;
    Pass(second, nullptr, &id);
    EXPECT_EQ(Client(dst, "select id, name from keyed order by id"),
              "1\tchanged\n2\täöüßéèàçñø\n3\tNULL\n4\tfour\n");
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

    // A user's index named as the primary key is modelled: the target holds
    // one index of that name, the primary key's, pass after pass.
    SourceSql("create table named (id int primary key, k int, unique key primary_key (k))");
    const std::string named = "select index_name, column_name from information_schema.statistics where "
                              "table_schema = database() and table_name = \"named\" order by seq_in_index";
    for (int pass = 1; pass <= 2; ++pass) {
        Recorder again;
        Pass(again);
        EXPECT_EQ(Client(dst, named), "primary_key\tid\n") << pass;
    }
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

// One table per column type, with its edge values (least, greatest, zero,
// NULL, longest); the copy must print exactly as the source does.
struct TypeCase {
    const char* name;
    const char* type;
    const char* values; // rows after the id, comma-separated
};
const TypeCase typeCases[] = {
    {"t_tinyint", "tinyint", "(-128), (127), (0), (null)"},
    {"t_tinyint_u", "tinyint unsigned", "(255), (0), (null)"},
    {"t_smallint", "smallint", "(-32768), (32767), (0)"},
    {"t_smallint_u", "smallint unsigned", "(65535), (0)"},
    {"t_mediumint", "mediumint", "(-8388608), (8388607), (0)"},
    {"t_mediumint_u", "mediumint unsigned", "(16777215), (0)"},
    {"t_int", "int", "(-2147483648), (2147483647), (0), (null)"},
    {"t_int_u", "int unsigned", "(4294967295), (2147483648), (0)"},
    {"t_bigint", "bigint", "(-9223372036854775808), (9223372036854775807), (0)"},
    {"t_bigint_u", "bigint unsigned", "(18446744073709551615), (9223372036854775808), (0)"},
    {"t_decimal", "decimal(65,30)",
     "(-99999999999999999999999999999999999.999999999999999999999999999999), "
     "(99999999999999999999999999999999999.999999999999999999999999999999), (0), (0.000000000000000000000000000001)"},
    {"t_float", "float", "(-3.40282e38), (3.40282e38), (1.17549e-38), (0), (0.1), (null)"},
    {"t_double", "double", "(-1.7976931348623157e308), (1.7976931348623157e308), (2.2250738585072014e-308), (0), "
                           "(0.1), (1e-320)"},
    {"t_bit1", "bit(1)", "(b'0'), (b'1'), (null)"},
    {"t_bit64", "bit(64)", "(b'0'), (0xffffffffffffffff), (0x8000000000000001)"},
    {"t_date", "date", "('1000-01-01'), ('9999-12-31'), ('0000-00-00'), (null)"},
    {"t_time", "time", "('-838:59:59'), ('838:59:59'), ('12:34:56'), ('00:00:00')"},
    {"t_time6", "time(6)", "('-838:59:58.999999'), ('00:00:00.000001')"},
    {"t_datetime", "datetime", "('1000-01-01 00:00:00'), ('9999-12-31 23:59:59'), ('0000-00-00 00:00:00')"},
    {"t_datetime6", "datetime(6)", "('2020-02-29 23:59:59.999999'), ('1970-01-01 00:00:00.000001')"},
    {"t_timestamp", "timestamp(3) null", "('1970-01-01 00:00:01.000'), ('2038-01-19 03:14:07.999'), (null)"},
    {"t_year", "year", "(1901), (2155), (0), (null)"},
    {"t_char", "char(255) character set utf8mb4", "(repeat('\xf0\x9f\x98\x80', 255)), (''), ('a'), (null)"},
    {"t_varchar", "varchar(10000) character set utf8mb4",
     "(repeat('\xc3\xa9', 10000)), (''), ('trailing  '), (null)"},
    {"t_latin1", "varchar(20) character set latin1 collate latin1_bin", "('\xc3\xa9\xc3\xa8'), ('A'), ('a')"},
    {"t_tinytext", "tinytext", "(repeat('x', 255)), ('')"},
    {"t_text", "text character set utf8mb4", "(repeat('\xf0\x9f\x98\x80', 16383)), ('')"},
    {"t_mediumtext", "mediumtext", "(repeat('m', 200000)), ('')"},
    {"t_longtext", "longtext", "(repeat('l', 100000)), (null)"},
    {"t_binary", "binary(16)", "(x'00'), (x'ffffffffffffffffffffffffffffffff'), (null)"},
    {"t_varbinary", "varbinary(40000)", "(repeat(x'00ff', 20000)), (''), (x'00')"},
    {"t_tinyblob", "tinyblob", "(repeat(x'ff', 255)), (x'')"},
    {"t_blob", "blob", "(repeat(x'00', 65535)), (x'0102')"},
    {"t_mediumblob", "mediumblob", "(repeat(x'01ff', 100000))"},
    {"t_longblob", "longblob", "(repeat(x'7f00', 70000)), (null)"},
    {"t_enum", "enum('a','b c','\xc3\xa9')", "('a'), ('b c'), ('\xc3\xa9'), (null)"},
    {"t_set", "set('x','y','z')", "(''), ('x,z'), ('x,y,z')"},
    {"t_json", "json", "('{\"k\": [1, 2.5, \"\xf0\x9f\x98\x80\"]}'), ('null'), (null)"},
};

// Every type table's rows as text and as bytes, so neither a changed value
// nor a changed character set passes unseen, each row led by its table's
// name: one statement per table, all in one call of the client.
std::string EveryTypeTable(const char* columns)
{
    std::string sql = "set time_zone = \"+00:00\";";
    for (const TypeCase& t : typeCases)
        sql += std::string(" select \"") + t.name + "\", " + columns + " from " + t.name + " order by id;";
    return sql;
}

TEST_F(TableReplication, EveryColumnTypeArrivesWithItsExactValues)
{
    // The session of the fixture's other statements: UTF-8 and UTC.
    std::string fixture = "set names utf8mb4; set time_zone = \"+00:00\";";
    for (const TypeCase& t : typeCases)
        fixture += std::string("create table ") + t.name + " (id int auto_increment primary key, v " + t.type +
            "); insert into " + t.name + " (v) values " + t.values + ";";
    ASSERT_EQ(Client(src, fixture), "");
    Recorder status;
    Pass(status);
    for (const std::string& text : status.texts)
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    const std::string values = EveryTypeTable("id, v, hex(v), length(v)");
    const std::string a = Client(src, values);
    EXPECT_EQ(a.rfind("<failed>", 0), std::string::npos) << a;
    for (const TypeCase& t : typeCases)
        EXPECT_NE(a.find(std::string(t.name) + "\t"), std::string::npos) << t.name;
    EXPECT_EQ(a, Client(dst, values));
    // A timestamp is kept as a datetime.
    const std::string types = "select table_name, column_type, character_set_name, collation_name from "
                              "information_schema.columns where table_schema = database() and column_name = \"v\" "
                              "order by table_name";
    std::string want = Client(src, types);
    const size_t at = want.find("\ttimestamp(");
    ASSERT_NE(at, std::string::npos) << want;
    want.replace(at + 1, 9, "datetime");
    EXPECT_EQ(want, Client(dst, types));
    // Pages are bounded by the bytes read, not by the 4 GiB a longtext
    // value may take: both rows come in one page, sized by their lengths.
    const std::vector<std::string> sent = Statements(sourceConnection);
    int longPages = 0;
    for (const std::string& statement : sent)
        if (statement.rfind("select `id`", 0) == 0 && statement.find(" from `t_longtext`") != std::string::npos) {
            ++longPages;
            EXPECT_NE(statement.find(" limit 2 offset 0"), std::string::npos) << statement;
        }
    if (!sent.empty()) {
        EXPECT_EQ(longPages, 1);
    }
    // A second pass finds nothing to alter and changes no value.
    Recorder again;
    Pass(again);
    for (const std::string& text : again.texts)
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    const std::string bytes = EveryTypeTable("id, hex(v)");
    EXPECT_EQ(Client(src, bytes), Client(dst, bytes));
}

// The same types in tables with a "ts", every row below the overlap but one
// at its top. A pass over the unchanged source finds every table equal (the
// digests of no type differ by the way they travel); one after two rows
// exchanged their keys, which changes no count, finds every table different
// and copies it again whole.
TEST_F(TableReplication, EveryColumnTypeIsProvenEqualBelowTheOverlapAndAnExchangeIsFound)
{
    std::string fixture = "set names utf8mb4; set time_zone = \"+00:00\";";
    for (const TypeCase& t : typeCases)
        fixture += std::string("create table ") + t.name + " (id int auto_increment primary key, v " + t.type +
            ", ts datetime); insert into " + t.name + " (v) values " + t.values + "; update " + t.name +
            " set ts = '2020-01-01'; insert into " + t.name + " (ts) values ('2020-01-01 02:00:00');";
    ASSERT_EQ(Client(src, fixture), "");
    auto differing = [](const Recorder& status) {
        std::set<std::string> tables;
        for (const std::string& text : status.texts) {
            EXPECT_EQ(text.find("Error"), std::string::npos) << text;
            if (text.rfind("Table ", 0) == 0 && text.find(" differs ") != std::string::npos)
                tables.insert(text.substr(6, text.find(' ', 6) - 6));
        }
        return tables;
    };
    Recorder first, second;
    Pass(first);
    Pass(second);
    EXPECT_EQ(differing(second), std::set<std::string>());

    std::string exchange;
    std::set<std::string> all;
    for (const TypeCase& t : typeCases) {
        all.insert(t.name);
        exchange += std::string("update ") + t.name + " set id = -1 where id = 1; update " + t.name +
            " set id = 1 where id = 2; update " + t.name + " set id = 2 where id = -1;";
    }
    ASSERT_EQ(Client(src, exchange), "");
    Recorder third, fourth;
    Pass(third);
    EXPECT_EQ(differing(third), all);
    const std::string bytes = EveryTypeTable("id, hex(v), ts");
    EXPECT_EQ(Client(src, bytes), Client(dst, bytes));
    Pass(fourth);
    EXPECT_EQ(differing(fourth), std::set<std::string>());
}

// Tables whose keys cannot tell every row apart, over three passes of an
// unchanged source, then one with new rows: the target holds the source's
// rows, each as often as the source does.
struct MultisetCase {
    const char* name;
    const char* create;
    const char* fill;
    const char* more;
};
const MultisetCase multisetCases[] = {
    {"noidx", "create table noidx (k int, v varchar(8), ts datetime)",
     "insert into noidx values (1, 'a', '2020-01-01 00:00:01'), (1, 'a', '2020-01-01 00:00:01'), "
     "(2, 'b', '2020-01-01 00:00:02'), (3, 'c', '2020-01-01 00:00:02')",
     "insert into noidx values (1, 'a', '2020-01-01 00:00:02'), (4, 'd', '2020-01-01 00:00:03')"},
    {"noidx_nots", "create table noidx_nots (k int, v varchar(8))",
     "insert into noidx_nots values (1, 'a'), (1, 'a'), (2, null)", "insert into noidx_nots values (1, 'a')"},
    {"dups_nots", "create table dups_nots (k int, v varchar(8), key (k))",
     "insert into dups_nots values (1, 'a'), (1, 'a'), (2, 'b')", "delete from dups_nots where k = 2"},
    {"uniqnull_nots", "create table uniqnull_nots (a int, b int, v int, unique key ab (a, b))",
     "insert into uniqnull_nots values (1, null, 1), (1, null, 1), (null, null, 2), (1, 1, 3), (2, 2, 4)",
     "update uniqnull_nots set v = 9 where a = 1 and b = 1"},
    {"uniqnull", "create table uniqnull (a int, v int, ts datetime, unique key (a))",
     "insert into uniqnull values (null, 1, '2020-01-01 00:00:01'), (null, 1, '2020-01-01 00:00:02'), "
     "(1, 2, '2020-01-01 00:00:02'), (null, 3, null)",
     "insert into uniqnull values (null, 4, '2020-01-01 00:00:02'), (2, 5, '2020-01-01 00:00:03')"},
};

TEST_F(TableReplication, TablesWithoutAUsableKeyHoldTheSourceRowsAfterEveryPass)
{
    for (const MultisetCase& t : multisetCases) {
        SourceSql(t.create);
        SourceSql(t.fill);
    }
    // The rows as a multiset: the lines in order (the tables have two or
    // three columns, so no one ORDER BY fits them all).
    auto rows = [&](const std::string& db, const std::string& table) {
        const std::string out = Client(db, "select * from " + table);
        EXPECT_EQ(out.rfind("<failed>", 0), std::string::npos) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    auto expectSame = [&](int pass) {
        for (const MultisetCase& t : multisetCases) {
            const std::vector<std::string> a = rows(src, t.name);
            EXPECT_FALSE(a.empty()) << t.name;
            EXPECT_EQ(a, rows(dst, t.name)) << t.name << ", pass " << pass;
        }
    };
    for (int pass = 1; pass <= 3; ++pass) {
        Recorder status;
        Pass(status);
        expectSame(pass);
    }
    for (const MultisetCase& t : multisetCases)
        SourceSql(t.more);
    Recorder status;
    Pass(status);
    expectSame(4);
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

// Rows changed at the source with a newer ts among many new rows: the
// target's rows of those keys, most of them below the overlap, are updated
// wherever they lie in a batch, never copied a second time, and a row that
// left the time below the overlap leaves the target's count there too, so
// no whole copy follows. A unique key that allows NULL finds no row whose
// key holds one: such a table is written as one without keys, its changed
// rows stay below the overlap as they were until the counts find them and
// the table is copied again whole.
struct ChangedRowsCase {
    const char* name;
    const char* create;
    const char* fill;
    const char* change;
    const char* more;
    const char* listing;
    // Rows the target holds ahead of the source's clock, added after the
    // first pass: the counts below the overlap do not see them.
    const char* ahead = nullptr;
    // The counts below the overlap found the changed rows, which no key
    // found: the status that says so.
    const char* differs = nullptr;
};
const ChangedRowsCase changedRowsCases[] = {
    {"onekey", "create table onekey (id int primary key, v varchar(8), ts datetime)",
     "insert into onekey select seq, concat('v', seq), '2020-01-01' + interval seq hour from seq_1_to_300",
     "update onekey set v = 'changed', ts = '2021-01-01 00:00:00' where id in (1, 150, 300)",
     "insert into onekey select 300 + seq, concat('n', seq), '2021-01-01' + interval seq second from seq_1_to_300",
     "id, v, ts from onekey order by id"},
    {"twokeys", "create table twokeys (a int, b varchar(4), v int, ts datetime, unique key ab (a, b))",
     "insert into twokeys select seq, if(seq % 5, 'x', null), seq, '2020-01-01' + interval seq hour "
     "from seq_1_to_300",
     "update twokeys set v = -v, ts = '2021-01-01 00:00:00' where a in (2, 3, 199)",
     "insert into twokeys select 300 + seq, if(seq % 5, 'y', null), seq, '2021-01-01' + interval seq second "
     "from seq_1_to_300",
     "a, b, v, ts from twokeys order by a, v", nullptr,
     "Table twokeys differs from the CDR DB below the overlap: 296 rows in the CDR DB, 299 in the external DB; "
     "copied again whole"},
    // The changed rows lie in the overlap, which is read again whole.
    {"inoverlap", "create table inoverlap (id int primary key, v varchar(8), ts datetime)",
     "insert into inoverlap select seq, concat('v', seq), '2020-01-01' + interval seq second from seq_1_to_300",
     "update inoverlap set v = 'changed', ts = '2021-01-01 00:00:00' where id in (1, 150, 300)",
     "insert into inoverlap select 300 + seq, concat('n', seq), '2021-01-01' + interval seq second from seq_1_to_300",
     "id, v, ts from inoverlap order by id"},
    // Integer keys are first looked up as one range from the least to the
    // greatest key of a batch: the new keys lie on both sides of zero
    // (signed) and of 2^63 (unsigned), two changed rows among them, and two
    // of them the target already holds with a ts ahead of the source's
    // clock (copied before that clock was set back), which only their keys
    // find and which never lay below the overlap.
    {"signedkey", "create table signedkey (id bigint primary key, v varchar(8), ts datetime)",
     "insert into signedkey select cast(seq as signed) - 150, concat('v', seq), '2020-01-01' + interval seq hour "
     "from seq_1_to_300",
     "update signedkey set v = 'changed', ts = '2021-01-01 00:00:00' where id in (-149, 0)",
     "insert into signedkey select cast(seq as signed) * 1000 - 150500, concat('n', seq), '2021-01-01' + interval "
     "seq second from seq_1_to_300",
     "id, v, ts from signedkey order by id",
     "insert into signedkey values (-4500, 'ahead', '2999-01-01'), (4500, 'ahead', '2999-01-01')"},
    {"unsignedkey", "create table unsignedkey (id bigint unsigned primary key, v varchar(8), ts datetime)",
     "insert into unsignedkey select 9223372036854775808 + seq - 150, concat('v', seq), '2020-01-01' + interval "
     "seq hour from seq_1_to_300",
     "update unsignedkey set v = 'changed', ts = '2021-01-01 00:00:00' where id in (9223372036854775659, "
     "9223372036854775808)",
     "insert into unsignedkey select 9223372036854775808 + seq * 1000 - 150500, concat('n', seq), '2021-01-01' + "
     "interval seq second from seq_1_to_300",
     "id, v, ts from unsignedkey order by id",
     "insert into unsignedkey values (9223372036854771308, 'ahead', '2999-01-01'), (9223372036854780308, 'ahead', "
     "'2999-01-01')"},
};

TEST_F(TableReplication, ChangedRowsAmongNewOnesAreUpdatedNotCopiedTwice)
{
    for (const ChangedRowsCase& t : changedRowsCases) {
        SourceSql(t.create);
        SourceSql(t.fill);
    }
    Recorder first;
    Pass(first);
    for (const ChangedRowsCase& t : changedRowsCases) {
        SourceSql(t.change);
        SourceSql(t.more);
        if (t.ahead)
            TargetSql(t.ahead);
    }
    Recorder second;
    Pass(second);
    for (const ChangedRowsCase& t : changedRowsCases) {
        const std::string sql = std::string("select ") + t.listing;
        const std::string a = Client(src, sql);
        EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 600) << t.name;
        EXPECT_EQ(a, Client(dst, sql)) << t.name;
    }
    for (const std::string& t : second.texts)
        EXPECT_EQ(t.find("Error"), std::string::npos) << t;
    // Rows found by their keys alone: no count below the overlap differs, so
    // no whole copy puts the table right.
    for (const ChangedRowsCase& t : changedRowsCases) {
        if (t.differs) {
            EXPECT_TRUE(second.Has(t.differs)) << t.name;
            continue;
        }
        for (const std::string& text : second.texts)
            EXPECT_EQ(text.find(std::string("Table ") + t.name + " differs"), std::string::npos) << text;
    }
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
    overlap = 0;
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
    // Without an overlap the run of the newest ts is read again: 10 of its
    // 30 rows were there.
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
