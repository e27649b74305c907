// The schema model against the private MariaDB: which tables, columns and
// indexes it reads, the DDL it writes for each form, a table of odd names
// and types copied through it, and the row buffer.
#include <cstring>
#include <string>
#include <vector>

#include "engine/odbc/odbc_statement.h"
#include "odbc/mariadb_fixture.h"

namespace {

using odbc_test::MariaDbTest;

class SchemaModel : public MariaDbTest {
protected:
    void TearDown() override
    {
        if (server)
            for (const std::string& t : dropped)
                Sql("drop table if exists " + t);
        MariaDbTest::TearDown();
    }
    // A table (quoted name) that this test drops at its end.
    void Create(const std::string& quoted, const std::string& body)
    {
        dropped.push_back(quoted);
        Sql("create or replace table " + quoted + " " + body);
    }
    // A fresh model of the data source.
    std::unique_ptr<Server> Reload()
    {
        return std::make_unique<Server>(account.dsn.c_str(), account.user.c_str(), account.password.c_str());
    }
    static std::vector<std::string> Names(const Table& t)
    {
        std::vector<std::string> names;
        for (uint32_t i = 0; i < t.Columns().size(); ++i)
            names.push_back(t.Columns()[i].name.c_str());
        return names;
    }
    static const Table_Index* Index(const Table& t, const char* name)
    {
        for (uint32_t i = 0; i < t.Indexes().size(); ++i)
            if (t.Indexes()[i].name == name)
                return &t.Indexes()[i];
        return nullptr;
    }
    static std::vector<int> Positions(const Table_Index& index)
    {
        std::vector<int> p;
        for (uint32_t i = 0; i < index.columns.size(); ++i)
            p.push_back(index.columns[i]);
        return p;
    }

    std::vector<std::string> dropped;
};

TEST_F(SchemaModel, DetectsMariaDbAsMySql)
{
    ASSERT_NE(server->GetDialect(), nullptr);
    EXPECT_EQ(server->GetDialect(), &SQLDialect::Row(1));
    EXPECT_EQ(server->GetDialectId(), 1);
}

TEST_F(SchemaModel, WhichTablesEnterTheModel)
{
    Create("upgrade", "(a integer)");
    Create("Upgrade", "(a integer)");
    Create(Name("plain"), "(a integer)");
    dropped.push_back("qvarchive_other." + Name("elsewhere"));
    Sql("create or replace table qvarchive_other." + Name("elsewhere") + " (a integer)");
    Sql("create or replace view " + Name("view") + " as select 1 as a");
    auto model = Reload();
    Sql("drop view " + Name("view"));
    bool upgrade = false, Upgrade = false;
    for (Table* t : model->Tables()) {
        upgrade = upgrade || t->Name() == "upgrade";
        Upgrade = Upgrade || t->Name() == "Upgrade";
    }
    EXPECT_FALSE(upgrade);
    EXPECT_TRUE(Upgrade);
    // The server keeps table names as written (lower_case_table_names 0).
    EXPECT_NE(model->FindTable(Name("plain").c_str()), nullptr);
    EXPECT_EQ(model->FindTable(Name("PLAIN").c_str()), nullptr);
    EXPECT_EQ(model->FindTable(Name("view").c_str()), nullptr);
    EXPECT_EQ(model->FindTable(Name("elsewhere").c_str()), nullptr);
}

TEST_F(SchemaModel, ColumnsAndIndexesAsTheCatalogReportsThem)
{
    Create(Name("cols"), "(id integer primary key, name varchar(40), body text, amount decimal(10,2), ratio float,"
                         " raw blob, ts datetime, code char(3), big bigint, small smallint, tiny tinyint,"
                         " unique index ux (code), index ix2 (big, name))");
    Create(Name("upper"), "(TS datetime, a integer)");
    auto model = Reload();
    Table* t = model->FindTable(Name("cols").c_str());
    ASSERT_NE(t, nullptr);
    // Every column, with the type map's type that holds its values (or
    // not: portable false) and the server's exact type.
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"id", "name", "body", "amount", "ratio", "raw", "ts", "code", "big", "small", "tiny"}));
    struct Expect {
        SQLSMALLINT type;
        int size;
        bool portable;
        const char* native;
    } expected[] = {{SQL_INTEGER, 1, true, "int(11)"},
                    {SQL_VARCHAR, 40, true, "varchar(40) character set utf8mb4 collate utf8mb4_general_ci"},
                    {SQL_LONGVARCHAR, 8200, true, "text character set utf8mb4 collate utf8mb4_general_ci"},
                    {SQL_VARCHAR, 0, false, "decimal(10,2)"},
                    {SQL_VARCHAR, 0, false, "float"},
                    {SQL_VARCHAR, 65535, false, "blob"},
                    {SQL_TIMESTAMP, 1, true, "datetime"},
                    {SQL_CHAR, 3, true, "char(3) character set utf8mb4 collate utf8mb4_general_ci"},
                    {SQL_BIGINT, 1, true, "bigint(20)"},
                    {SQL_SMALLINT, 1, true, "smallint(6)"},
                    {SQL_SMALLINT, 1, true, "tinyint(4)"}};
    for (uint32_t i = 0; i < t->Columns().size(); ++i) {
        SCOPED_TRACE(t->Columns()[i].name.c_str());
        EXPECT_EQ(t->Columns()[i].sqlType, expected[i].type);
        EXPECT_EQ(t->Columns()[i].size, expected[i].size);
        EXPECT_EQ(t->Columns()[i].portable, expected[i].portable);
        EXPECT_EQ(t->Columns()[i].native, expected[i].native);
        EXPECT_TRUE(t->Columns()[i].caseInsensitive);
    }
    EXPECT_EQ(t->TimestampColumn(), 6);
    EXPECT_EQ(model->FindTable(Name("upper").c_str())->TimestampColumn(), -1);

    const Table_Index* pk = Index(*t, "primary_key");
    ASSERT_NE(pk, nullptr);
    EXPECT_TRUE(pk->unique);
    EXPECT_EQ(Positions(*pk), std::vector<int>{0});
    const Table_Index* ux = Index(*t, "ux");
    ASSERT_NE(ux, nullptr);
    EXPECT_TRUE(ux->unique);
    const Table_Index* ix2 = Index(*t, "ix2");
    ASSERT_NE(ix2, nullptr);
    EXPECT_FALSE(ix2->unique);
    EXPECT_EQ(Positions(*ix2), (std::vector<int>{8, 1})); // key order, not table order

    // Removing columns keeps the timestamp position and the index lists valid.
    // An index that lost a column names less than it did.
    t->RemoveColumn("NAME");
    EXPECT_EQ(t->TimestampColumn(), 5);
    EXPECT_EQ(Positions(*Index(*t, "ix2")), std::vector<int>{7});
    EXPECT_TRUE(Index(*t, "ix2")->partial);
    EXPECT_FALSE(Index(*t, "ux")->partial);
    t->RemoveColumn("ts");
    EXPECT_EQ(t->TimestampColumn(), -1);
    EXPECT_EQ(Positions(*Index(*t, "ux")), std::vector<int>{5});
    EXPECT_EQ(t->FindColumn("ts"), nullptr);
    EXPECT_NE(t->FindColumn("CODE"), nullptr);
}

// The primary key is the one the server flags, whatever a user named an
// index; a user's index named "primary_key" stays an index of its own, and
// an index on a prefix of a column (or on a column the model lost) is
// partial.
struct IndexCase {
    const char* table;
    const char* body;
    const char* index;
    bool primary;
    bool partial;
    std::vector<int> columns;
};
const IndexCase indexCases[] = {
    {"pk", "(id int primary key, k int, unique key primary_key (k))", "primary_key", true, false, {0}},
    {"pk", "(id int primary key, k int, unique key primary_key (k))", "primary_key", false, false, {1}},
    {"named", "(id int, k int, unique key primary_key (k))", "primary_key", false, false, {1}},
    {"named_upper", "(id int, k int, unique key PRIMARY_KEY (k))", "PRIMARY_KEY", false, false, {1}},
    {"prefix", "(id int, k varchar(40) not null, unique key pk3 (id, k(6)))", "pk3", false, true, {0, 1}},
    {"prefix_pk", "(k varchar(40) not null, primary key (k(6)))", "primary_key", true, true, {0}},
};

TEST_F(SchemaModel, ThePrimaryKeyIsTheServersAndAPrefixIsNoWholeColumn)
{
    for (const IndexCase& c : indexCases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.index + (c.primary ? " primary" : ""));
        Create(Name(c.table), c.body);
        auto model = Reload();
        const Table* t = model->FindTable(Name(c.table).c_str());
        ASSERT_NE(t, nullptr);
        const Table_Index* found = nullptr;
        const Table_Index* first = nullptr;
        int named = 0;
        for (uint32_t i = 0; i < t->Indexes().size(); ++i) {
            const Table_Index& index = t->Indexes()[i];
            named += index.name == c.index;
            if (index.name == c.index && !first)
                first = &index;
            if (index.name == c.index && index.primary == c.primary)
                found = &index;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->unique);
        EXPECT_EQ(found->partial, c.partial);
        EXPECT_EQ(Positions(*found), c.columns);
        EXPECT_EQ(named, std::string(c.table) == "pk" ? 2 : 1);
        // The primary key first: a target holds one index of a name.
        EXPECT_EQ(first->primary, c.primary || std::string(c.table) == "pk");
    }
}

// A source of odd names and types, copied into a second table through the
// model's DDL, then changed column by column.
TEST_F(SchemaModel, OddIdentifiersRoundTripThroughTheDdl)
{
    const std::string source = "odd`src; drop table x " + Name("");
    const std::string copy = "copy of {fn odd} " + Name("");
    auto quote = [](const std::string& s) { return std::string(SQLDialect::Row(1).Quote(s.c_str()).c_str()); };
    Create(quote(source), "(`order` integer, `select` varchar(20), `a``b` bigint, `with space` char(2),"
                          " `\xc3\xbcml` varchar(2000), `group` text, `{fn now()}` datetime,"
                          " `raw` blob, `money` decimal(8,2),"
                          " unique index `index` (`order`, `a``b`))");
    dropped.push_back(quote(copy));
    auto before = Reload();
    Table* src = before->FindTable(source.c_str());
    ASSERT_NE(src, nullptr);
    Table* made = before->CreateTable(copy.c_str(), src->Columns());
    ASSERT_NE(made, nullptr);
    made->CreateIndex(*src, *Index(*src, "index"));

    auto model = Reload();
    Table* t = model->FindTable(copy.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Names(*t),
              (std::vector<std::string>{"order", "select", "a`b", "with space", "\xc3\xbcml", "group", "{fn now()}",
                                        "raw", "money"}));
    for (uint32_t i = 0; i < t->Columns().size(); ++i) {
        EXPECT_EQ(t->Columns()[i].sqlType, src->Columns()[i].sqlType) << i;
        EXPECT_EQ(t->Columns()[i].size, src->Columns()[i].size) << i;
        EXPECT_EQ(t->Columns()[i].native, src->Columns()[i].native) << i;
    }
    const Table_Index* index = Index(*t, "index");
    ASSERT_NE(index, nullptr);
    EXPECT_FALSE(index->unique); // the word UNIQUE is never written
    EXPECT_EQ(Positions(*index), (std::vector<int>{0, 2}));

    // A row through the quoted names.
    Sql("insert into " + quote(copy) + " (`order`, `select`, `a``b`, `\xc3\xbcml`) values (1, 'x', 5, repeat('w', 2000))");
    ODBCWrapper::LongValue n(0);
    model->QueryValue(("select char_length(`\xc3\xbcml`) from " + quote(copy)).c_str(), &n);
    EXPECT_EQ(n.GetValue(), 2000);

    // Add, alter and drop, each with an odd name.
    ColumnDeclaration added("new`col", SQL_VARCHAR, 10);
    t->AddColumn(added);
    added.size = 50;
    t->AlterColumn(added);
    t->DropColumn("select");
    EXPECT_EQ(t->FindColumn("select"), nullptr);
    auto after = Reload();
    Table* changed = after->FindTable(copy.c_str());
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->FindColumn("select"), nullptr);
    ASSERT_NE(changed->FindColumn("new`col"), nullptr);
    EXPECT_EQ(changed->FindColumn("new`col")->size, 50);
    EXPECT_EQ(Names(*changed).size(), Names(*t).size());

    // FindOrCreateTable finds what is there.
    EXPECT_EQ(model->FindOrCreateTable(*src, *after), after->FindTable(source.c_str()));
}

TEST_F(SchemaModel, CreateTableReportsWhatTheDatabaseHolds)
{
    VIZ_Value_Vector<Table_Column> columns;
    Table scratch("scratch", *server);
    scratch.AppendColumn("id", SQL_BIGINT, true, true, false, false);
    scratch.AppendColumn(ColumnDeclaration("name", SQL_VARCHAR, 64, false, false, false, true));
    scratch.AppendColumn("at", SQL_TYPE_TIMESTAMP, false, false, false, false); // 93 becomes 11
    EXPECT_EQ(scratch.Columns()[2].sqlType, SQL_TIMESTAMP);
    dropped.push_back(Name("made"));
    Table* t = server->CreateTable(Name("made").c_str(), scratch.Columns());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(server->FindTable(Name("made").c_str()), t);
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"id", "name", "at"}));
    EXPECT_EQ(t->Columns()[2].sqlType, SQL_TIMESTAMP);
    EXPECT_EQ(t->Columns()[2].native, "datetime");
    ASSERT_NE(Index(*t, "primary_key"), nullptr);

    ODBCWrapper::Statement insert(*server, ("insert into " + Name("made") + " (name) values (?)").c_str());
    insert.AddStringParam("first");
    EXPECT_EQ(insert.ExecuteInsert(), 1);
    insert.Reset();
    insert.AddStringParam("second");
    EXPECT_EQ(insert.ExecuteInsert(), 2);
    insert.Reset();
    EXPECT_EQ(server->LastInsertId(), 2);

    // Nothing the map knows: an empty column list, refused by the database.
    Table empty("empty", *server);
    dropped.push_back(Name("empty"));
    EXPECT_THROW(server->CreateTable(Name("empty").c_str(), empty.Columns()), ODBC_Exception);
    EXPECT_EQ(server->FindTable(Name("empty").c_str()), nullptr);
}

TEST_F(SchemaModel, RowBufferHoldsFullValues)
{
    Create(Name("rows"), "(a varchar(5) character set utf8mb4, n integer, t datetime(3), body text, c char(4))");
    Sql("insert into " + Name("rows") +
        " values ('\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2', NULL, '2014-03-05 07:04:09.250',"
        " repeat('b', 3000), 'full')");
    auto model = Reload();
    Table* t = model->FindTable(Name("rows").c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Columns().size(), 5u);
    RowBuffer row;
    row.Allocate(*t);
    stmt s(*model->GetDbc());
    s.ExecDirect(("select a, n, t, body, c from " + Name("rows")).c_str());
    for (uint32_t i = 0; i < t->Columns().size(); ++i) {
        const Table_Column& c = t->Columns()[i];
        EXPECT_EQ(c.indicatorOffset % 8, 0) << i;
        if (!c.chunked)
            s.BindCol(c.cType, (SQLUSMALLINT)(i + 1), row.Data(c), c.dataLength, row.Indicator(c));
    }
    ASSERT_TRUE(s.Fetch());
    row.ReadPieces(s, *t);
    const VIZ_Value_Vector<Table_Column>& c = t->Columns();
    EXPECT_STREQ(reinterpret_cast<char*>(row.Data(c[0])), "\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2");
    EXPECT_TRUE(row.IsNull(*t, 1));
    EXPECT_FALSE(row.IsNull(*t, 0));
    // The text column is read in pieces, its length in its indicator.
    EXPECT_TRUE(c[3].chunked);
    EXPECT_EQ(row.Long(3), std::string(3000, 'b'));
    EXPECT_EQ(*row.Indicator(c[3]), 3000);
    EXPECT_STREQ(reinterpret_cast<char*>(row.Data(c[4])), "full");
    // Times travel as the server's text, fractions included.
    EXPECT_STREQ(reinterpret_cast<char*>(row.Data(c[2])), "2014-03-05 07:04:09.250");
    EXPECT_EQ(row.ClearTimestampFractions(*t), 5);
    // Laid out again; the old guard is checked on the way.
    row.Allocate(*t);

    // A write past the last slot stops the process at the next layout.
    EXPECT_DEATH(
        {
            uint8_t* block = row.Data(c[0]) - c[0].dataOffset;
            block[row.Length() - 1] = 0;
            row.Allocate(*t);
        },
        "");
}

} // namespace
