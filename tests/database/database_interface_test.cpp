// The public layer of the database interface over a recording back end: the
// calls AddRecord makes for each kind of party, the "dbi" log lines, the
// re-entrant mutex and the base forms of the optional operations.
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/fake_database.h"
#include "support/debug_capture.h"
#include "viz/viz_debug.h"

namespace {

// Checks which back-end operations the public database calls make, and in what order, using a fake
// adapter that writes each one to a shared log. AddRecordTable parses a description with one kind
// of party and compares the log with the calls its PartiesCase lists. The Interface tests cover
// the debug lines, the base form of ExecuteSql and the mutex. The log lives apart from the
// adapter, so it can still be read when the adapter is gone and then shows the destruction too.
struct PartiesCase {
    const char* name;
    const char* type;
    std::string parties; // the lines inside <from>
    std::vector<std::string> calls;
};

void PrintTo(const PartiesCase& c, std::ostream* os) { *os << c.name; }

std::vector<PartiesCase> PartiesCases()
{
    // The last argument of a participant call is 1 for a party of <from>; 100 is the media id. For
    // type im an external address is cut at its first slash, so a@b/res/x is stored as a@b, while
    // the callrec phone a/b stays whole. A group that has neither a name nor an agent needs no
    // user lookup.
    return {
        {"user", "callrec", "<user boxId=\"1\" dbId=\"2\" name=\"Ann\"/>", {"AddMedia(qv1,/s/qv1/callrec/2010/05/06/1.wav,callrec)", "GetUserId(1,2,Ann)", "AddUserParticipant(100,1001,1)"}},
        {"group_without_agent", "callrec", "<group boxId=\"3\" dbId=\"4\" name=\"\"/>", {"AddMedia(qv1,/s/qv1/callrec/2010/05/06/1.wav,callrec)", "GetGroupId(3,4,)", "AddGroupParticipant(100,2001,1)"}},
        // A named group shows its name, so it is stored with the user 0/0.
        {"group_with_display_only", "callrec", "<group boxId=\"3\" dbId=\"4\" name=\"Sales\"/>", {"AddMedia(qv1,/s/qv1/callrec/2010/05/06/1.wav,callrec)", "GetGroupId(3,4,Sales)", "GetUserId(0,0,)", "AddUserGroupParticipant(100,1002,2001,1)"}},
        {"group_with_agent", "callrec", "<group boxId=\"3\" dbId=\"4\" name=\"\" agentboxId=\"5\" agentdbId=\"6\" agentname=\"Bob\"/>", {"AddMedia(qv1,/s/qv1/callrec/2010/05/06/1.wav,callrec)", "GetGroupId(3,4,)", "GetUserId(5,6,Bob)", "AddUserGroupParticipant(100,1002,2001,1)"}},
        {"im_external_with_slash", "im", "<external address=\"a@b/res/x\"/>", {"AddMedia(qv1,/s/qv1/callrec/2010/05/06/1.wav,im)", "AddExternalParticipant(100,a@b,1)"}},
        {"im_external_without_slash", "im", "<external address=\"a@b\"/>", {"AddMedia(qv1,/s/qv1/callrec/2010/05/06/1.wav,im)", "AddExternalParticipant(100,a@b,1)"}},
        {"callrec_external_with_slash", "callrec", "<external phone=\"a/b\"/>", {"AddMedia(qv1,/s/qv1/callrec/2010/05/06/1.wav,callrec)", "AddExternalParticipant(100,a/b,1)"}},
    };
}

class AddRecordTable : public db_test::Runtime_Fixture, public ::testing::WithParamInterface<PartiesCase> {};

TEST_P(AddRecordTable, CallsTheBackEndInOrder)
{
    const PartiesCase& c = GetParam();
    DescriptionParser d(Write("d.descr", std::string("<data type=\"") + c.type + "\"><from>" + c.parties + "</from><to><external address=\"x\"/></to></data>")
                            .c_str());
    ASSERT_TRUE(d.Parse());
    auto log = std::make_shared<db_test::Fake_Log>();
    {
        // Local to this block, so that the destructor has written its "~adapter" line before the
        // log is read.
        db_test::Fake_Adapter a(log);
        EXPECT_EQ(a.AddRecord("qv1", "/s/qv1/callrec/2010/05/06/1.wav", d), 100);
    }
    // Adds what the rows have in common: the recipient x comes after the parties of <from>, with 0
    // as its last argument.
    std::vector<std::string> expected = c.calls;
    expected.push_back("AddExternalParticipant(100,x,0)");
    expected.push_back("~adapter");
    EXPECT_EQ(log->lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Parties, AddRecordTable, ::testing::ValuesIn(PartiesCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class Interface : public db_test::Runtime_Fixture {
protected:
    std::shared_ptr<db_test::Fake_Log> log = std::make_shared<db_test::Fake_Log>();
};

TEST_F(Interface, PublicOperationsLogOnDbiAndReachTheBackEnd)
{
    VIZ_Debug_Settings s;
    s.max_level = 2;
    s.flags = 0;
    // The group gets its settings before the first operation, because the lines are looked for in
    // the captured text below.
    VIZ_Debug_Manager::instance()->set_group_settings("dbi", s, true);
    Debug_Capture capture;
    db_test::Fake_Adapter a(log);
    EXPECT_FALSE(a.Create(true));
    a.StartRebuild();
    a.DoneRebuild();
    EXPECT_TRUE(a.Destroy());
    EXPECT_EQ(a.GetLastProcessedFile("/s/qv1/"), "");
    DbRows rows;
    EXPECT_TRUE(a.ExecuteSql("select 1", &rows, nullptr));
    EXPECT_EQ(a.GetFileName(9), "/a/f.wav");
    a.AddCadEntry(3, "XXXXX-00-00000-000", "n", "v", "d");
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"DoCreate(force)", "DoStartRebuild()", "DoDoneRebuild()", "DoDestroy()", "DoGetLastProcessedFile(/s/qv1/)", "DoExecuteSql(select 1)", "DoGetFileName(9)", "AddCad(3,XXXXX-00-00000-000,n,v,d)"}));
    const std::string text = capture.text();
    for (const char* line : {"[DataBaseInterface::Create] rebuild enabled\n", "[DataBaseInterface::StartRebuild]\n",
                             "[DataBaseInterface::DoneRebuild]\n", "[DataBaseInterface::Destroy]\n",
                             "[DataBaseInterface::GetLastProcessedFile] path: /s/qv1/\n",
                             "[DataBaseInterface::ExecuteSql]select 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // GetFileName did reach the back end, as DoGetFileName(9) in the log shows, but must leave no
    // debug line.
    EXPECT_EQ(text.find("GetFileName"), std::string::npos);
}

TEST_F(Interface, ExecuteSqlOfTheBaseIsFalse)
{
    db_test::Fake_Adapter a(log);
    // Leaves the statement to the base form, so the call that gave true in the test above now
    // gives false, without an exception.
    a.override_sql = false;
    DbRows rows;
    EXPECT_FALSE(a.ExecuteSql("select 1", &rows, nullptr));
}

// The delete calls the public GetFileName on the thread that already holds the lock. With a mutex
// that is not re-entrant this test would hang instead of failing.
TEST_F(Interface, AnOperationMayCallAnotherOnTheSameThread)
{
    db_test::Fake_Adapter a(log);
    a.DeleteRecord(4); // calls GetFileName under the mutex it holds
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"DoDeleteRecord(4)", "DoGetFileName(4)"}));
}

TEST_F(Interface, AddRecordIsOneHoldOfTheMutex)
{
    DescriptionParser d(
        Write("d.descr", "<data type=\"im\"><to><external address=\"a\"/><external address=\"b\"/></to></data>").c_str());
    ASSERT_TRUE(d.Parse());
    db_test::Fake_Adapter a(log);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    // Holds the record inside its first back-end call, with the mutex taken, until the test sets
    // release.
    a.hook = [&](const std::string& op) {
        if (op == "AddMedia") {
            inside = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread t([&] { a.AddRecord("q", "/p", d); });
    // Starting the second thread earlier could let its value in before the record, and the order
    // would then prove nothing.
    while (!inside)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A value delivered meanwhile waits until the whole record is written.
    std::thread cad([&] { a.AddCadEntry(1, "c", "n", "v", "d"); });
    // Gives the second thread time to reach the mutex. If it is slower than this the test still
    // passes, only without having made it wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    t.join();
    cad.join();
    // The value comes last although it was sent during AddMedia. A lock taken anew for each
    // back-end call could let it in between the two participants.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"AddMedia(q,/p,im)", "AddExternalParticipant(100,a,0)", "AddExternalParticipant(100,b,0)", "AddCad(1,c,n,v,d)"}));
}

} // namespace
