// The archive index in a SQLite file: the binding (also over a library that
// is missing), the schema check (fresh, kept, other versions, damaged,
// marker table, force), the adapter's statements and rules, hostile texts,
// a storage tree indexed through the database manager, and records
// handed over together (one transaction). Everything the
// engine writes is read back with the independent sqlite3 command.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/sqlite_cli.h"
#include "database/storage_tree.h"
#include "support/piped_process.h"
#include "support/proc_counts.h"
#include "support/wal_frames.h"
#include "engine/context/engine_context.h"
#include "engine/database/database_manager.h"
#include "engine/database/database_adapters.h"
#include "engine/database/sqlite_adapter.h"
#include "engine/database/sqlite_exception.h"
#include "engine/engine_test_util.h"
#include "support/test_paths.h"
#include "support/thrown_text.h"

namespace {

using db_test::kTime;
using db_test::Sqlite3;

// Two tests load this name, and their expected error texts repeat it literally, so a change here
// must be made in those texts as well.
const char kMissingLibrary[] = "libsqlite3-missing.so.0";

// Every table and index of the SQLite form, sorted as the command sorts them.
const char kSqliteNames[] = "cad\ncad_call_id_index\ncad_name_index\ncad_value_index\ncad_values_unique_index\n"
                            "group_db_id_index\ngroups\nmedia\nmedia_call_id_index\nmedia_filename_index\n"
                            "media_timestamp_index\nmedia_type_index\nparticipants\nparticipants_address_index\n"
                            "participants_media_index\nparticipants_role_index\nparticipants_user_id_index\n"
                            "rebuild\nusers\nusers_db_id_index\nversion\n";
// The filter drops SQLite's own objects, such as the sqlite_sequence table that an AUTOINCREMENT
// column brings with it. Names are lowered before they are compared and sorted, so a table renamed
// to USERS still matches kSqliteNames. The closing semicolon lets a test append further
// statements.
const char kNamesQuery[] =
    "select lower(name) from sqlite_master where name not like 'sqlite_%' order by lower(name);";

// Renders bytes the way SQLite's hex() function prints them, so a stored text can be compared byte
// for byte even when it holds newlines, quotes or the command's "|" separator. The two bytes C3 9C
// of "Ü" become "C39C".
std::string Hex(const std::string& text)
{
    // Upper case, because hex() prints upper-case digits and the results are compared as plain
    // strings.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned: a UTF-8 byte above 7F could be negative as a plain char,
    // and the shift would then index before the start of the table.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Base of the tests here: db is the path of the index under test, Open and Created build adapters
// on it, and Cli looks at the same file from a separate process. Nothing creates the file in
// SetUp, so a test can begin with no file, with a foreign one or with a finished schema.
class Sqlite_Index : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        // GTEST_SKIP returns from this function only. The test body is then not run, but a derived
        // SetUp continues after its call to this one and has to check IsSkipped itself.
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        db = folder / "archive.db";
    }

    // Builds an adapter on db without creating the schema; a test calls Create itself when its
    // result or its error matters. The archive root is the folder "storage", and the delete and
    // repair tests rely on files beside that folder counting as outside the archive.
    std::unique_ptr<SqliteDataBaseInterfaceAdapter>
    Open(std::shared_ptr<SQLiteBinding> binding = SQLiteBinding::instance())
    {
        auto a = std::make_unique<SqliteDataBaseInterfaceAdapter>((folder.path() + "/").c_str(), db.c_str(), binding);
        a->SetArchiveRoots({(folder / "storage").c_str()});
        return a;
    }
    // Expects Create(false) to report a newly made schema, so it suits a missing file or one whose
    // schema does not fit; on an index that is already current the expectation fails.
    std::unique_ptr<SqliteDataBaseInterfaceAdapter> Created()
    {
        auto a = Open();
        EXPECT_TRUE(a->Create(false));
        return a;
    }
    // Errors come back in the same string as results, so a setup script that should print nothing
    // is checked against "". Being another process, the command sees only what the adapter has
    // committed.
    std::string Cli(const std::string& sql) { return Sqlite3(db, sql); }

    // A parsed description written into the test's folder.
    std::unique_ptr<DescriptionParser> Description(const std::string& type, const std::string& parties,
                                                   const std::string& extra = kTime)
    {
        // The counter gives each description a file of its own, so one test can hold several. The
        // type, extra and parties go into the XML unescaped: a caller that wants a double quote
        // inside a double-quoted attribute has to write &quot;.
        auto d = std::make_unique<DescriptionParser>(
            Write("d" + std::to_string(++descriptions) + ".descr",
                  "<description><data type=\"" + type + "\">" + extra + parties + "</data></description>")
                .c_str());
        EXPECT_TRUE(d->Parse()) << parties;
        return d;
    }

    // Sqlite_Manager points this at the manager's own file in its SetUp, which makes Cli follow
    // along.
    std::string db;
    int descriptions = 0;
};

TEST_F(Sqlite_Index, BindingOverAMissingLibraryOpensNothing)
{
    // Constructing the binding does not throw when the library cannot be loaded. The failure shows
    // first in ready(), and its text is raised when an adapter built on the binding is asked to do
    // something.
    auto missing = std::make_shared<SQLiteBinding>(kMissingLibrary);
    EXPECT_FALSE(missing->ready());
    auto a = Open(missing);
    EXPECT_FALSE(a->IsOpen());
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { a->Create(false); }),
              "Cannot open db: the SQLite library libsqlite3-missing.so.0 could not be loaded");
    // Every other operation fails the same way instead of reaching SQLite.
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { a->GetFileName(1); }),
              "Cannot open db: the SQLite library libsqlite3-missing.so.0 could not be loaded");
    // The failure comes before anything touches the disk, so no empty index is left that a later
    // start could take for a real one.
    EXPECT_FALSE(std::filesystem::exists(db));

    // A library that loads but is not SQLite (the test links Expat).
    auto other = std::make_shared<SQLiteBinding>("libexpat.so.1");
    // A library that loads but lacks the needed functions counts as not ready too, with an error
    // text that tells the two causes apart.
    EXPECT_FALSE(other->ready());
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { Open(other)->Create(false); }),
              "Cannot open db: the SQLite library libexpat.so.1 lacks an entry point");
    EXPECT_FALSE(std::filesystem::exists(db));
}

// Works on the connection and statement classes directly, without the adapter: formatted
// statements, NULL and 64-bit columns, the checked column range, error texts and Drop.
TEST_F(Sqlite_Index, BindingStatementsAndResults)
{
    SQLiteDB con(db.c_str());
    ASSERT_TRUE(con.IsOpen());
    con.Execute("create table t (a TEXT, b INTEGER);");
    EXPECT_EQ(con.QueryValue("select count(*) from t;"), "0");
    // A query for a single value needs a row; an empty result is an error and not an empty string.
    // The exception is caught by hand because its code is checked along with its text.
    try {
        con.QueryValue("select a from t;");
        ADD_FAILURE() << "no exception";
    } catch (const SQLiteException& e) {
        // 101 is SQLITE_DONE, the result of a step that finds no further row.
        EXPECT_EQ(e.code(), 101);
        EXPECT_STREQ(e.message().c_str(), "No lines in output");
    }
    // %q doubles single quotes, so it's is written as it''s inside the literal and stored with one
    // quote. 1LL << 40 is 1099511627776, which a path that cut values to 32 bits would turn into
    // 0.
    con.Execute("insert into t values('%q', %lld);", "it's", 1LL << 40);
    con.Execute("insert into t values(NULL, %ld);", long(-5));
    std::unique_ptr<SQLiteStatement> s(con.CreateStatement("select a, b from t order by b;"));
    EXPECT_EQ(s->GetColumnCount(), 2);
    EXPECT_EQ(s->GetColumnName(1), "b");
    ASSERT_TRUE(s->Step());
    // An SQL NULL is read as a null pointer, distinct from an empty text. This row comes first
    // because the query sorts by b and -5 is below 1LL << 40.
    EXPECT_EQ(s->GetColumnText(0), nullptr);
    EXPECT_EQ(s->GetColumnInt64(1), -5);
    ASSERT_TRUE(s->Step());
    EXPECT_STREQ(s->GetColumnText(0), "it's");
    EXPECT_EQ(s->GetColumnInt64(1), 1LL << 40);
    // Two columns allow the indexes 0 and 1; the error text carries that range. 25 is
    // SQLITE_RANGE.
    try {
        s->GetColumnText(2);
        ADD_FAILURE() << "no exception";
    } catch (const SQLiteOutOfRangeException& e) {
        EXPECT_EQ(e.code(), 25);
        EXPECT_STREQ(e.message().c_str(), "Out of range: 2 [0, 1]");
    }
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { s->GetColumnName(-1); }), "Out of range: -1 [0, 1]");
    EXPECT_FALSE(s->Step());
    // The statement belongs to con, so it is released before Drop replaces the file underneath the
    // connection further down.
    s.reset();
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { con.Execute("insert into nowhere values(1);"); }), "no such table: nowhere");
    // Bad syntax is reported while the statement is prepared, before any step, and the text says
    // so with its prefix. The error from Execute above has no such prefix.
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { con.CreateStatement("selec 1;"); }),
              "Error during prepare: near \"selec\": syntax error");

    // Drop leaves an empty database of the same name, and no stale journal.
    std::ofstream(db + "-journal") << "stale";
    con.Drop();
    EXPECT_TRUE(con.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
    EXPECT_EQ(con.QueryValue("select count(*) from sqlite_master;"), "0");
}

// Descriptors of this process open on the index file or its WAL beside it
// (also on one that was deleted meanwhile).
int IndexDescriptors(const std::string& db)
{
    int n = 0;
    // The match has no end anchor, so for a db of archive.db it also counts archive.db-wal,
    // archive.db-shm and targets that carry the " (deleted)" mark. The bool adds 0 or 1.
    for (const std::string& target : proc_fd_targets())
        n += target.find(" -> " + db) != std::string::npos;
    return n;
}

// A kept statement: its values are bound (quotes and all), a value not bound
// again in a later use is NULL, and it goes with its connection: a new file
// made by Drop gets statements of its own, and closing leaves nothing open.
TEST_F(Sqlite_Index, KeptStatementsBindTheirValuesAndGoWithTheirConnection)
{
    {
        // The inner block ends the connection's life before the descriptors are counted after it.
        SQLiteDB con(db.c_str());
        ASSERT_TRUE(con.IsOpen());
        con.Execute("create table t (a TEXT, b INTEGER);");
        const char insert[] = "insert into t values(?1, ?2);";
        // The first text would close the literal and drop the table if it were pasted into the
        // SQL. As a bound value it is only data, and the select below reads it back unchanged.
        con.Reuse(0, insert).Text(1, "it's'); drop table t; --").Int(2, 1LL << 40).Step();
        // Only ?2 is bound this time. SQLite keeps earlier bindings when a statement is reset, so
        // without clearing them this row would take over the first row's text; the count of NULL
        // texts below expects exactly this one row.
        con.Reuse(0, insert).Int(2, -5).Step();
        {
            // The Use object marks how long the kept statement is in use. It sits in a block of
            // its own so that the read ends at the brace; a statement left in the middle of a read
            // would keep its read transaction open.
            SQLiteDB::Use row = con.Reuse(1, "select a, b from t where b = ?1;");
            ASSERT_TRUE(row.Int(1, 1LL << 40).Step());
            EXPECT_STREQ(row.ColumnText(0), "it's'); drop table t; --");
            EXPECT_FALSE(row.Step());
        }
        // The use ended: the read is over and another program may write.
        EXPECT_EQ(Cli("insert into t values('cli', 7); select count(*) from t where a is null;"), "1\n");
        EXPECT_EQ(thrown_text<VIZ_Exception>([&] { con.Reuse(2, "select missing from t;"); }),
                  "Error during prepare: no such column: missing");
        // Slots run from 0 to kMaxKept - 1, so kMaxKept itself is the first number refused.
        EXPECT_EQ(thrown_text<VIZ_Exception>([&] { con.Reuse(SQLiteDB::kMaxKept, "select 1;"); }),
                  "No statement slot " + std::to_string(SQLiteDB::kMaxKept));
        con.Drop();
        con.Execute("create table t (a TEXT, b INTEGER);");
        // The same slot and the same SQL text as before Drop. A statement kept from the old
        // connection must not be found here, because it would belong to the file that is gone.
        con.Reuse(0, insert).Text(1, "new").Int(2, 1).Step();
        EXPECT_EQ(con.QueryValue("select a from t;"), "new");
        // Shows that the count does notice an open index, which gives the expected 0 after the
        // block its meaning.
        EXPECT_GT(IndexDescriptors(db), 0);
    }
    EXPECT_EQ(IndexDescriptors(db), 0);

    // The adapter's record statements, across a schema made anew.
    auto a = Created();
    const std::string path = folder / "storage/qv1/callrec/2010/05/06/";
    const char parties[] = "<from><user boxId=\"1\" dbId=\"2\" name=\"Anna\"/></from><to><external address=\"x\"/></to>";
    a->AddRecord("qv1", (path + "1.wav").c_str(), *Description("callrec", parties));
    // Forcing the schema anew after AddRecord has run once checks that the record statements kept
    // from that first call do not outlive the old tables.
    EXPECT_TRUE(a->Create(true));
    a->AddRecord("qv1", (path + "2.wav").c_str(), *Description("callrec", parties));
    // Numbering starts again with the new schema: 2.wav is media 1, and the user Anna is user 1.
    // The two participants are the caller, with a user and no address, and the external party,
    // with an address and no user.
    EXPECT_EQ(Cli("select MEDIA_ID, FILENAME from media; select MEDIA_ID, USER_ID, EXTERNAL_ADDRESS from participants;"),
              "1|" + path + "2.wav\n1|1|\n1||x\n");
    a.reset();
    EXPECT_EQ(IndexDescriptors(db), 0);
}

// The schema check on an existing file: what the file held, whether the
// schema is created anew, and what the check raises.
TEST_F(Sqlite_Index, SchemaCheckKeepsUpgradesOrRecreates)
{
    // Each row is one state of the file and what Create makes of it. An old, newer or empty
    // version text and a missing index or table lead to a new schema, while a missing rebuild
    // table is merely added and the rows stay. The rename to USERS goes through u because SQLite
    // compares table names without regard to case and would refuse the direct rename.
    const struct {
        const char* name;
        bool ours;         // start from a schema this adapter created
        const char* setup; // then run this with the sqlite3 command
        bool force;
        // The value Create returns. Together with ours it also decides whether the row 'old'
        // should still be there afterwards.
        bool created;
        // When not empty, Create has to throw this text and created is not looked at.
        const char* error;
    } cases[] = {
        {"fresh_file", false, "", false, true, ""},
        {"current_version_kept", true, "", false, false, ""},
        {"version_2_7_0", true, "update version set VERSION='2.7.0';", false, true, ""},
        {"version_2_5_0", true, "update version set VERSION='2.5.0';", false, true, ""},
        {"version_1_0", true, "update version set VERSION='1.0';", false, true, ""},
        {"version_empty_text", true, "update version set VERSION='';", false, true, ""},
        {"no_version_row", true, "delete from version;", false, false, "No lines in output"},
        {"index_missing", true, "drop index cad_value_index;", false, true, ""},
        {"table_missing", true, "drop table groups;", false, true, ""},
        {"only_rebuild_missing", true, "drop table rebuild;", false, false, ""},
        {"names_in_capitals", true, "alter table users rename to u; alter table u rename to USERS;", false, false, ""},
        {"force", true, "", true, true, ""},
        {"someone_elses_database", false, "create table users (x); insert into users values(1);", false, true, ""},
    };
    // One start of the sqlite3 command before the check and one after it:
    // on a loaded machine each start costs far more than its statements.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(db);
        std::string setup = c.setup;
        if (c.ours) {
            // The adapter is a temporary that is destroyed at the end of this statement, so its
            // connection is closed before the command changes the file.
            Created();
            // One row as a witness: it survives when the schema is kept and is gone when the
            // schema is made anew, which the return value alone would not prove.
            setup = "insert into media (FILENAME) values('old'); " + setup;
        }
        // With an empty script the command is not started, so the case fresh_file really begins
        // without a file. For the others, output of any kind would be an error message.
        if (!setup.empty()) {
            ASSERT_EQ(Cli(setup), "");
        }
        auto a = Open();
        if (*c.error) {
            EXPECT_EQ(thrown_text<VIZ_Exception>([&] { a->Create(c.force); }), c.error);
            // A check that fails must not have thrown the data away: the witness row is still
            // there. The comparison after this branch does not fit the case, since it expects a
            // version row.
            EXPECT_EQ(Cli("select count(*) from media;"), "1\n");
            continue;
        }
        EXPECT_EQ(a->Create(c.force), c.created);
        a.reset();
        // The names, the version, the page size and the rows kept.
        EXPECT_EQ(Cli(std::string(kNamesQuery) + " select VERSION from version; pragma page_size; "
                                                 "select count(*) from media;"),
                  std::string(kSqliteNames) + "2.6.0\n4096\n" + (c.ours && !c.created ? "1\n" : "0\n"));
    }
}

TEST_F(Sqlite_Index, CreationScriptAsTheCommandSeesIt)
{
    Created();
    // SQLite keeps the text of a CREATE statement with its spacing, so this comparison also fails
    // on a changed blank or comma in the creation script, not just on a changed column.
    EXPECT_EQ(Cli("select sql from sqlite_master where name = 'media';"),
              "CREATE TABLE media (MEDIA_ID INTEGER PRIMARY KEY AUTOINCREMENT,MEDIA_TYPE TEXT, CALL_ID VARCHAR(18), "
              "TIMESTAMP INTEGER, DURATION INTEGER, FILENAME TEXT COLLATE NOCASE, QV_ID TEXT COLLATE NOCASE)\n");
    // FILENAME compares without regard to case; cad allows one value per name.
    EXPECT_EQ(Cli("insert into media (FILENAME) values('/A/b.wav'); select count(*) from media where FILENAME = "
                  "'/a/B.WAV';"),
              "1\n");
    // The two rows agree only in their second and third values, so the uniqueness rests on those
    // and neither the media number nor the value can get around it. Only part of the message is
    // searched for, since the command adds its own wording around it.
    EXPECT_NE(Cli("insert into cad values(1, 'c', 'n', 'v', 'd'); insert into cad values(2, 'c', 'n', 'w', 'e');")
                  .find("UNIQUE constraint failed"),
              std::string::npos);
}

// Seconds since 1970 without any time zone. For 2010-05-06 07:08:09 there are 14735 whole days,
// 14735 * 86400 = 1273104000, plus 25689 seconds of that day, which gives 1273129689.
TEST_F(Sqlite_Index, TimestampSeconds)
{
    // The years 1601 to 30827 are accepted and their neighbours give -1, as do impossible dates
    // and times. February 29 exists in 2012 and 2000 but not in 2011 or 1900. One second before
    // 1970 is a valid time whose result is also -1, so that result alone does not tell an error.
    // The last row sets each assigned field of the structure to -1.
    const struct {
        int year, month, day, hour, min, sec;
        long long seconds;
    } cases[] = {
        {2010, 5, 6, 7, 8, 9, 1273129689},
        {1970, 1, 1, 0, 0, 0, 0},
        {1969, 12, 31, 23, 59, 59, -1},
        {2012, 2, 29, 0, 0, 0, 1330473600},
        {2011, 2, 29, 0, 0, 0, -1},
        {2000, 2, 29, 12, 0, 0, 951825600},
        {1900, 2, 29, 0, 0, 0, -1},
        {1601, 1, 1, 0, 0, 0, -11644473600},
        {1600, 12, 31, 0, 0, 0, -1},
        {30827, 12, 31, 23, 59, 59, 910670515199},
        {9999, 12, 31, 23, 59, 59, 253402300799},
        {30828, 1, 1, 0, 0, 0, -1},
        {2010, 13, 1, 0, 0, 0, -1},
        {2010, 0, 1, 0, 0, 0, -1},
        {2010, 4, 31, 0, 0, 0, -1},
        {2010, 5, 6, 24, 0, 0, -1},
        {2010, 5, 6, 7, 60, 0, -1},
        {2010, 5, 6, 7, 8, 60, -1},
        {2010, 5, 6, -1, 8, 9, -1},
        {1899, 0, -1, -1, -1, -1, -1},
    };
    for (const auto& c : cases) {
        std::tm t{};
        // std::tm counts years from 1900 and months from 0, so 2010 and 5 are stored as 110 and 4.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        // The weekday is set to an impossible value, so a result that depended on it would show up
        // here.
        t.tm_wday = -1;
        EXPECT_EQ(SqliteDataBaseInterfaceAdapter::TimestampSeconds(t), c.seconds)
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.min << ":" << c.sec;
    }
}

// Feeds one adapter a sequence of records for the same user and the same group and checks which
// name is left. A missing or empty name keeps the stored one, and a new non-empty name replaces
// it.
TEST_F(Sqlite_Index, UsersAndGroupsTakeTheirLatestNames)
{
    auto a = Created();
    const std::string folder_path = folder / "storage/qv1/callrec/2010/05/06/";
    int number = 0;
    // Steps one to three concern one user: no name, then Anna, then an empty name that must not
    // erase Anna. Steps four to six concern one group, where the step without a name in between
    // must leave the row usable for the change to Support.
    const char* steps[] = {
        "<from><user boxId=\"1\" dbId=\"-2\"/></from>",
        "<from><user boxId=\"1\" dbId=\"-2\" name=\"Anna\"/></from>",
        "<from><user boxId=\"1\" dbId=\"-2\" name=\"\"/></from>",
        "<to><group boxId=\"3\" dbId=\"4\" name=\"Sales\"/></to>",
        "<to><group boxId=\"3\" dbId=\"4\" address=\"x\"/></to>",
        "<to><group boxId=\"3\" dbId=\"4\" name=\"Support\" display=\"Help\"/></to>",
    };
    for (const char* parties : steps)
        a->AddRecord("qv1", (folder_path + std::to_string(++number) + ".wav").c_str(),
                     *Description("callrec", parties));
    a.reset();
    // A named group is stored with an agent 0/0, first met without a name.
    EXPECT_EQ(Cli("select USER_ID, DISPLAY_NAME, UNIQUE_ID from users;"),
              "1|Anna|8589934590\n2|<UNKNOWN USER>|0\n");
    // The unique number holds boxId in the upper 32 bits and dbId in the lower 32: 3 * 4294967296
    // + 4 = 12884901892. For the user above, dbId -2 counts as unsigned 4294967294, and with 1 *
    // 4294967296 that makes 8589934590.
    EXPECT_EQ(Cli("select GROUP_ID, GROUP_NAME, DISPLAY_NAME, UNIQUE_ID from groups;"), "1|Support|Help|12884901892\n");
    // ROLE is 1 for a party under <from> and 0 for one under <to>. The three group records point
    // to user 2, the unnamed agent, as well as to group 1.
    EXPECT_EQ(Cli("select MEDIA_ID, USER_ID, GROUP_ID, EXTERNAL_ADDRESS, ROLE from participants order by 1;"),
              "1|1|||1\n2|1|||1\n3|1|||1\n4|2|1||0\n5|2|1||0\n6|2|1||0\n");
}

// Another program holding the index's lock for a moment (a backup, the
// sqlite3 command) delays an insert; it never makes the record's rows fail.
TEST_F(Sqlite_Index, AnInsertWaitsForAnotherProgramsLock)
{
    auto a = Created();
    // isolation_level=None stops the Python module from opening transactions itself, so the
    // explicit begin takes the lock at once. The flush is needed because output into a pipe is
    // buffered, and the test would otherwise not learn in time that the lock is held.
    Piped_Process locker({test_paths::python(), "-c",
                          "import sqlite3, sys, time\n"
                          "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                          "c.execute('begin exclusive')\n"
                          "print('locked', flush=True)\n"
                          "time.sleep(1.5)\n"
                          "c.execute('commit')\n",
                          db});
    ASSERT_TRUE(locker.started()) << "python3 could not be started";
    // Waiting for the word makes sure that the insert starts while the lock is held; without it
    // the insert might come first and prove nothing.
    ASSERT_NE(locker.read_until("locked").find("locked"), std::string::npos) << locker.read_until("", 0);
    const std::string path = folder / "storage/qv1/callrec/2010/05/06/1.wav";
    // SQLite without a busy wait reports a locked database immediately, so this passes only if the
    // adapter waits or tries again for longer than the 1.5 seconds.
    EXPECT_NO_THROW(a->AddRecord("qv1", path.c_str(), *Description("callrec", "<from><user boxId=\"1\" dbId=\"-2\"/></from>")));
    // An exit code of 0 means that the other program's commit went through too.
    EXPECT_EQ(locker.wait(), 0) << locker.read_until("", 0);
    a.reset();
    EXPECT_EQ(Cli("select count(*) from media;"), "1\n");
}

// Texts from descriptions and call-associated data reach the index as they
// stand and change nothing else.
TEST_F(Sqlite_Index, HostileTextsAreStoredVerbatim)
{
    // Each text aims at a different way of building SQL: quotes that end a literal, an expression
    // joined with ||, printf directives, escapes and line breaks, doubled quotes, and characters
    // of several bytes.
    const std::vector<std::string> texts = {
        "it's",
        "'); drop table media; --",
        "x' || (select count(*) from users) || '",
        "%q %s %n %lld %%",
        "\"quoted\" `back` \\ \n\t end",
        "'';''",
        "Ünïcødé ✓",
    };
    auto a = Created();
    for (size_t i = 0; i < texts.size(); ++i) {
        const VIZ_String t(texts[i].c_str());
        a->AddRecord(t, t, *Description("im", "<from><user boxId=\"1\" dbId=\"" + std::to_string(i) + "\"/></from>"));
        // The entries are numbered from 0 by the loop, while the media rows get numbers from 1,
        // which is why the checks below use i + 1 for media and i for cad.
        a->AddCadEntry(int64_t(i), t, t, t, t);
    }
    // A NUL ends a text: what follows it is neither stored nor run.
    a->AddCadEntry(99, "nul", VIZ_String("a\0'); drop table cad; --", 24, 0), "v", "d");
    a.reset();
    EXPECT_EQ(Cli(kNamesQuery), kSqliteNames);
    // Seven texts give seven records and seven users, one for each dbId. cad has one row more,
    // from the entry with the NUL.
    EXPECT_EQ(Cli("select count(*) from media; select count(*) from cad; select count(*) from users;"), "7\n8\n7\n");
    for (size_t i = 0; i < texts.size(); ++i) {
        // The comparison is made in hex because the texts contain line breaks and would blur the
        // command's line and column output.
        const std::string h = Hex(texts[i]);
        EXPECT_EQ(Cli("select hex(FILENAME), hex(QV_ID) from media where MEDIA_ID = " + std::to_string(i + 1) + ";"),
                  h + "|" + h + "\n")
            << texts[i];
        EXPECT_EQ(Cli("select hex(CALL_ID), hex(NAME), hex(VALUE), hex(DESCRIPTION) from cad where MEDIA_ID = " +
                      std::to_string(i) + ";"),
                  h + "|" + h + "|" + h + "|" + h + "\n")
            << texts[i];
    }
    EXPECT_EQ(Cli("select NAME, VALUE from cad where CALL_ID = 'nul';"), "a|v\n");
}

// Hostile names in record descriptions, as the description reader gives them.
TEST_F(Sqlite_Index, HostileNamesInDescriptions)
{
    auto a = Created();
    const std::string path = folder / "storage/qv1/callrec/2010/05/06/1.wav";
    // The XML reader turns &quot; into a plain quote, so the group name to expect is a'"b. The
    // %s%n in the display name would be altered by a formatter that took it for directives.
    a->AddRecord("qv1", path.c_str(),
                 *Description("callrec",
                              "<from><user boxId=\"1\" dbId=\"1\" name=\"O'Brien'); delete from users; --\"/></from>"
                              "<to><group boxId=\"2\" dbId=\"2\" name=\"a'&quot;b\" display=\"%s%n\"/>"
                              "<external address=\"x'y@z\"/></to>"));
    a.reset();
    // The second row is the unnamed agent stored along with the group. The first name contains a
    // delete statement, and the presence of both rows shows that it was not run.
    EXPECT_EQ(Cli("select DISPLAY_NAME from users order by USER_ID;"),
              "O'Brien'); delete from users; --\n<UNKNOWN USER>\n");
    EXPECT_EQ(Cli("select GROUP_NAME, DISPLAY_NAME from groups;"), "a'\"b|%s%n\n");
    EXPECT_EQ(Cli("select EXTERNAL_ADDRESS from participants where EXTERNAL_ADDRESS is not null;"), "x'y@z\n");
}

TEST_F(Sqlite_Index, ClientSqlRunsAsItStandsButAttachesNothing)
{
    auto a = Created();
    Cli("insert into media (MEDIA_TYPE, FILENAME) values('vm', '/s/100%.wav'), (NULL, '/s/b.wav');");
    DbRows rows;
    DbColumns columns;
    // The pattern looks for a literal percent sign by way of an escape character. It also shows
    // that the client's SQL does not pass through a printf-style formatter, which would collapse
    // the %% and change the pattern.
    ASSERT_TRUE(a->ExecuteSql("select MEDIA_TYPE, FILENAME as f from media where FILENAME like '%100\\%%' escape "
                              "'\\' or MEDIA_TYPE is null order by MEDIA_ID",
                              &rows, &columns));
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0], "MEDIA_TYPE");
    EXPECT_EQ(columns[1], "f");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "/s/100%.wav");
    // In these results an SQL NULL arrives as an empty string, unlike GetColumnText, which returns
    // a null pointer.
    EXPECT_EQ(rows[1][0], "");
    // Without a place for the rows the call returns false and does not throw.
    EXPECT_FALSE(a->ExecuteSql("select 1", nullptr, nullptr));

    const std::string other = folder / "other.db";
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { a->ExecuteSql(("attach database '" + other + "' as x").c_str(), &rows, nullptr); }),
              "Error during prepare: not authorized");
    // VACUUM INTO is refused later than ATTACH, during the step, because SQLite attaches the
    // target file only while the vacuum runs. Both ways of reaching a second file need a check of
    // their own.
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { a->ExecuteSql(("vacuum into '" + other + "'").c_str(), &rows, nullptr); }),
              "Error during step: authorization denied");
    EXPECT_FALSE(std::filesystem::exists(other));
    // Afterwards the client may still change the index.
    EXPECT_TRUE(a->ExecuteSql("delete from media where MEDIA_TYPE is null", &rows, nullptr));
    a.reset();
    EXPECT_EQ(Cli("select count(*) from media;"), "1\n");
}

TEST_F(Sqlite_Index, DeleteRemovesFilesOnlyInsideTheArchive)
{
    auto a = Created();
    // The dot in qv1.d is there for the record without an extension: cutting its path at the last
    // dot would give storage/qv1 and lead to the unrelated qv1.descr.
    const std::string dir = folder / "storage/qv1.d/callrec/2010/05/06";
    std::filesystem::create_directories(dir);
    const std::string wav = dir + "/000000000001.wav";
    const std::string bare = dir + "/000000000002";
    const std::string outside = folder / "outside.wav";
    // Each file that a delete could reach by mistake is created as well, so that its survival can
    // be checked and not just assumed.
    for (const std::string& f : {wav, dir + "/000000000001.descr", dir + "/000000000001.pcap", bare, bare + ".descr",
                                 outside, folder / "outside.descr", folder / "outside.pcap", folder / "storage/qv1.descr"})
        std::ofstream(f) << "x";
    auto d = Description("callrec", "<from><user boxId=\"1\" dbId=\"1\"/></from>");
    const int64_t first = a->AddRecord("qv1", wav.c_str(), *d);
    const int64_t second = a->AddRecord("qv1", bare.c_str(), *d);
    const int64_t third = a->AddRecord("qv1", outside.c_str(), *d);
    // This path begins with the archive's folder as text but leads out of it through "..", so a
    // plain comparison of prefixes would take it for an archive file.
    const int64_t fourth = a->AddRecord("qv1", (folder / "storage/../outside.wav").c_str(), *d);
    a->AddCadEntry(first, "call", "n", "v", "d");

    a->DeleteRecord(first);
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_FALSE(std::filesystem::exists(dir + "/000000000001.descr"));
    // A call's capture kept beside its record goes with it.
    EXPECT_FALSE(std::filesystem::exists(dir + "/000000000001.pcap"));
    // A name without an extension has its description beside it; a dot in a
    // folder name is no extension.
    a->DeleteRecord(second);
    EXPECT_FALSE(std::filesystem::exists(bare));
    EXPECT_FALSE(std::filesystem::exists(bare + ".descr"));
    EXPECT_TRUE(std::filesystem::exists(folder / "storage/qv1.descr"));
    // Paths outside the archive lose their rows but keep their files.
    a->DeleteRecord(third);
    a->DeleteRecord(fourth);
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(folder / "outside.descr"));
    EXPECT_TRUE(std::filesystem::exists(folder / "outside.pcap"));

    // An unknown number raises an error instead of passing silently as a delete of nothing.
    EXPECT_EQ(thrown_text<VIZ_Exception>([&] { a->DeleteRecord(77); }), "No lines in output");
    a.reset();
    // Media and participant rows are gone for all four records, while the cad entry added for the
    // first one stays: DeleteRecord does not touch that table.
    EXPECT_EQ(Cli("select count(*) from media; select count(*) from participants; select count(*) from cad;"),
              "0\n0\n1\n");
}

TEST_F(Sqlite_Index, LastProcessedFileOnlyDuringARebuild)
{
    auto a = Created();
    auto d = Description("vm", "");
    // Folder names with _ and %, which are wildcards in LIKE. Used as an unescaped pattern,
    // /s/a_b/ would also match /s/axb/, and /s/a%b/ would match all four.
    for (const char* f : {"/s/a_b/vm/1.wav", "/s/a_b/vm/2.wav", "/s/axb/vm/3.wav", "/s/a%b/vm/4.wav"})
        a->AddRecord("qv1", f, *d);
    EXPECT_EQ(a->GetLastProcessedFile("/s/a_b/"), "");
    // StartRebuild puts one row into the rebuild table and DoneRebuild removes it. The last
    // processed file is given out only between the two; outside a rebuild the answer is empty even
    // though matching rows exist.
    a->StartRebuild();
    EXPECT_EQ(a->GetLastProcessedFile("/s/a_b/"), "/s/a_b/vm/2.wav");
    // The folder is matched without regard to case, but the name comes back as it was stored.
    EXPECT_EQ(a->GetLastProcessedFile("/S/A_B/"), "/s/a_b/vm/2.wav");
    EXPECT_EQ(a->GetLastProcessedFile("/s/a%b/"), "/s/a%b/vm/4.wav");
    EXPECT_EQ(a->GetLastProcessedFile("/t/"), "");
    EXPECT_EQ(Cli("select count(*) from rebuild;"), "1\n");
    a->DoneRebuild();
    EXPECT_EQ(a->GetLastProcessedFile("/s/a_b/"), "");
    a.reset();
    EXPECT_EQ(Cli("select count(*) from rebuild;"), "0\n");
}

// A row is renamed only if its .wav is gone, an .mp3 of the same base name exists, the record is
// of type vm or callrec, and the path lies inside the archive. The cases below break one condition
// at a time, and the row for away.wav breaks the last.
TEST_F(Sqlite_Index, RepairMp3NamesRenamesRowsWhoseMp3Exists)
{
    auto a = Created();
    const std::string dir = folder / "storage/qv1/vm/2010/05/06";
    std::filesystem::create_directories(dir);
    auto vm = Description("vm", "");
    auto call = Description("callrec", "");
    auto fax = Description("fax", "");
    const struct {
        const char* name;
        DescriptionParser* description;
        bool wav, mp3;
        const char* after;
    } cases[] = {
        {"encoded", vm.get(), false, true, "encoded.mp3"},
        {"encoded_call", call.get(), false, true, "encoded_call.mp3"},
        {"still_wav", vm.get(), true, true, "still_wav.wav"},
        {"lost", vm.get(), false, false, "lost.wav"},
        {"fax", fax.get(), false, true, "fax.wav"},
    };
    // Each record is added under its .wav name whether or not that file exists, because the row is
    // what the repair starts from.
    for (const auto& k : cases) {
        const std::string base = dir + "/" + k.name;
        if (k.wav)
            std::ofstream(base + ".wav") << "x";
        if (k.mp3)
            std::ofstream(base + ".mp3") << "x";
        a->AddRecord("qv1", (base + ".wav").c_str(), *k.description);
    }
    // A row outside the archive is never probed.
    std::ofstream(folder / "away.mp3") << "x";
    a->AddRecord("qv1", (folder / "away.wav").c_str(), *vm);
    a->RepairMp3Names();
    a.reset();
    std::string expected;
    for (const auto& k : cases)
        expected += dir + "/" + k.after + "\n";
    // This row keeps its .wav name although away.mp3 exists beside it, as the file is outside the
    // archive root.
    expected += folder / "away.wav\n";
    EXPECT_EQ(Cli("select FILENAME from media order by MEDIA_ID;"), expected);
}

// The engine's SQLite back end behind the database manager.
class Sqlite_Manager : public Sqlite_Index {
protected:
    // The host is set before a test calls Init, so the status texts of the initialisation are
    // already recorded. The folder db is created here and db is pointed to the file the manager
    // will use, which lets Cli read the manager's index.
    void SetUp() override
    {
        Sqlite_Index::SetUp();
        // A skip in the base SetUp does not stop this function, so it has to leave here by itself.
        if (IsSkipped())
            return;
        EngineContext::instance()->SetHost(&host);
        std::filesystem::create_directories(folder / "db");
        db = folder / "db/archive.db";
        settings.db_interface = "sqlite";
        settings.db_root = folder.path() + "/";
        settings.db_path = "db/";
        settings.storage_root = folder.path() + "/";
        settings.storage_path = "storage/";
    }
    // The manager and the context are singletons that outlive the test, while the host and a
    // test's factory do not. The manager is stopped first, with the host still in place, and then
    // both pointers are cleared before the objects behind them are destroyed.
    void TearDown() override
    {
        DataBaseManager::instance()->Stop();
        DataBaseManager::instance()->SetAdapterFactory(nullptr);
        EngineContext::instance()->SetHost(nullptr);
        Sqlite_Index::TearDown();
    }
    // Returns the last database status the host has recorded, or an empty string if there is none.
    // Statuses that were replaced in between stay in host.values(), where a test can still look
    // for them.
    std::string Status()
    {
        std::string last;
        for (const auto& v : host.values())
            if (v.section == "status" && v.key == "db")
                last = v.value;
        return last;
    }

    engine_test::Fake_Host host;
    ViviZuruvodSettings settings;
};

// A factory whose SQLite library cannot be loaded.
class Missing_Library_Factory final : public DataBaseAdapterFactory {
public:
    // The settings select sqlite, so a call that ends up here would show as a wrong error text in
    // the status.
    std::unique_ptr<DataBaseInterface> BuildOdbc(const VIZ_String&, const VIZ_String&, const VIZ_String&,
                                                 const VIZ_String&, int&) override
    {
        throw VIZ_Exception("no ODBC here");
    }
    std::unique_ptr<DataBaseInterface> BuildSqlite(const VIZ_String& folder, const VIZ_String& file) override
    {
        return std::make_unique<SqliteDataBaseInterfaceAdapter>(folder, file, binding);
    }

    // One binding shared by each adapter the factory builds, so the failed load happens once, when
    // the factory is constructed.
    std::shared_ptr<SQLiteBinding> binding = std::make_shared<SQLiteBinding>(kMissingLibrary);
};

TEST_F(Sqlite_Manager, WithoutTheLibraryTheStatusSaysSoAndTheEngineGoesOn)
{
    Missing_Library_Factory missing;
    DataBaseManager* m = DataBaseManager::instance();
    m->SetAdapterFactory(&missing);
    // Init does not throw for the missing library. The error goes into the status, and the state
    // remains kDbNotInitialised.
    m->Init(settings);
    EXPECT_EQ(Status(), "Data Base Status: Error: Cannot open db: the SQLite library libsqlite3-missing.so.0 could "
                        "not be loaded");
    EXPECT_EQ(m->GetState(), kDbNotInitialised);
    // A record handed over meanwhile fails on its own; nothing is written.
    const std::string path = Write("r.wav", "x");
    auto d = Description("vm", "");
    // AddFile, in contrast, does throw, so the caller learns that this record was not indexed.
    EXPECT_EQ(thrown_text<SQLiteException>([&] { m->AddFile(path.c_str(), *d); }),
              "Cannot open db: the SQLite library libsqlite3-missing.so.0 could not be loaded");
    EXPECT_FALSE(std::filesystem::exists(db));

    // With the library, the next initialisation creates the index.
    m->SetAdapterFactory(nullptr);
    m->Init(settings);
    EXPECT_EQ(Status(), kDbStatusInitializing);
    EXPECT_EQ(m->GetState(), kDbInitialising);
    EXPECT_EQ(Cli("select VERSION from version;"), "2.6.0\n");
}

// About twenty records of every kind, as the decoder hands them over.
TEST_F(Sqlite_Manager, StorageTreeIndexedThroughAddFile)
{
    DataBaseManager* m = DataBaseManager::instance();
    m->Init(settings);
    ASSERT_EQ(Status(), kDbStatusInitializing);
    db_test::Storage_Tree tree;
    db_test::WriteStorageTree(
        folder.path(), [&](const std::string& path, DescriptionParser& d) { m->AddFile(path.c_str(), d); }, tree);
    // A failed ASSERT inside the helper only returns from the helper, so it has to be asked for
    // here before the incomplete tree is used.
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string>& paths = tree.paths;
    const std::string& cad_call_text = tree.cad_call_text;
    m->Stop();

    EXPECT_EQ(Cli("select count(*) from media; select count(*) from participants; select count(*) from cad; "
                  "select VERSION from version;"),
              "20\n37\n8\n2.6.0\n");
    EXPECT_EQ(Cli("select MEDIA_TYPE, count(*) from media group by 1 order by 1;"),
              "cad|3\ncallrec|6\nfax|3\nim|4\nvm|4\n");
    // The record time 2010-05-06 07:08:09 gives 1273129689. The value -1 is what TimestampSeconds
    // returns for a time it cannot accept.
    EXPECT_EQ(Cli("select distinct QV_ID, TIMESTAMP from media order by 2;"), "qv1|-1\nqv1|1273129689\n");
    EXPECT_EQ(Cli("select count(*) from media where DURATION is not null;"), "0\n");
    std::string files;
    for (const std::string& p : paths)
        files += p + "\n";
    EXPECT_EQ(Cli("select FILENAME from media order by MEDIA_ID;"), files);
    EXPECT_EQ(Cli("select USER_ID, DISPLAY_NAME, UNIQUE_ID from users order by 1;"),
              "1|Anna|4294967297\n2|Bob|4294967298\n3|Carl|4294967299\n4|<UNKNOWN USER>|0\n");
    // 5 * 4294967296 + 1 = 21474836481, so Sales has boxId 5 and dbId 1. A group without a display
    // text of its own shows its name there.
    EXPECT_EQ(Cli("select GROUP_ID, GROUP_NAME, DISPLAY_NAME, UNIQUE_ID from groups order by 1;"),
              "1|Sales|Sales|21474836481\n2|Support|Support|21474836482\n");
    // One line per participant, in the order they were stored. In "2|1|1||0" the callee is user 1
    // reached through group 1, while in "5|4|2||1" the group has no known agent and gets user 4,
    // the unnamed one.
    EXPECT_EQ(Cli("select MEDIA_ID, USER_ID, GROUP_ID, EXTERNAL_ADDRESS, ROLE from participants where MEDIA_ID <= 5 "
                  "or MEDIA_ID between 14 and 17 order by PARTICIPANT_ID;"),
              "1|1|||1\n1|||0049301234|0\n"
              "2|2|||1\n2|1|1||0\n"
              "3|||+4930999|1\n3|2|||0\n"
              "4|1|||1\n4|2|||0\n4|3|||0\n"
              "5|4|2||1\n5|||0711|0\n"
              "14|1|||1\n14|||bob@x.org|0\n"
              "15|1|||1\n15|||bob@x.org|0\n"
              "16|1|||1\n16|||eve@x.org|0\n"
              "17|1|||1\n17|||eve@x.org|0\n");
    // An empty call number would make the query below search for nothing and fail in a misleading
    // way.
    ASSERT_FALSE(cad_call_text.empty());
    EXPECT_EQ(Cli("select MEDIA_ID, NAME, VALUE, DESCRIPTION from cad where CALL_ID = '" + cad_call_text +
                  "' order by NAME;"),
              "18|a|a1|about a1\n18|b|b1|about b1\n20|c|c3|about c3\n20|d|d3|about d3\n20|e|e3|about e3\n");
}

// A record's rows commit together, once: a failure among them leaves none,
// and the same file handed over again (a retry after a crash) adds nothing.
TEST_F(Sqlite_Manager, ARecordsRowsCommitTogetherAndOnce)
{
    DataBaseManager* m = DataBaseManager::instance();
    m->Init(settings);
    ASSERT_EQ(Status(), kDbStatusInitializing);
    EXPECT_EQ(Cli("pragma journal_mode;"), "wal\n");
    std::filesystem::create_directories(folder / "storage/qv1/im/2010/05/06");
    const std::string first = Write("storage/qv1/im/2010/05/06/000000000001.txt", "hi");
    const std::string second = Write("storage/qv1/im/2010/05/06/000000000002.txt", "ho");
    auto d = Description("im", "<from><user boxId='1' dbId='1' name='Anna'/></from><to><external address='x'/></to>");
    m->AddFile(first.c_str(), *d);
    // The second call finds the file's rows and returns without an error, so a repeated handover
    // needs no special handling by the caller. The counts stay at one record with two
    // participants.
    m->AddFile(first.c_str(), *d);
    EXPECT_EQ(Cli("select count(*) from media; select count(*) from participants;"), "1\n2\n");

    // The trigger is stored in the file and therefore also acts on the engine's connection. It
    // lets the media row and Anna's participant row through and refuses only the external address,
    // so the failure comes in the middle of a record.
    ASSERT_EQ(Cli("create trigger refuse before insert on participants when new.EXTERNAL_ADDRESS = 'x' "
                  "begin select raise(abort, 'refused'); end;"),
              "");
    EXPECT_NE(thrown_text<VIZ_Exception>([&] { m->AddFile(second.c_str(), *d); }).find("refused"),
              std::string::npos);
    // raise(abort) undoes just the failing statement. That the second record's media row is
    // missing as well shows that the engine rolled back the whole record.
    EXPECT_EQ(Cli("select count(*) from media; select count(*) from participants; select count(*) from users;"),
              "1\n2\n1\n");
}

// Commit frames of the index's write-ahead log.
int CommitFrames(const std::string& wal_path)
{
    // A transaction in the write-ahead log ends with one frame marked as its commit, so the number
    // of marked frames rises by one for each transaction written.
    std::ifstream in(wal_path, std::ios::binary);
    const std::vector<bool> frames =
        WalCommitFrames(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    return int(std::count(frames.begin(), frames.end(), true));
}

// Records handed over together are committed in one transaction; one that
// fails fails alone (the others are added each on its own after the failed
// transaction), and one whose file has its rows already adds nothing.
TEST_F(Sqlite_Manager, RecordsHandedOverTogetherCommitOnceAndFailAlone)
{
    DataBaseManager* m = DataBaseManager::instance();
    m->Init(settings);
    ASSERT_EQ(Status(), kDbStatusInitializing);
    std::vector<std::string> paths;
    for (int i = 1; i <= 6; ++i)
        paths.push_back(Write("storage/qv1/im/2010/05/06/00000000000" + std::to_string(i) + ".txt", "hi"));
    // The two descriptions differ only in the external address. The one with x is accepted as well
    // until the trigger is created further down.
    auto good = Description("im", "<from><user boxId='1' dbId='1' name='Anna'/></from><to><external address='y'/></to>");
    auto refused =
        Description("im", "<from><user boxId='1' dbId='1' name='Anna'/></from><to><external address='x'/></to>");
    // The schema's own rows are flushed first.
    m->AddFile(paths[0].c_str(), *good);
    // The log is read while the manager holds the index open, and only the difference counts, so
    // commits made by the setup do not matter.
    const int before = CommitFrames(db + "-wal");
    std::vector<std::exception_ptr> failures;
    // The third record was indexed before, so a duplicate is part of the batch and must neither
    // fail nor add rows.
    m->AddFiles({{paths[1].c_str(), good.get()}, {paths[2].c_str(), good.get()}, {paths[0].c_str(), good.get()}},
                failures);
    // One entry per record, in the order they were handed over; a null pointer means that the
    // record succeeded.
    ASSERT_EQ(failures.size(), 3u);
    for (const auto& failure : failures)
        EXPECT_FALSE(failure);
    // Two new records and one duplicate, but a single commit.
    EXPECT_EQ(CommitFrames(db + "-wal"), before + 1);
    EXPECT_EQ(Cli("select count(*) from media; select count(*) from participants;"), "3\n6\n");

    ASSERT_EQ(Cli("create trigger refuse before insert on participants when new.EXTERNAL_ADDRESS = 'x' "
                  "begin select raise(abort, 'refused'); end;"),
              "");
    // The refused record stands in the middle, so the one before it shows that work already done
    // is not lost, and the one after it that the batch is carried to its end. The failures list is
    // used again and must come back with three entries, not six.
    m->AddFiles({{paths[3].c_str(), good.get()}, {paths[4].c_str(), refused.get()}, {paths[5].c_str(), good.get()}},
                failures);
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_FALSE(failures[0]);
    EXPECT_FALSE(failures[2]);
    ASSERT_TRUE(failures[1]);
    EXPECT_NE(thrown_text<VIZ_Exception>([&] { std::rethrow_exception(failures[1]); }).find("refused"),
              std::string::npos);
    EXPECT_EQ(Cli("select FILENAME from media where FILENAME like '%05/06/%' order by FILENAME;"),
              paths[0] + "\n" + paths[1] + "\n" + paths[2] + "\n" + paths[3] + "\n" + paths[5] + "\n");
    // Five records with two participants each. The refused one has left none, not even the row for
    // Anna that came before the failure.
    EXPECT_EQ(Cli("select count(*) from participants;"), "10\n");
}

// The index follows its file: removed while the engine runs, it is made anew
// at the next record (which lands in it), with the rebuild marker that has
// the tree indexed again; the status said so on the way.
TEST_F(Sqlite_Manager, ARemovedIndexFileIsMadeAnewAtTheNextRecord)
{
    DataBaseManager* m = DataBaseManager::instance();
    m->Init(settings);
    // The state is set to ready so that kDbInitialising at the end can only come from the index
    // being made anew.
    m->SetState(kDbReady);
    std::filesystem::create_directories(folder / "storage/qv1/vm/2010/05/06");
    const std::string first = Write("storage/qv1/vm/2010/05/06/000000000001.wav", "a");
    const std::string second = Write("storage/qv1/vm/2010/05/06/000000000002.wav", "b");
    auto d = Description("vm", "");
    m->AddFile(first.c_str(), *d);
    // The side files go too, so nothing is left at the path. The open connection would go on
    // working on the removed file, since Linux keeps it until its last descriptor is closed, and a
    // record written there would be lost.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(db + suffix);
    m->AddFile(second.c_str(), *d);
    // Only the second record is present, as the first went with the old file. The marker row in
    // rebuild is what leads to its being indexed again.
    EXPECT_EQ(Cli("select FILENAME from media; select count(*) from rebuild;"), second + "\n1\n");
    // The connection to the removed file was closed, kept statements and all.
    for (const std::string& target : proc_fd_targets())
        EXPECT_FALSE(target.find(" -> " + db) != std::string::npos && target.find(" (deleted)") != std::string::npos)
            << target;
    EXPECT_EQ(m->GetState(), kDbInitialising);
    // The error status lasted only until the new index was in place, so it is searched for among
    // all the recorded values; Status would return just the last one.
    bool error_seen = false;
    for (const auto& v : host.values())
        error_seen = error_seen ||
            (v.section == "status" && v.key == "db" && v.value.find("Data Base Status: Error: The index file was removed "
                                                                    "or replaced") == 0);
    EXPECT_TRUE(error_seen);
    EXPECT_EQ(Status(), kDbStatusInitializing);
}

// A file that is no database at start: moved aside under a dated name, and a
// new index with the rebuild marker takes its place.
TEST_F(Sqlite_Manager, ADamagedIndexIsMovedAsideAndMadeAnew)
{
    // 8192 bytes that do not begin with the header of an SQLite file.
    const std::string garbage(8192, '\x5a');
    Write("db/archive.db", garbage);
    DataBaseManager* m = DataBaseManager::instance();
    m->Init(settings);
    EXPECT_EQ(Status(), kDbStatusInitializing);
    EXPECT_EQ(m->GetState(), kDbInitialising);
    EXPECT_EQ(Cli("select count(*) from media; select count(*) from rebuild;"), "0\n1\n");
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder / "db")) {
        const std::string name = e.path().filename().string();
        // rfind from position 0 is a test for the beginning of the name. The date after the prefix
        // varies and is left out of the comparison.
        if (name.rfind("archive.db.damaged-", 0) == 0) {
            ++aside;
            // The old file is renamed and not cut short, so its content remains available to
            // someone who wants to rescue data.
            EXPECT_EQ(std::filesystem::file_size(e.path()), garbage.size()) << name;
        }
    }
    EXPECT_EQ(aside, 1);
}

// The manager exists before the engine's SQLite binding, so the runtime's
// stop destroys the binding first; the index the manager still holds must
// be closed over a library that is still loaded.
TEST_F(Sqlite_Manager, RuntimeStopClosesTheIndexTheManagerStillHolds)
{
    DataBaseManager* m = DataBaseManager::instance();
    m->Init(settings);
    ASSERT_EQ(Status(), kDbStatusInitializing);
    DbRows rows;
    // An insert gives no rows, yet the call returns true because a place for rows was passed.
    ASSERT_TRUE(m->ExecuteSql("insert into media (MEDIA_TYPE, FILENAME) values ('vm', 'kept.wav')", &rows, nullptr));
    // The context is told to forget the host before the runtime stops, so nothing is reported to
    // it during the teardown.
    EngineContext::instance()->SetHost(nullptr);
    LibCGlobalDone();
    // The row is there and no journal is left, so the index was closed in good order although the
    // manager was never stopped.
    EXPECT_EQ(Cli("select FILENAME from media;"), "kept.wav\n");
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
    // A new runtime for the fixture's own stop.
    LibCGlobalInit();
    // The new runtime needs the host set again; TearDown then stops the manager and clears the
    // host as in the other tests.
    EngineContext::instance()->SetHost(&host);
}

} // namespace
