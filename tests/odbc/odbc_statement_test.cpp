// Values and statements against the private MariaDB: each value kind bound
// as parameter and read back as column, prepared and direct execution,
// generated keys, NULL columns, the statement's own checks.
#include <climits>
#include <cstring>

#include "engine/odbc/odbc_statement.h"
#include "odbc/mariadb_fixture.h"

namespace {

using namespace ODBCWrapper;
using odbc_test::MariaDbTest;

// The fixture gives each test an empty table named after it, with one column for each value kind
// the tests bind. Tests insert through a prepared statement or plain SQL and read back through a
// second statement on the same connection, comparing texts. The base class must have connected
// before the table is made, and the table must be dropped before the base class closes the
// connection.
class OdbcStatement : public MariaDbTest {
protected:
    void SetUp() override
    {
        MariaDbTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check Sql
        // would run on a null server.
        if (IsSkipped())
            return;
        table = Name("vals");
        // Replacing a leftover table also starts its generated keys at 1 again, which the round
        // trip test counts on. Column s is wider than the 255 characters a string value carries,
        // so cutting can be seen.
        Sql("create or replace table " + table +
            " (id bigint primary key auto_increment, s varchar(300) character set utf8mb4, l integer, b bigint,"
            " sh smallint, t datetime)");
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too, and then there is no server to drop the table
        // on.
        if (server)
            Sql("drop table if exists " + table);
        MariaDbTest::TearDown();
    }

    // The row with this id, each column read through the value the
    // statement creates for it.
    std::vector<std::string> Row(int64_t id)
    {
        Statement st(*server, ("select s, l, b, sh, t from " + table + " where id = ?").c_str());
        st.AddBigIntParam(id);
        st.Execute(true);
        std::vector<Value*> values;
        // Columns count from 1, and their values are created after Execute but before the Fetch
        // that fills them.
        for (int n = 1; n <= st.GetNumColumns(); ++n)
            values.push_back(st.CreateValueForResultColumn(n));
        EXPECT_TRUE(st.Fetch());
        // The texts are taken while the row is current, since the next Fetch works on the same
        // values.
        std::vector<std::string> texts;
        for (Value* v : values)
            texts.push_back(v->ToString().c_str());
        // The id is the primary key, so a second row would mean the where clause was not applied.
        EXPECT_FALSE(st.Fetch());
        st.Reset();
        return texts;
    }

    std::string table;
};

TEST_F(OdbcStatement, EachValueKindRoundTrips)
{
    struct Case {
        std::string s;
        int32_t l;
        int64_t b;
        int16_t sh;
        TIMESTAMP_STRUCT t;
        std::vector<std::string> expected;
    };
    const std::string full(255, 'm');
    // The literal is split because a hex escape takes every hex digit that follows: joined, the
    // "e" would become part of \x9f.
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f"
                             "e \xe6\xbc\xa2\xe5\xad\x97"; // German and CJK
    // 4294967297 is 2^32 + 1 and would come back as 1 if cut to 32 bits; other rows use the limits
    // of each integer type. Timestamp texts have no leading zeros and leave out the fraction.
    const Case cases[] = {
        {"abc", 7, 4294967297LL, -3, {2014, 3, 5, 7, 4, 9, 0}, {"abc", "7", "4294967297", "-3", "2014-3-5 7:4:9"}},
        {"", -1, -1, 32767, {1999, 12, 31, 23, 59, 59, 0}, {"", "-1", "-1", "32767", "1999-12-31 23:59:59"}},
        {full, INT_MIN, INT64_MAX, -32768, {2038, 1, 19, 3, 14, 8, 0}, {full, "-2147483648", "9223372036854775807", "-32768", "2038-1-19 3:14:8"}},
        {utf8, 0, INT64_MIN, 0, {1970, 1, 1, 0, 0, 0, 0}, {utf8, "0", "-9223372036854775808", "0", "1970-1-1 0:0:0"}},
        // Longer than a string value holds: sent as its first 255 characters.
        {std::string(300, 'z'), 1, 1, 1, {2000, 2, 29, 12, 0, 0, 0}, {std::string(255, 'z'), "1", "1", "1", "2000-2-29 12:0:0"}},
    };
    // One prepared insert, executed once per case with a reset in between,
    // so its parameters are bound from number 1 every time.
    Statement insert(*server, ("insert into " + table + " (s, l, b, sh, t) values (?, ?, ?, ?, ?)").c_str());
    insert.Prepare();
    int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected[0].substr(0, 16));
        // The parameter is added by address, so ts must live until ExecuteInsert has run.
        TsValue ts(c.t);
        insert.AddStringParam(c.s.c_str());
        insert.AddLongParam(c.l);
        insert.AddBigIntParam(c.b);
        insert.AddShortParam(c.sh);
        insert.AddParam(&ts);
        // ExecuteInsert returns the generated key. In the fresh table the five cases get 1 to 5,
        // so a row inserted twice or a stale key breaks the step of one.
        int64_t next = insert.ExecuteInsert();
        EXPECT_EQ(next, id + 1);
        id = next;
        insert.Reset();
        EXPECT_EQ(Row(id), c.expected);
    }
}

TEST_F(OdbcStatement, NullAndOverlongColumns)
{
    Sql("insert into " + table + " (id, s, l, b, sh, t) values (1, NULL, NULL, NULL, NULL, NULL)");
    EXPECT_EQ(Row(1), (std::vector<std::string>{"", "0", "0", "0", "0-0-0 0:0:0"}));

    // A result longer than the buffer yields its first 255 characters.
    Sql("insert into " + table + " (id, s) values (2, concat(repeat('a', 254), 'bcdef', repeat('q', 41)))");
    // The stored text has 254 + 5 + 41 = 300 characters; the cut at 255 keeps the "b" and drops
    // everything from "c" on.
    EXPECT_EQ(Row(2)[0], std::string(254, 'a') + "b");

    // Caller-owned columns bound by every execution, zeroed by every fetch.
    Statement st(*server, ("select s, l from " + table + " order by id").c_str());
    StringValue s("");
    // Starting at 99 shows that fetching a NULL really clears the value; only the indicator tells
    // that NULL from a stored 0.
    LongValue l(99);
    st.AddColumn(&s);
    st.AddColumn(&l);
    st.ExecuteDirect();
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(*s.Indicator(), SQL_NULL_DATA);
    EXPECT_STREQ(s.ToString().c_str(), "");
    EXPECT_EQ(l.GetValue(), 0);
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(s.ToString().length(), 255u);
    EXPECT_FALSE(st.Fetch());
    st.Reset();

    // Values the statement creates: a NULL after a value reads empty, not
    // as the row before.
    Sql("update " + table + " set b = 5 where id = 2");
    // Descending order puts the filled row 2 before the NULL row 1, so anything left over from the
    // first fetch would show in the second.
    Statement created(*server, ("select s, b from " + table + " order by id desc").c_str());
    created.ExecuteDirect();
    Value* text = created.CreateValueForResultColumn(1);
    Value* number = created.CreateValueForResultColumn(2);
    ASSERT_TRUE(created.Fetch());
    EXPECT_EQ(text->ToString().length(), 255u);
    EXPECT_STREQ(number->ToString().c_str(), "5");
    ASSERT_TRUE(created.Fetch());
    EXPECT_STREQ(text->ToString().c_str(), "");
    EXPECT_STREQ(number->ToString().c_str(), "0");
    EXPECT_FALSE(created.Fetch());
}

TEST_F(OdbcStatement, OneValueQueries)
{
    BigIntValue answer(0);
    server->QueryValue("select 6 * 7", &answer);
    EXPECT_EQ(answer.GetValue(), 42);

    LongValue in(4);
    LongValue out(0);
    server->ExecuteWithParameter("select ? * 1000", &in, &out);
    EXPECT_EQ(out.GetValue(), 4000);

    // Outside text travels as a parameter and never changes the statement.
    StringValue hostile("x' or '1'='1");
    // The start value -1 proves that the 0 was read from the result. Were the text pasted into the
    // statement, its condition would be true for the row 'x' and the count would be 1.
    BigIntValue count(-1);
    Sql("insert into " + table + " (s) values ('x')");
    server->ExecuteWithParameter(("select count(*) from " + table + " where s = ?").c_str(), &hostile, &count);
    EXPECT_EQ(count.GetValue(), 0);

    StringValue zone("");
    server->QueryValue("select @@session.time_zone", &zone);
    EXPECT_STREQ(zone.ToString().c_str(), "+00:00");
}

TEST_F(OdbcStatement, ResetAfterAnInsertWithTheCursorFlag)
{
    // Execute(true) marks a cursor although an insert returns no rows, and Reset must cope with
    // that. The second pass runs without another Prepare, so the sum 1 + 2 = 3 shows the statement
    // survives the reset.
    Statement st(*server, ("insert into " + table + " (l) values (?)").c_str());
    st.Prepare();
    for (int32_t i = 1; i <= 2; ++i) {
        st.AddLongParam(i);
        st.Execute(true);
        EXPECT_TRUE(st.HasCursor());
        EXPECT_NO_THROW(st.Reset());
    }
    LongValue sum(0);
    server->QueryValue(("select sum(l) from " + table).c_str(), &sum);
    EXPECT_EQ(sum.GetValue(), 3);
}

TEST_F(OdbcStatement, ColumnChecks)
{
    Statement st(*server, "select 1 as one, 'two' as two, 1.5 as dec_col");
    // FAIL records the failure and returns from the test, so the catch below sees only what the
    // statement throws.
    try {
        st.GetNumColumns();
        FAIL();
    } catch (const ODBC_Exception& e) {
        EXPECT_STREQ(e.what(), "Statement::GetNumColumns: null statement");
        EXPECT_EQ(e.code(), 2);
    }
    EXPECT_THROW(st.CreateValueForResultColumn(1), ODBC_Exception);
    st.ExecuteDirect();
    EXPECT_EQ(st.GetNumColumns(), 3);
    EXPECT_STREQ(st.GetColumnName(2).c_str(), "two");
    struct Case {
        int n;
        const char* message;
    } cases[] = {
        {4, "Statement::GetColumnName: column index out of range"},
    };
    for (const Case& c : cases) {
        try {
            st.GetColumnName(c.n);
            FAIL();
        } catch (const ODBC_Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    try {
        // The 3 in the message is the ODBC type code SQL_DECIMAL, the type of the literal 1.5, and
        // only happens to equal the column number.
        st.CreateValueForResultColumn(3);
        FAIL();
    } catch (const ODBC_Exception& e) {
        EXPECT_STREQ(e.what(), "Statement::CreateValueForResultColumn: unsupported column type 3");
    }
    try {
        st.GetColumnValue(4);
        FAIL();
    } catch (const ODBC_Exception& e) {
        EXPECT_STREQ(e.what(), "Statement::GetColumnValue: column index out of range");
    }
    // GetColumnValue fetches a row on each call. This one gets the only row, so the refused call
    // for column 4 must have failed before fetching.
    Value* one = st.GetColumnValue(1);
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->ToString().c_str(), "1");
    EXPECT_EQ(st.GetColumnValue(2), nullptr); // no second row
}

} // namespace
