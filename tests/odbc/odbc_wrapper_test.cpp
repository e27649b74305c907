// The ODBC wrapper against the private MariaDB: connecting, the diagnostic
// texts of failures, parameter numbering, fetching past the end.
#include <cstring>

#include "odbc/mariadb_fixture.h"
#include "support/regex_match.h"
#include "support/test_paths.h"

namespace {

using odbc_test::MariaDbTest;

using OdbcWrapper = MariaDbTest;

TEST_F(OdbcWrapper, ConnectsAndDisconnects)
{
    dbc connection(GetODBCEnvironment());
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_TRUE(connection.Connect(account.dsn.c_str(), account.user.c_str(), account.password.c_str()));
    EXPECT_TRUE(connection.IsConnected());
    EXPECT_TRUE(connection.Disconnect());
    EXPECT_FALSE(connection.IsConnected());

    // The connection string form, with the password from the file.
    std::string text = "DSN=" + account.dsn + ";UID=" + account.user + ";PWD=" + account.password;
    char out[1024];
    SQLSMALLINT outLength = 0;
    EXPECT_TRUE(connection.DriverConnect(text.c_str(), SQL_DRIVER_NOPROMPT, nullptr, out, sizeof out, &outLength));
    Server over(&connection);
    ASSERT_NE(over.GetDialect(), nullptr);
    EXPECT_EQ(over.GetDialectId(), 1);
}

TEST_F(OdbcWrapper, WrongPasswordRaisesWithTheDriversText)
{
    dbc connection(GetODBCEnvironment());
    try {
        connection.Connect(account.dsn.c_str(), account.user.c_str(), "wrong");
        FAIL() << "connected with a wrong password";
    } catch (const ODBC_Exception& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_TRUE(regex_find(e.what(), R"(Access denied.*\(SQL state: 28000, Native code: 1045\)$)"))
            << e.what();
    }
    EXPECT_FALSE(connection.IsConnected());
    // A null password is passed with length 0: refused the same way.
    EXPECT_THROW(connection.Connect(account.dsn.c_str(), account.user.c_str(), nullptr), ODBC_Exception);
    EXPECT_FALSE(connection.IsConnected());
}

TEST_F(OdbcWrapper, FailedStatementsRaiseWithEveryRecord)
{
    stmt s(*server->GetDbc());
    try {
        s.ExecDirect("selec 1 -- 100% wrong");
        FAIL() << "bad SQL ran";
    } catch (const ODBC_Exception& e) {
        // The driver echoes the text; its '%' stays as it is. An ODBC 2
        // application gets the ODBC 2 state of a syntax error.
        EXPECT_TRUE(regex_find(e.what(), R"(100% wrong.*\(SQL state: 37000, Native code: 1064\)$)"))
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("SQL state"), std::string(e.what()).rfind("SQL state"));
    }
    // A call out of order is refused by the driver manager itself.
    try {
        s.Execute();
        FAIL() << "executed without a prepared statement";
    } catch (const ODBC_Exception& e) {
        EXPECT_TRUE(regex_find(e.what(), R"(\(SQL state: S1010, Native code: 0\)$)")) << e.what();
    }
}

TEST_F(OdbcWrapper, ParametersAreNumberedAgainAfterReset)
{
    stmt s(*server->GetDbc());
    int32_t a = 1, b = 2, c = 3;
    s.SetParam(SQL_C_SLONG, SQL_INTEGER, 4, 0, &a, nullptr);
    s.SetParam(SQL_C_SLONG, SQL_INTEGER, 4, 0, &b, nullptr);
    s.SetParam(SQL_C_SLONG, SQL_INTEGER, 4, 0, &c, nullptr);
    EXPECT_EQ(s.BoundParams(), 3);
    s.Free(SQL_RESET_PARAMS);
    EXPECT_EQ(s.BoundParams(), 0);
    int32_t only = 41;
    s.SetParam(SQL_C_SLONG, SQL_INTEGER, 4, 0, &only, nullptr);
    EXPECT_EQ(s.BoundParams(), 1);
    s.ExecDirect("select ? + 1");
    int32_t got = 0;
    s.BindCol(SQL_C_SLONG, &got, sizeof got, nullptr);
    EXPECT_EQ(s.BoundColumns(), 1);
    ASSERT_TRUE(s.Fetch());
    EXPECT_EQ(got, 42);
    EXPECT_FALSE(s.Fetch());
    EXPECT_TRUE(s.Free(SQL_CLOSE));

    // Row counts come back in a full SQLLEN.
    Sql("create or replace table " + Name("rc") + " (n integer)");
    s.Free(SQL_UNBIND);
    s.ExecDirect(("insert into " + Name("rc") + " values (1),(2),(3)").c_str());
    SQLLEN rows = -7;
    s.RowCount(&rows);
    EXPECT_EQ(rows, 3);
    Sql("drop table " + Name("rc"));
}

TEST_F(OdbcWrapper, FreeDropTwiceFreesOnce)
{
    stmt s(*server->GetDbc());
    EXPECT_TRUE(s.Free(SQL_DROP));
    EXPECT_EQ(s.GetHStmt(), nullptr);
    EXPECT_TRUE(s.Free(SQL_DROP));
    EXPECT_TRUE(s.Free(SQL_UNBIND));
}

TEST_F(OdbcWrapper, DataSourcesAreListed)
{
    bool found = false;
    for (bool more = GetODBCEnvironment().EnumDataSources(true); more;
         more = GetODBCEnvironment().EnumDataSources(false))
        found = found || GetODBCEnvironment().DataSourceName() == account.dsn.c_str();
    EXPECT_TRUE(found);
}

// Needs no server: the scripted driver fails every connect with three
// records.
class OdbcDiagnostics : public ::testing::Test {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }
};

TEST_F(OdbcDiagnostics, EveryRecordInTheDriversOrder)
{
    dbc connection(GetODBCEnvironment());
    std::string text = std::string("DRIVER=") + test_paths::built("qva_fake_odbc_driver") + ";UID=a;PWD=b";
    try {
        connection.DriverConnect(text.c_str(), SQL_DRIVER_NOPROMPT, nullptr, nullptr, 0, nullptr);
        FAIL() << "the scripted driver connected";
    } catch (const ODBC_Exception& e) {
        // The driver manager ranks the records (unixODBC hands them out in
        // its own order); each comes once, formatted, with no separator.
        const char* records[] = {"[fake]first: server unreachable (SQL state: 08001, Native code: 1)",
                                 "[fake]second: 100% refused (SQL state: 28000, Native code: 2)",
                                 "[fake]third: rejected (SQL state: 08004, Native code: 3)"};
        std::string rest = e.what();
        while (!rest.empty()) {
            const char* head = nullptr;
            for (const char* r : records)
                if (rest.rfind(r, 0) == 0)
                    head = r;
            ASSERT_NE(head, nullptr) << rest;
            rest.erase(0, strlen(head));
        }
        EXPECT_EQ(strlen(e.what()), strlen(records[0]) + strlen(records[1]) + strlen(records[2]));
        EXPECT_EQ(e.code(), 2);
    }
    EXPECT_FALSE(connection.IsConnected());
}

TEST(OdbcTimestamp, EqualWhenEveryFieldIs)
{
    TIMESTAMP_STRUCT a = {2014, 3, 5, 7, 4, 9, 0};
    TIMESTAMP_STRUCT b = a;
    EXPECT_TRUE(a == b);
    b.fraction = 1;
    EXPECT_FALSE(a == b);
}

} // namespace
