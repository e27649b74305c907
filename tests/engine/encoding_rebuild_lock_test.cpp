// The rebuild's lock file on a storage root, as archivers sharing the root
// see it: a rebuild killed half-way is taken up by whichever archiver on the
// root passes next (no restart), a live one elsewhere is left alone, and a
// forced rebuild waits for it. The other archiver is a real process that
// holds the lock and is killed with SIGKILL. Whatever stands at the lock's
// name that is no regular file this account may lock is shown with its
// reason, at once, and never taken for another rebuild; a file that another
// account left and nobody holds is taken where it stands, by one archiver
// at a time.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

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
#include "support/child_answer.h"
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

// As root: ".rebuild" made by nobody with mode (as a rebuild of an older
// version left it). Otherwise: a file of this account without any write
// access.
void LeaveOtherAccountsLock(const std::string& folder, const std::string& root, mode_t root_mode, mode_t mode = 0644)
{
    OpenToTheGroup(folder, root, root_mode);
    const std::string file = RebuildLock::FileOf(root);
    std::ofstream{file};
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0444);
        return;
    }
    ::chown(file.c_str(), 65534, 65534);
    ::chmod(file.c_str(), mode);
}

// As root: what another account of the group puts at the lock's name.
void PutAtTheName(const std::string& folder, const std::string& root, void (*make)(const std::string& file))
{
    OpenToTheGroup(folder, root, 02775);
    const std::string file = RebuildLock::FileOf(root);
    make(file);
    ::lchown(file.c_str(), 65534, 65534);
}

const Rebuild_Lock_File_Row kRebuildLockFileRows[] = {
    {"OtherAccountNobodyHolds",
     [](const std::string& folder, const std::string& root) { LeaveOtherAccountsLock(folder, root, 02775); }, true,
     ""},
    // The folder is not the group's: the file can be read and locked, but
    // not removed at the end (as root only: a file of this account could
    // be).
    {"OtherAccountInAFolderNotTheGroups",
     [](const std::string& folder, const std::string& root) { LeaveOtherAccountsLock(folder, root, 0755); }, false,
     "Can't take the rebuild lock: this account may only read it, and its folder does not let it remove it (the "
     "index rebuild waits)",
     true},
    {"OtherAccountUnreadable",
     [](const std::string& folder, const std::string& root) { LeaveOtherAccountsLock(folder, root, 02775, 0600); },
     false, "Can't take the rebuild lock: Permission denied (the index rebuild waits)", true},
    {"DanglingLinkAtTheName",
     [](const std::string& folder, const std::string& root) {
         OpenToTheGroup(folder, root, 02775);
         ::symlink("nowhere", RebuildLock::FileOf(root).c_str());
     },
     false, "Can't take the rebuild lock: not a regular file: a symbolic link (never followed) (the index rebuild waits)"},
    {"LinkToADevice",
     [](const std::string& folder, const std::string& root) {
         PutAtTheName(folder, root, [](const std::string& file) { ::symlink("/dev/zero", file.c_str()); });
     },
     false, "Can't take the rebuild lock: not a regular file: a symbolic link (never followed) (the index rebuild waits)"},
    // A FIFO has no writer to wait for: the open must not wait for one.
    {"FifoAtTheName",
     [](const std::string& folder, const std::string& root) {
         PutAtTheName(folder, root, [](const std::string& file) { ::mkfifo(file.c_str(), 0644); });
     },
     false, "Can't take the rebuild lock: not a regular file: a FIFO (the index rebuild waits)"},
    {"WritableFifoAtTheName",
     [](const std::string& folder, const std::string& root) {
         PutAtTheName(folder, root, [](const std::string& file) { ::mkfifo(file.c_str(), 0666); });
         ::chmod(RebuildLock::FileOf(root).c_str(), 0666);
     },
     false, "Can't take the rebuild lock: not a regular file: a FIFO (the index rebuild waits)"},
    {"SocketAtTheName",
     [](const std::string& folder, const std::string& root) {
         PutAtTheName(folder, root, [](const std::string& file) {
             sockaddr_un at{};
             at.sun_family = AF_UNIX;
             std::strncpy(at.sun_path, file.c_str(), sizeof at.sun_path - 1);
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             (void)!::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
             ::close(fd);
         });
     },
     false, "Can't take the rebuild lock: not a regular file: a socket (the index rebuild waits)"},
    {"FolderAtTheName",
     [](const std::string& folder, const std::string& root) {
         PutAtTheName(folder, root, [](const std::string& file) { ::mkdir(file.c_str(), 0755); });
     },
     false, "Can't take the rebuild lock: not a regular file: a folder (the index rebuild waits)"},
};

class Rebuild_Lock_File : public Rebuild_Lock_Scan, public ::testing::WithParamInterface<Rebuild_Lock_File_Row> {};

TEST_P(Rebuild_Lock_File, IsShownWithItsReasonOrTaken)
{
    const Rebuild_Lock_File_Row& row = GetParam();
    if (row.root_only && ::geteuid() != 0)
        GTEST_SKIP() << "only root can leave a file of another account";
    row.prepare(folder_.path(), root_);
    struct stat left {};
    ::lstat(RebuildLock::FileOf(root_).c_str(), &left);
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
                report += st.st_ino == left.st_ino ? "\nin place" : "\nreplaced";
            if (thread.rebuilding())
                report += thread.FinishRebuild() && !thread.rebuilding() && !fs::exists(RebuildLock::FileOf(root_), ec)
                    ? "\nended"
                    : "\nnot ended";
        }
        EngineContext::instance()->SetHost(nullptr);
        (void)!::write(answer[1], report.data(), report.size());
        ::_exit(0);
    }
    // Whatever stands at the name, the check answers at once.
    const ChildAnswer answered = AwaitChildAnswer(answer, pid);
    const std::string& report = answered.text;
    ASSERT_FALSE(answered.hung) << "the check did not answer: " << report;
    ASSERT_TRUE(answered.ok) << "the checking process failed: " << answered.status;
    if (row.runs) {
        EXPECT_EQ(report.rfind("runs\nReindexing directory " + root_, 0), 0u) << report;
        EXPECT_NE(report.find("\nin place\nended"), std::string::npos) << report;
    } else {
        EXPECT_EQ(report, "waits\nData Archive Status: Error on " + RebuildLock::FileOf(root_) + ": " + row.shown);
    }
}

// Two archivers of two accounts of the group take, at once, the lock file a
// third account left and nobody holds, again and again: the file is locked
// where it stands, so at no moment do both hold the root's lock (each
// holds it a while, then ends its rebuild and removes the file).
TEST_F(Rebuild_Lock_Scan, TwoArchiversTakingAForeignUnheldLockNeverBothHoldIt)
{
    struct Shared {
        std::atomic<int> holding, most, taken, failed, error;
    };
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    Shared* shared = new (memory) Shared{};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        LeaveOtherAccountsLock(folder_.path(), root_, 02775);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        pid_t archivers[2];
        for (int i = 0; i < 2; ++i) {
            archivers[i] = ::fork();
            ASSERT_GE(archivers[i], 0);
            if (archivers[i] != 0)
                continue;
            ::close(go[1]);
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65532 + i) != 0))
                ::_exit(2);
            char x;
            (void)!::read(go[0], &x, 1);
            RebuildLock lock(root_);
            const int error = lock.Take();
            if (error == 0) {
                const int now = ++shared->holding;
                for (int most = shared->most; now > most && !shared->most.compare_exchange_weak(most, now);) {
                }
                ++shared->taken;
                ::usleep(20000);
                --shared->holding;
                lock.Finish();
            } else if (error != EAGAIN) {
                ++shared->failed;
                shared->error = error;
            }
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(go[1]); // both start
        for (pid_t pid : archivers) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::error_code ec;
        fs::remove(RebuildLock::FileOf(root_), ec);
    }
    EXPECT_EQ(shared->most.load(), 1);
    EXPECT_GE(shared->taken.load(), 40);
    EXPECT_EQ(shared->failed.load(), 0) << std::strerror(shared->error);
    ::munmap(memory, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Rows, Rebuild_Lock_File, ::testing::ValuesIn(kRebuildLockFileRows),
                         [](const ::testing::TestParamInfo<Rebuild_Lock_File_Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
