/*
 * Runs the replicator's version check, upgrades and repair fixes on a real pair of databases and
 * judges them by the status texts they report and the rows they leave on the target. A test first
 * builds the version tables it needs, then starts a full pass, the check alone through Check, or
 * FixNulls directly. The creation time in the two version tables decides whether the target
 * belongs to the source, the version number decides which upgrades run, and fixFlags records which
 * fixes are done. A Recorder keeps the statuses in order, so its last text tells how the run
 * ended.
 */
#include <gtest/gtest.h>

#include "engine/odbc/odbc_value.h"
#include "engine/replicator/fix_null_log.h"
#include "replicator_fixture.h"

namespace replicator_test {
namespace {

class CdrFixes : public ReplicatorTest {
protected:
    // The QV side's "version": CreatedAt is a timestamp column, so a
    // session in the server's own zone (two hours east) reads it two hours
    // later than one in '+00:00'.
    void QvVersion(int version)
    {
        SourceSql("create table version (CreatedAt timestamp null, version smallint)");
        // The zone must be set before the insert: a timestamp column converts the literal from the
        // session's zone, and 10:00:00 has to mean UTC.
        Sql("set time_zone = '+00:00'");
        SourceSql("insert into version values ('2020-06-01 10:00:00', " + std::to_string(version) + ")");
    }
    void ExtVersion(const char* createdAt, int version, const char* fixFlags)
    {
        // A datetime column keeps the literal as written, whatever the zone. So '2020-06-01
        // 10:00:00' agrees with QvVersion, and 12:00:00 is the same moment as read two hours east.
        TargetSql("create table version (CreatedAt datetime, version smallint, fixFlags bigint)");
        TargetSql(std::string("insert into version values ('") + createdAt + "', " + std::to_string(version) +
                  ", " + fixFlags + ")");
    }
    // Runs the version check without copying a table. The result is true when the target may be
    // used as it stands, also after upgrades, and false on an error, a foreign target or a time
    // zone fix.
    bool Check(Recorder& status)
    {
        TableReplicator r(status, "10.0.0.1");
        r.SetVersionPause(0);
        Connect(r.Source(), src);
        Connect(r.Target(), dst);
        // Without this the session would read CreatedAt in the server's zone, as 12:00:00, and a
        // matching target would look two hours off.
        stmt(r.Source()).ExecDirect("set time_zone = '+00:00'");
        Server source(&r.Source());
        Server target(&r.Target());
        return r.CheckVersion(source, target, nullptr);
    }
    bool HasError(const Recorder& status)
    {
        // Looks for the word anywhere in a text and with this letter case, so a refusal such as
        // "Can't fix timestamp" does not count as an error.
        for (const std::string& t : status.texts)
            if (t.find("Error") != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(CdrFixes, AVersionWithoutFixFlagsStillLetsEveryTableBeCopiedOnTwoPasses)
{
    QvVersion(3);
    SourceSql("create table calls (id int primary key, who varchar(20), ts datetime)");
    SourceSql("insert into calls values (1, 'a', '2020-01-01 00:00:01'), (2, 'b', '2020-01-01 00:00:02')");
    for (int pass = 1; pass <= 2; ++pass) {
        // Id and second are both pass + 2: pass 1 adds row 3 at 00:00:03, pass 2 row 4 at
        // 00:00:04. Each new row is thus later than the ones already copied.
        SourceSql("insert into calls values (" + std::to_string(pass + 2) + ", 'p', '2020-01-01 00:00:0" +
                  std::to_string(pass + 2) + "')");
        Recorder status;
        // The first pass starts with no version table on the target; the second meets the one the
        // first left there.
        ASSERT_TRUE(FullPass(status)) << "pass " << pass;
        EXPECT_FALSE(HasError(status)) << "pass " << pass << ": " << status.texts.back();
        EXPECT_TRUE(status.Has("Processing table calls (100%)")) << "pass " << pass;
        const std::string all = "select id, who, ts from calls order by id";
        EXPECT_EQ(Client(src, all), Client(dst, all)) << "pass " << pass;
        // The target keeps the flags it was given when the column was added.
        EXPECT_EQ(Client(dst, "select CreatedAt, version, fixFlags from version"), "2020-06-01 10:00:00\t3\t-1\n");
    }
}

TEST_F(CdrFixes, UpgradesRunInOrderForTheTargetsDialect)
{
    QvVersion(7);
    SourceSql("create table upgrade (version int, mssql varchar(200), mysql varchar(200))");
    // Each upgrade logs its own number. The mssql text is not valid SQL, so taking the wrong
    // column would end in an error.
    for (int v = 3; v <= 7; ++v)
        SourceSql("insert into upgrade values (" + std::to_string(v) + ", 'this is no sql', " +
                  "'insert into upgrade_log (n) values (" + std::to_string(v) + ")')");
    // The target is at 5 and the source at 7. Upgrades 5, 6 and 7 are expected: the target's own
    // version is included, 3 and 4 are passed over.
    ExtVersion("2020-06-01 10:00:00", 5, "0");
    // The automatic seq keeps the order of execution, so sorting by it shows the upgrades ran in
    // ascending order.
    TargetSql("create table upgrade_log (seq int auto_increment primary key, n int)");
    Recorder status;
    EXPECT_TRUE(Check(status));
    EXPECT_TRUE(status.Has("Running DB upgrades"));
    EXPECT_FALSE(HasError(status));
    EXPECT_EQ(Client(dst, "select n from upgrade_log order by seq"), "5\n6\n7\n");

    // Equal versions: no upgrade.
    TargetSql("update version set version = 7");
    // Statuses pile up in a Recorder; a fresh one is needed to show that the upgrade text is
    // absent this time.
    Recorder again;
    EXPECT_TRUE(Check(again));
    EXPECT_FALSE(again.Has("Running DB upgrades"));
}

TEST_F(CdrFixes, AnUpgradeTextLongerThanItsBufferIsNeverRun)
{
    QvVersion(2);
    SourceSql("create table upgrade (version int, mssql text, mysql text)");
    SourceSql("insert into upgrade values (1, '', 'insert into upgrade_log values (1)')");
    // The padding sits behind an SQL comment mark, so the text of 5038 characters would still be a
    // valid insert if it were cut short. A 2 in the log would therefore reveal that a truncated
    // text was run.
    SourceSql("insert into upgrade values (2, '', concat('insert into upgrade_log values (2) -- ', repeat('x', "
              "5000)))");
    ExtVersion("2020-06-01 10:00:00", 1, "0");
    TargetSql("create table upgrade_log (n int)");
    Recorder status;
    EXPECT_FALSE(Check(status));
    ASSERT_FALSE(status.texts.empty());
    EXPECT_EQ(status.texts.back().rfind("Error when checking external DB version: ", 0), 0u) << status.texts.back();
    // Upgrade 1 stays in place although the one after it failed.
    EXPECT_EQ(Client(dst, "select n from upgrade_log"), "1\n");
}

TEST_F(CdrFixes, ATargetOfAnotherCdrDatabaseCopiesNothing)
{
    QvVersion(1);
    SourceSql("create table calls (id int primary key, ts datetime)");
    SourceSql("insert into calls values (1, '2020-01-01 00:00:01')");
    // The versions are equal, so only the creation time can turn the pass away.
    ExtVersion("2019-01-01 00:00:00", 1, "0");
    Recorder status;
    EXPECT_FALSE(FullPass(status));
    EXPECT_EQ(status.texts.back(),
              "CDR DB creation time does not match external DB creation time. Assumed to be different DB.");
    EXPECT_EQ(Client(dst, "show tables"), "version\n");
}

// A target filled while times were read in the QV system's local time.
struct LocalTimeCase {
    const char* name;
    const char* fixFlags;
    bool brokenTable; // a table of the fix whose update fails
    // Only the start of the last status is compared, since an error's details follow it.
    const char* status;
    const char* ts; // the target's times afterwards
    // CreatedAt and fixFlags as the client prints them, separated by a tab.
    const char* version;
};

// Only the first case moves the 2020 row, from 12:00 to 10:00, and sets the flags from 0 to 4. The
// 2013 row stays put even there, so a blanket shift of all rows would fail. In -1 every bit is
// set, the one for 4 included.
const LocalTimeCase local_time_cases[] = {
    {"fixed", "0", false, "Finished fix timestamp", "2013-01-01 00:00:00\n2020-06-01 10:00:00\n",
     "2020-06-01 10:00:00\t4\n"},
    {"flags -1", "-1", false, "Can't fix timestamp", "2013-01-01 00:00:00\n2020-06-01 12:00:00\n",
     "2020-06-01 12:00:00\t-1\n"},
    {"failed", "0", true, "Error when fixing external DB: ", "2013-01-01 00:00:00\n2020-06-01 12:00:00\n",
     "2020-06-01 12:00:00\t0\n"},
};

TEST_F(CdrFixes, TheTimeZoneFixShiftsTheTargetInOneTransaction)
{
    QvVersion(1);
    SourceSql("create table session (id int primary key, ts datetime)");
    for (const LocalTimeCase& c : local_time_cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so that no shifted rows, flags or broken table carry over.
        Sql("drop database `" + dst + "`");
        Sql("create database `" + dst + "`");
        ExtVersion("2020-06-01 12:00:00", 1, c.fixFlags);
        // Three tables of the fix, and none of the other eighteen.
        for (const char* table : {"aainput", "sessfilter", "session"}) {
            TargetSql(std::string("create table ") + table + " (id int primary key, ts datetime)");
            TargetSql(std::string("insert into ") + table +
                      " values (1, '2020-06-01 12:00:00'), (2, '2013-01-01 00:00:00')");
        }
        if (c.brokenTable) {
            // Comes after aainput: the shift of aainput must not stay.
            TargetSql("create table device (id int primary key, ts varchar(20) not null)");
            TargetSql("insert into device values (1, 'not a time')");
        }
        Recorder status;
        // False even when the fix succeeds: that check ends with the repair, and a later one
        // accepts the target.
        EXPECT_FALSE(Check(status));
        ASSERT_FALSE(status.texts.empty());
        EXPECT_EQ(status.texts.back().rfind(c.status, 0), 0u) << status.texts.back();
        for (const char* table : {"aainput", "sessfilter", "session"})
            EXPECT_EQ(Client(dst, std::string("select ts from ") + table + " order by ts"), c.ts) << table;
        EXPECT_EQ(Client(dst, "select CreatedAt, fixFlags from version"), c.version);
    }
    // After the fix the creation times agree.
    Sql("drop database `" + dst + "`");
    Sql("create database `" + dst + "`");
    // The state the successful case leaves behind: the corrected creation time with flags 4.
    ExtVersion("2020-06-01 10:00:00", 1, "4");
    Recorder after;
    EXPECT_TRUE(Check(after)) << (after.texts.empty() ? "" : after.texts.back());
}

TEST_F(CdrFixes, FixNullsRunsOnlyBehindItsGateAndOnce)
{
    TargetSql("create table version (CreatedAt datetime, version smallint, fixFlags bigint)");
    TargetSql("insert into version values ('2020-06-01 10:00:00', 1, 0)");
    TargetSql("create table aainput (AAEXTENSION varchar(8), AANAME varchar(8), INPUT varchar(8), "
              "ACTIONSTRING varchar(8))");
    // One row of empty values to be turned into NULL and one of real values; a count of exactly 1
    // later shows the second was left alone.
    TargetSql("insert into aainput values ('', '', '', ''), ('1', 'n', 'i', 'a')");
    TargetSql("create table sessfilter (USERID1 int, USERID2 int, USERIDR int, USERIDM int)");
    TargetSql("insert into sessfilter values (0, 0, 0, 0), (1, 2, 3, 4)");
    std::string columns = "extensionid1 int, extensionid2 int, servicename1 varchar(8), servicename2 varchar(8), "
                          "servicetypeid1 int, servicetypeid2 int, LOCATION1 varchar(8), LOCATION2 varchar(8), "
                          "TRUNKGROUPNAME1 varchar(8), TRUNKGROUPNAME2 varchar(8), SESSIONIDTRANSFEREDFROM int, "
                          "SESSIONIDTRANSFEREDTO int, SERVICEEXTENSION1 varchar(8), SERVICEEXTENSION2 varchar(8), "
                          "MISSEDUSERID2 int, NOTABLECALLID int, RESPONSIBLEUSEREXTENSIONID int, "
                          "ORIGINATINGLEGID int, DEVICEID1 int, DEVICEID2 int, CADTEMPLATEID int, "
                          "CADTEMPLATEID2 int, ACCOUNTCODE varchar(8), ACCOUNTCLIENT varchar(8), "
                          "accountName varchar(8), appName varchar(8)";
    TargetSql("create table session (" + columns + ")");
    // The two 7s are cleared as well, not just zeros and empty texts. The later check joins the
    // columns with concat_ws, which skips NULL but not an empty text, so a column left empty would
    // add a comma before "end".
    TargetSql("insert into session values (0, 0, '', '', 7, 7, '', '', '', '', 0, 0, '', '', 0, 0, 0, 0, 0, 0, 0, "
              "0, '', '', '', '')");

    // The group's settings outlive this test and are put back on its last line. An ASSERT in
    // between would return early and leave the gate open.
    VIZ_Debug_Settings saved = fix_null_group()->settings();
    // Reads the flags from the target anew on each call, so a run sees what the one before it
    // recorded. No source connection is needed.
    auto fix = [&](Recorder& status) {
        TableReplicator r(status, "10.0.0.1");
        Connect(r.Target(), dst);
        Server target(&r.Target());
        ODBCWrapper::BigIntValue flags(0);
        target.QueryValue("select fixFlags from version", &flags);
        r.FixNulls(target, flags.GetValue(), nullptr);
    };
    const std::string nulls = "select count(*) from aainput where AAEXTENSION is null and AANAME is null and "
                              "INPUT is null and ACTIONSTRING is null";
    Recorder gated;
    fix(gated);
    EXPECT_TRUE(gated.texts.empty());
    EXPECT_EQ(Client(dst, nulls), "0\n");

    VIZ_Debug_Settings open = saved;
    open.max_level = 10;
    fix_null_group()->set_settings(open);
    Recorder first;
    fix(first);
    EXPECT_EQ(first.texts, std::vector<std::string>{"Running DB fix #2"});
    EXPECT_EQ(Client(dst, nulls), "1\n");
    EXPECT_EQ(Client(dst, "select count(*) from sessfilter where USERID1 is null and USERID2 is null and "
                          "USERIDR is null and USERIDM is null"),
              "1\n");
    // Every one of the session's 26 columns is NULL now.
    EXPECT_EQ(Client(dst, "select concat_ws(\",\", extensionid1, extensionid2, servicename1, servicename2, "
                          "servicetypeid1, servicetypeid2, LOCATION1, LOCATION2, TRUNKGROUPNAME1, TRUNKGROUPNAME2, "
                          "SESSIONIDTRANSFEREDFROM, SESSIONIDTRANSFEREDTO, SERVICEEXTENSION1, SERVICEEXTENSION2, "
                          "MISSEDUSERID2, NOTABLECALLID, RESPONSIBLEUSEREXTENSIONID, ORIGINATINGLEGID, DEVICEID1, "
                          "DEVICEID2, CADTEMPLATEID, CADTEMPLATEID2, ACCOUNTCODE, ACCOUNTCLIENT, accountName, "
                          "appName, \"end\") from session"),
              "end\n");
    // The flags went from 0 to 2. The gate is still open for the next run, so this record alone
    // must keep the fix from running twice.
    EXPECT_EQ(Client(dst, "select fixFlags from version"), "2\n");

    Recorder second;
    fix(second);
    EXPECT_TRUE(second.texts.empty());
    fix_null_group()->set_settings(saved);
}

} // namespace
} // namespace replicator_test
