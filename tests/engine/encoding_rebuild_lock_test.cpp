// The rebuild's lock file on a storage root, as archivers sharing the root
// see it: a rebuild killed half-way is taken up by whichever archiver on the
// root passes next (no restart), a live one elsewhere is left alone, and a
// forced rebuild waits for it. The other archiver is a real process that
// holds the lock and is killed with SIGKILL. A lock file that cannot be
// opened is shown with its reason and never taken for another rebuild; one
// that another account left and nobody holds is taken.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/context/engine_context.h"
#include "engine/database/database_manager.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/rebuild_lock.h"
#include "engine_test_util.h"
#include "support/lock_held_elsewhere.h"
#include "support/record_description.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;

// The manager's rebuild as seen from the thread: begun, ended, counted.
class Recording_Index : public EncodingIndex {
public:
    std::vector<std::string> calls;
    int state = kDbReady;

    int GetState() override { return state; }
    void Init(const ViviZuruvodSettings&) override {}
    bool RebuildMarked() override { return false; }
    void RepairMp3Names() override {}
    uint64_t BeginRebuild(bool force, bool& rows_kept) override
    {
        calls.push_back(force ? "BeginRebuild(force)" : "BeginRebuild");
        rows_kept = true;
        state = kDbRebuilding;
        return 0;
    }
    bool EndRebuild(uint64_t&) override
    {
        calls.push_back("EndRebuild");
        state = kDbReady;
        return true;
    }
    uint64_t Generation() override { return 0; }
    uint64_t FilledGeneration() override { return 0; }
    void AddFile(const VIZ_String&, DescriptionParser&) override {}
    void SetStatus(const VIZ_String&) override {}
    void NoteProblem(const VIZ_String& problem) override { calls.push_back(std::string("NoteProblem ") + problem.c_str()); }
    bool HasRecord(const VIZ_String&) override { return false; }
};

// Another archiver's rebuild: a child process that holds the root's lock
// until it is killed.
class Other_Rebuilder : public LockHeldElsewhere {
public:
    explicit Other_Rebuilder(const std::string& root)
        // Kept for the child's life, which ends by SIGKILL.
        : LockHeldElsewhere([&root] { return (new RebuildLock(root))->Take() == 0; })
    {
    }
};

class Rebuild_Lock_Scan : public engine_test::Engine_Fixture {
protected:
    void SetUp() override
    {
        Engine_Fixture::SetUp();
        root_ = folder_.path() + "/st/";
        ViviZuruvodParams entry;
        entry.storage_root = folder_.path();
        entry.storage_path = "/st/";
        settings_.GetArchives().push_back(entry);
        const std::string day = root_ + "im/2015/01/01/";
        fs::create_directories(day);
        fs::create_directories(root_ + "Download");
        std::ofstream(day + "000000000001.txt") << "m";
        std::ofstream(day + "000000000001.descr") << RecordDescription("im", 2015, 1, 1);
        options_.push = [this](DecodeTask* task) {
            queued_.push_back(task->file.c_str());
            delete task;
            return true;
        };
        options_.settings_file = folder_.path() + "/config.bini";
    }

    Temp_Folder folder_{"rebuild_lock"};
    std::string root_;
    ViviZuruvodSettings settings_;
    Recording_Index index_;
    EncodingThreadOptions options_;
    std::vector<std::string> queued_;
};

// An archiver that is "Ready" on the root finds, at its next pass, the lock
// file a killed rebuild left, and goes on with that rebuild to its end; the
// lock file goes with the end.
TEST_F(Rebuild_Lock_Scan, AKilledRebuildIsTakenUpByTheNextArchiverOnTheRoot)
{
    DataEncodingThread thread(&settings_, index_, options_);
    ASSERT_FALSE(thread.rebuilding());
    Other_Rebuilder other(root_);
    ASSERT_TRUE(other.held());
    // While the other rebuild lives, nothing is taken up.
    ASSERT_TRUE(thread.Scan());
    EXPECT_FALSE(thread.rebuilding());
    EXPECT_TRUE(queued_.empty());

    other.Kill();
    ASSERT_TRUE(fs::exists(RebuildLock::FileOf(root_)));
    ASSERT_TRUE(thread.Scan());
    EXPECT_TRUE(thread.rebuilding());
    EXPECT_EQ(queued_, std::vector<std::string>{root_ + "im/2015/01/01/000000000001"});
    EXPECT_TRUE(thread.FinishRebuild());
    EXPECT_FALSE(thread.rebuilding());
    EXPECT_EQ(index_.calls, (std::vector<std::string>{"BeginRebuild", "EndRebuild"}));
    EXPECT_FALSE(fs::exists(RebuildLock::FileOf(root_)));
}

// A forced rebuild does not begin while another archiver rebuilds the same
// root (two walks would race to add the same records); it begins at the
// first pass after that rebuild is gone.
TEST_F(Rebuild_Lock_Scan, AForcedRebuildWaitsForTheOtherRebuildOfTheRoot)
{
    Other_Rebuilder other(root_);
    ASSERT_TRUE(other.held());
    settings_.db_rebuild_enabled = true;
    DataEncodingThread thread(&settings_, index_, options_);
    EXPECT_FALSE(thread.rebuilding());
    ASSERT_TRUE(thread.Scan());
    EXPECT_FALSE(thread.rebuilding());
    EXPECT_TRUE(index_.calls.empty());

    other.Kill();
    ASSERT_TRUE(thread.Scan());
    EXPECT_TRUE(thread.rebuilding());
    EXPECT_EQ(index_.calls, std::vector<std::string>{"BeginRebuild(force)"});
    EXPECT_TRUE(thread.FinishRebuild());
    EXPECT_FALSE(settings_.db_rebuild_enabled);
}

// The rebuild's lock file as another account (or a link) left it; the
// archiver that checks is a forked process, which as root becomes an
// account of the root folder's group first.
struct Rebuild_Lock_File_Row {
    const char* name;
    // Run in this process before the check (folder: the test's folder,
    // root: the storage root in it).
    void (*prepare)(const std::string& folder, const std::string& root);
    // The rebuild runs; otherwise what the status shows for the lock file
    // (after "Data Archive Status: Error on <root>.rebuild: ").
    bool runs;
    const char* shown;
    // Only root can leave a file of another account here.
    bool root_only = false;
};

void PrintTo(const Rebuild_Lock_File_Row& row, std::ostream* out) { *out << row.name; }

// As root: the folders open to the group's account that checks, the
// storage tree the group's (the root folder itself with root_mode).
void OpenToTheGroup(const std::string& folder, const std::string& root, mode_t root_mode)
{
    if (::geteuid() != 0)
        return;
    ::chmod(folder.c_str(), 0755);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        ::chown(entry.path().c_str(), 0, 65534);
        ::chmod(entry.path().c_str(), entry.is_directory() ? 02775 : 0664);
    }
    ::chown(root.c_str(), 0, 65534);
    ::chmod(root.c_str(), root_mode);
}

// As root: ".rebuild" made by nobody (0644, as a rebuild of an older
// version left it). Otherwise: a file of this account without any write
// access.
void LeaveOtherAccountsLock(const std::string& folder, const std::string& root, mode_t root_mode)
{
    OpenToTheGroup(folder, root, root_mode);
    const std::string file = RebuildLock::FileOf(root);
    std::ofstream{file};
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0444);
        return;
    }
    ::chown(file.c_str(), 65534, 65534);
    ::chmod(file.c_str(), 0644);
}

const Rebuild_Lock_File_Row kRebuildLockFileRows[] = {
    {"OtherAccountNobodyHolds",
     [](const std::string& folder, const std::string& root) { LeaveOtherAccountsLock(folder, root, 02775); }, true,
     ""},
    // The folder is not the group's: the file can be neither written nor
    // made anew (as root only: a file of this account could be).
    {"OtherAccountInAFolderNotTheGroups",
     [](const std::string& folder, const std::string& root) { LeaveOtherAccountsLock(folder, root, 0755); }, false,
     "Can't open the rebuild lock: Permission denied (the index rebuild waits)", true},
    {"DanglingLinkAtTheName",
     [](const std::string& folder, const std::string& root) {
         OpenToTheGroup(folder, root, 02775);
         ::symlink("nowhere", RebuildLock::FileOf(root).c_str());
     },
     false, "Can't open the rebuild lock: Too many levels of symbolic links (the index rebuild waits)"},
};

class Rebuild_Lock_File : public Rebuild_Lock_Scan, public ::testing::WithParamInterface<Rebuild_Lock_File_Row> {};

TEST_P(Rebuild_Lock_File, IsShownWithItsReasonOrTaken)
{
    const Rebuild_Lock_File_Row& row = GetParam();
    if (row.root_only && ::geteuid() != 0)
        GTEST_SKIP() << "only root can leave a file of another account";
    row.prepare(folder_.path(), root_);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(answer[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65533) != 0))
            ::_exit(2);
        engine_test::Fake_Host host;
        EngineContext::instance()->SetHost(&host);
        EngineContext::instance()->SetStatus(kStatusReady);
        settings_.db_rebuild_enabled = true;
        std::string report;
        {
            DataEncodingThread thread(&settings_, index_, options_);
            const bool scanned = thread.Scan();
            report = std::string(scanned && thread.rebuilding() ? "runs" : "waits") + "\n" + host.statuses().back();
            std::error_code ec;
            struct stat st;
            if (thread.rebuilding() && ::stat(RebuildLock::FileOf(root_).c_str(), &st) == 0)
                report += (st.st_mode & 0777) == 0664 ? "\nthe group's" : "\nnot the group's";
            if (thread.rebuilding())
                report += thread.FinishRebuild() && !thread.rebuilding() && !fs::exists(RebuildLock::FileOf(root_), ec)
                    ? "\nended"
                    : "\nnot ended";
        }
        EngineContext::instance()->SetHost(nullptr);
        (void)!::write(answer[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, size_t(n));
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checking process failed: " << status;
    if (row.runs) {
        EXPECT_EQ(report.rfind("runs\nReindexing directory " + root_, 0), 0u) << report;
        EXPECT_NE(report.find("\nthe group's\nended"), std::string::npos) << report;
    } else {
        EXPECT_EQ(report, "waits\nData Archive Status: Error on " + RebuildLock::FileOf(root_) + ": " + row.shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Rebuild_Lock_File, ::testing::ValuesIn(kRebuildLockFileRows),
                         [](const ::testing::TestParamInfo<Rebuild_Lock_File_Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
