// The two dialects as generated text (SQL Server cannot run here), the type
// map, and the values' own texts and lengths.
#include <gtest/gtest.h>

#include <string>

#include "engine/odbc/odbc_value.h"
#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/sql_dialect.h"
#include "viz/lib_c_global.h"

namespace {

// A known name with a letter added (MySQLx) and one cut short (Microsoft SQL) must both find
// nothing, so a prefix match would fail here. MySQL and MariaDB share id 1.
TEST(SqlDialect, FindMatchesWholeNamesInAnyCase)
{
    struct Case {
        const char* name;
        int id; // -1: none
    } cases[] = {
        {"MySQL", 1},
        {"mysql", 1},
        {"MariaDB", 1},
        {"MARIADB", 1},
        {"Microsoft SQL Server", 0},
        {"microsoft sql server", 0},
        {"MySQLx", -1},
        {"Microsoft SQL", -1},
        {"SQLite", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SQLDialect* d = SQLDialect::Find(c.name);
        EXPECT_EQ(d ? d->id : -1, c.id);
    }
}

// The flags are positional. pk and ai together give PRIMARY KEY IDENTITY(1,1) or AUTO_INCREMENT;
// ci picks the collation of char and varchar columns and changes nothing on an integer, as the row
// for n shows.
ColumnDeclaration Def(const char* name, SQLSMALLINT type, int size, bool pk, bool ai, bool unique, bool ci)
{
    return ColumnDeclaration(name, type, size, pk, ai, unique, ci);
}

// Takes the declaration by value, so a Def(...) result can be wrapped in place. With portable true
// another dialect may write the map's type instead of the native text; with false it refuses the
// column.
ColumnDeclaration Native(ColumnDeclaration d, const char* native, bool portable)
{
    d.native = native;
    d.portable = portable;
    return d;
}

// The size is written for char and varchar alone: body has 8200 and still becomes plain text. In a
// name each dialect doubles its own closing quote and leaves the other's as it is, so SQL Server
// turns ] into ]] while MySQL doubles the backtick.
TEST(SqlDialect, ColumnDefinitionsOfBothDialects)
{
    struct Case {
        ColumnDeclaration def;
        const char* mssql;
        const char* mysql;
    } cases[] = {
        {Def("name", SQL_VARCHAR, 64, false, false, false, true),
         "[name] varchar(64) COLLATE SQL_Latin1_General_Cp437_CI_AI", "`name` varchar(64) COLLATE latin1_general_ci"},
        {Def("code", SQL_CHAR, 3, false, false, false, false), "[code] char(3) COLLATE SQL_Latin1_General_Cp437_CS_AI",
         "`code` char(3) COLLATE latin1_general_cs"},
        {Def("id", SQL_BIGINT, 1, true, true, false, false), "[id] bigint PRIMARY KEY IDENTITY(1,1)",
         "`id` bigint PRIMARY KEY AUTO_INCREMENT"},
        {Def("n", SQL_INTEGER, 1, false, false, true, true), "[n] integer UNIQUE", "`n` integer UNIQUE"},
        {Def("s", SQL_SMALLINT, 1, false, false, false, false), "[s] smallint", "`s` smallint"},
        {Def("t", SQL_TINYINT, 1, false, false, false, false), "[t] tinyint", "`t` tinyint"},
        {Def("body", SQL_LONGVARCHAR, 8200, false, false, false, true), "[body] text", "`body` text"},
        {Def("ts", SQL_TIMESTAMP, 1, false, false, false, false), "[ts] datetime", "`ts` datetime"},
        {Def("d", SQL_DATE, 1, false, false, false, false), "[d] datetime", "`d` datetime"},
        // Odd names stay one identifier.
        {Def("a]b`c", SQL_INTEGER, 1, false, false, false, false), "[a]]b`c] integer", "`a]b``c` integer"},
        {Def("x; drop table t", SQL_INTEGER, 1, false, false, false, false), "[x; drop table t] integer",
         "`x; drop table t` integer"},
        // A MySQL column's own type is written as it stands; another dialect
        // writes the map's type when it holds every value.
        {Native(Def("u", SQL_BIGINT, 1, false, false, false, false), "int(10) unsigned", true), "[u] bigint",
         "`u` int(10) unsigned"},
        {Native(Def("v", SQL_VARCHAR, 8, false, false, false, true),
                "varchar(8) character set utf8mb4 collate utf8mb4_bin", true),
         "[v] varchar(8) COLLATE SQL_Latin1_General_Cp437_CI_AI", "`v` varchar(8) character set utf8mb4 collate utf8mb4_bin"},
    };
    SQLDialectWriter mssql{SQLDialect::Row(0)};
    SQLDialectWriter mysql{SQLDialect::Row(1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mysql);
        EXPECT_STREQ(mssql.ColumnDefinition(c.def).c_str(), c.mssql);
        EXPECT_STREQ(mysql.ColumnDefinition(c.def).c_str(), c.mysql);
    }
}

// MySQL writes the native text and ignores SQL_VARCHAR and the size 0. SQL Server has to throw,
// since with portable false the map's type is not known to hold every value.
TEST(SqlDialect, AColumnWithoutAnExactFormIsRefusedByAnotherDialect)
{
    const ColumnDeclaration time = Native(Def("t", SQL_VARCHAR, 0, false, false, false, false), "time", false);
    EXPECT_STREQ(SQLDialectWriter{SQLDialect::Row(1)}.ColumnDefinition(time).c_str(), "`t` time");
    EXPECT_THROW(SQLDialectWriter{SQLDialect::Row(0)}.ColumnDefinition(time), ODBC_Exception);
}

TEST(SqlDialect, StatementsOfBothDialects)
{
    // The two entries are used in two ways: CreateTable takes finished definitions and joins them
    // unquoted, (a,b), while CreateIndex takes column names and quotes each, ([a],[b]).
    VIZ_Value_Vector<VIZ_String> defs;
    defs.push_back("a");
    defs.push_back("b");
    ColumnDeclaration col = Def("c", SQL_VARCHAR, 10, false, false, false, true);
    SQLDialectWriter mssql{SQLDialect::Row(0)};
    SQLDialectWriter mysql{SQLDialect::Row(1)};
    // Page takes the row count before the rows to skip, so 1000 and 30 give limit 1000 offset 30.
    // Names with %s or %d must come through unchanged, which rules out using them as a format
    // string. The lock's name includes the database, so two databases on one server do not block
    // each other; MySQL hashes it with md5, which keeps the name at 6 + 32 = 38 characters, below
    // that server's limit of 64.
    struct Case {
        VIZ_String got;
        // Both TakeLock texts yield 1 for a lock gained and 0 otherwise, without waiting. coalesce
        // is there because get_lock gives NULL on an error. The empty text for SQL Server's
        // LockHolder means it has no such query.
        const char* expected;
    } cases[] = {
        {mssql.CreateTable("t", defs), "create table [t] (a,b)"},
        {mysql.CreateTable("t", defs), "create table `t` (a,b)"},
        {mssql.AddColumn("t", col), "alter table [t] add [c] varchar(10) COLLATE SQL_Latin1_General_Cp437_CI_AI"},
        {mysql.AddColumn("t", col), "alter table `t` add column `c` varchar(10) COLLATE latin1_general_ci"},
        {mssql.AlterColumn("t", col),
         "alter table [t] alter column [c] varchar(10) COLLATE SQL_Latin1_General_Cp437_CI_AI"},
        {mysql.AlterColumn("t", col), "alter table `t` modify column `c` varchar(10) COLLATE latin1_general_ci"},
        {mssql.DropColumn("t", "c"), "alter table [t] drop column [c]"},
        {mysql.DropColumn("t%s", "c%d"), "alter table `t%s` drop column `c%d`"},
        {mssql.CreateIndex("ix", "t", defs), "create index [ix] on [t] ([a],[b])"},
        {mysql.CreateIndex("ix", "order", defs), "create index `ix` on `order` (`a`,`b`)"},
        // The replication's query forms.
        {mssql.Exists("select null from [t] where [k] = ? "),
         "select case when exists (select null from [t] where [k] = ? ) then 1 else 0 end"},
        {mysql.Exists("select null from `t`"), "select exists (select null from `t`)"},
        {mssql.Page("[ts], [id]", 1000, 30), " order by [ts], [id] offset 30 rows fetch next 1000 rows only"},
        {mysql.Page("`ts`, `id`", 1000, 30), " order by `ts`, `id` limit 1000 offset 30"},
        {mssql.AddSeconds("ts", -7200), "dateadd(second, -7200, ts)"},
        {mysql.AddSeconds("CreatedAt", 3600), "CreatedAt + interval 3600 second"},
        {mssql.IsEmptyText("appName"), "datalength(appName) = 0"},
        {mysql.IsEmptyText("appName"), "appName = ''"},
        {mssql.SecondsAgo(1), "dateadd(second, -1, getdate())"},
        {mysql.SecondsAgo(1), "now() - interval 1 second"},
        {mssql.Length("[j]"), "datalength([j])"},
        {mysql.Length("`j`"), "length(`j`)"},
        {mssql.TakeLock("qvcdr:"),
         "set nocount on; declare @n nvarchar(255) = concat(N'qvcdr:', db_name()); declare @r int; exec @r = "
         "sp_getapplock @Resource = @n, @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0; "
         "select case when @r >= 0 then 1 else 0 end"},
        {mysql.TakeLock("qvcdr:"), "select coalesce(get_lock(concat('qvcdr:', md5(database())), 0), 0)"},
        {mssql.GiveLockBack("qvcdr:"),
         "declare @n nvarchar(255) = concat(N'qvcdr:', db_name()); exec sp_releaseapplock @Resource = @n, "
         "@LockOwner = 'Session'"},
        {mysql.GiveLockBack("qvcdr:"), "do release_lock(concat('qvcdr:', md5(database())))"},
        {mssql.LockHolder("qvcdr:"), ""},
        {mysql.LockHolder("qvcdr:"),
         "select HOST from information_schema.PROCESSLIST where ID = is_used_lock(concat('qvcdr:', md5(database())))"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.got.c_str(), c.expected);
    EXPECT_TRUE(mssql.SessionSettings(300).empty());
    // 300 sets both timeouts, because the server picks one of them by the kind of client. 0 leaves
    // both out, so the server's own values stay, but the time zone is still set to UTC.
    const std::vector<VIZ_String> idle = mysql.SessionSettings(300), kept = mysql.SessionSettings(0);
    ASSERT_EQ(idle.size(), 2u);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_STREQ(idle[0].c_str(), "set session transaction isolation level repeatable read");
    EXPECT_STREQ(idle[1].c_str(),
                 "set session time_zone = '+00:00', session wait_timeout = 300, session interactive_timeout = 300");
    EXPECT_STREQ(kept[1].c_str(), "set session time_zone = '+00:00'");
    // Both queries answer for the session they run in, so a generated key has to be asked for on
    // the connection that did the insert.
    EXPECT_STREQ(SQLDialect::Row(0).identityQuery, "select @@IDENTITY");
    EXPECT_STREQ(SQLDialect::Row(1).identityQuery, "select LAST_INSERT_ID()");
    EXPECT_STREQ(SQLDialect::Row(0).key, "mssql");
    EXPECT_STREQ(SQLDialect::Row(1).key, "mysql");
}

// A two-byte short holds SQL Server's tinyint (0 to 255) as well as MySQL's signed one (-128 to
// 127). The width is that of one C element, so character types have 1 whatever their declared
// length.
TEST(SqlDialect, TypeMap)
{
    struct Case {
        SQLSMALLINT sql, c;
        int width;
        SQLSMALLINT mssqlReported, mysqlReported;
    } cases[] = {
        {SQL_BIGINT, SQL_C_SBIGINT, 8, -5, -5},
        {SQL_SMALLINT, SQL_C_SSHORT, 2, 5, 5},
        {SQL_INTEGER, SQL_C_SLONG, 4, 4, 4},
        {SQL_TINYINT, SQL_C_SSHORT, 2, -6, -6},
        {SQL_CHAR, SQL_C_CHAR, 1, 1, 1},
        {SQL_VARCHAR, SQL_C_CHAR, 1, 12, 12},
        {SQL_LONGVARCHAR, SQL_C_CHAR, 1, -1, -1},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, 16, 9, 11},
        {SQL_DATE, SQL_C_TIMESTAMP, 16, 9, 11},
    };
    for (const Case& c : cases) {
        const SQLTypeInfo* t = SQLTypeInfo::Find(c.sql);
        ASSERT_NE(t, nullptr) << c.sql;
        EXPECT_EQ(t->cType, c.c);
        EXPECT_EQ(t->width, c.width);
        EXPECT_EQ(t->dialect[0].reported, c.mssqlReported);
        EXPECT_EQ(t->dialect[1].reported, c.mysqlReported);
        // The entry after the two dialects must have a null name, so a walk over the array can end
        // there.
        EXPECT_EQ(t->dialect[2].name, nullptr);
    }
    for (int absent : {SQL_DECIMAL, SQL_FLOAT, SQL_DOUBLE, SQL_LONGVARBINARY, SQL_WVARCHAR, 0})
        EXPECT_EQ(SQLTypeInfo::Find((SQLSMALLINT)absent), nullptr) << absent;
}

// gtest makes a new fixture for each TEST_F, so init and done pair up around every test. Values
// local to a test's body are destroyed before TearDown, while the library is still set up.
class ValueText : public ::testing::Test {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }
};

TEST_F(ValueText, TextsAndLengths)
{
    std::string long_text(300, 'x');
    // 300 characters are cut to 255 without an error; the buffer's 256th place is for the closing
    // zero.
    ODBCWrapper::StringValue cut(long_text.c_str());
    EXPECT_EQ(cut.ToString().length(), 255u);
    EXPECT_EQ(cut.GetLength(), 255);
    EXPECT_EQ(cut.GetBufferLength(), 256);
    ODBCWrapper::StringValue empty("");
    EXPECT_STREQ(empty.ToString().c_str(), "");
    EXPECT_EQ(empty.GetLength(), 0);

    // This is 2^32 + 1: squeezed through 32 bits it would print 1.
    EXPECT_STREQ(ODBCWrapper::BigIntValue(4294967297LL).ToString().c_str(), "4294967297");
    EXPECT_STREQ(ODBCWrapper::BigIntValue(-1).ToString().c_str(), "-1");
    // Written as a subtraction because 2147483648 alone does not fit a 32-bit int.
    EXPECT_STREQ(ODBCWrapper::LongValue(-2147483647 - 1).ToString().c_str(), "-2147483648");
    EXPECT_STREQ(ODBCWrapper::ShortValue(-32768).ToString().c_str(), "-32768");
    // The fields print without leading zeros, and the fraction 123 is left out.
    TIMESTAMP_STRUCT ts = {2014, 3, 5, 7, 4, 9, 123};
    EXPECT_STREQ(ODBCWrapper::TsValue(ts).ToString().c_str(), "2014-3-5 7:4:9");
    // The four words of the record: year|month, day|hour, minute|second, fraction.
    ODBCWrapper::TsValue words(2014u | 3u << 16, 5u | 7u << 16, 4u | 9u << 16, 0);
    EXPECT_STREQ(words.ToString().c_str(), "2014-3-5 7:4:9");
}

std::string assertion_text;
int RecordAssertion(const char* text)
{
    assertion_text += text;
    return VIZ_ASSERT_IGNORE;
}

// The guard is checked when the value is destroyed, so each value gets its own block and the
// recorded text is read after that block has closed.
TEST_F(ValueText, DamagedGuardOfAStringValueIsReported)
{
    VIZ_Assert_Answer_Provider previous = VIZ_Set_Assert_Answer_Provider(RecordAssertion);
    assertion_text.clear();
    {
        ODBCWrapper::StringValue intact("abc");
    }
    EXPECT_EQ(assertion_text, "");
    {
        ODBCWrapper::StringValue damaged("abc");
        // The condition expected below wants 13 in each guard byte. Writing 0 at i = 7 breaks it
        // behind the character array and leaves the text abc alone.
        static_cast<char*>(damaged.Buffer())[ODBCWrapper::StringValue::ConstStringVectorSize + 7] = 0;
    }
    VIZ_Set_Assert_Answer_Provider(previous);
    EXPECT_NE(assertion_text.find("Condition: '*(_val+ConstStringVectorSize+i) == 13'"), std::string::npos)
        << assertion_text;
}

} // namespace
