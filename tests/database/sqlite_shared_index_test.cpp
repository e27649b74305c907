// One SQLite index file named by several archivers: processes that open a
// new index together make its schema once, and every record each of them
// adds lands in the one file the others (and the sqlite3 command) read. The
// archivers are forked processes released together, so that their schema
// checks overlap.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/sqlite_cli.h"
#include "engine/database/description_parser.h"
#include "engine/database/sqlite_adapter.h"
#include "viz/viz_exception.h"

namespace {

using db_test::kTime;
using db_test::Sqlite3;

constexpr int kArchivers = 4;
constexpr int kRounds = 5;

// What one forked archiver reports through its pipe.
struct Outcome {
    int ok = 0;
    int created = 0;
    char failure[240] = {};
};

class Sqlite_Shared_Index : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
    }

    // Forks an archiver that waits for a byte on go, then opens db, checks
    // its schema and adds one record at path; its Outcome goes to report.
    pid_t Archiver(int go, int report, const std::string& db, const std::string& descr, const std::string& path)
    {
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        Outcome out;
        char byte;
        if (::read(go, &byte, 1) == 1) {
            try {
                DescriptionParser description(descr.c_str());
                if (!description.Parse())
                    throw VIZ_Exception("the description does not parse");
                const std::string folder = db.substr(0, db.rfind('/') + 1);
                SqliteDataBaseInterfaceAdapter index(folder.c_str(), db.c_str());
                index.SetArchiveRoots({folder.c_str()});
                out.created = index.Create(false) ? 1 : 0;
                index.AddRecord("qv1", path.c_str(), description);
                out.ok = 1;
            } catch (const VIZ_Exception& e) {
                std::snprintf(out.failure, sizeof out.failure, "%s", e.message().c_str());
            }
        }
        const ssize_t written = ::write(report, &out, sizeof out);
        ::_exit(written == ssize_t(sizeof out) ? 0 : 1);
    }
};

TEST_F(Sqlite_Shared_Index, ArchiversOpeningANewIndexTogetherMakeItOnceAndAllWriteIntoIt)
{
    const std::string descr = Write("record.descr", "<description><data type=\"im\">" + std::string(kTime) + "<from><user boxId=\"1\" dbId=\"2\"/></from></data></description>");
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string db = folder / ("round" + std::to_string(round) + "/archive.db");
        Write("round" + std::to_string(round) + "/.keep", "");
        int go[2], report[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(report), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < kArchivers; ++i)
            pids.push_back(Archiver(go[0], report[1], db,
                                    descr, folder / ("storage/qv1/im/2010/05/06/" + std::to_string(i) + ".txt")));
        ::close(go[0]);
        ::close(report[1]);
        const std::string bytes(kArchivers, 'g');
        ASSERT_EQ(::write(go[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::close(go[1]);
        int made = 0;
        for (int i = 0; i < kArchivers; ++i) {
            Outcome out;
            ASSERT_EQ(::read(report[0], &out, sizeof out), ssize_t(sizeof out)) << "an archiver ended without a word";
            EXPECT_EQ(out.ok, 1) << out.failure;
            made += out.created;
        }
        ::close(report[0]);
        for (const pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_EQ(made, 1) << "the schema was made by " << made << " archivers";
        EXPECT_EQ(Sqlite3(db, "select count(*), count(distinct FILENAME) from media;"),
                  std::to_string(kArchivers) + "|" + std::to_string(kArchivers) + "\n");
    }
}

} // namespace
