// The rebuild's lock file on a storage root, as archivers sharing the root
// see it: a rebuild killed half-way is taken up by whichever archiver on the
// root passes next (no restart), a live one elsewhere is left alone, and a
// forced rebuild waits for it. The other archiver is a real process that
// holds the lock and is killed with SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database/database_manager.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/rebuild_lock.h"
#include "engine_test_util.h"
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
    bool HasRecord(const VIZ_String&) override { return false; }
};

// Another archiver's rebuild: a child process that holds the root's lock
// until it is killed.
class Other_Rebuilder {
public:
    explicit Other_Rebuilder(const std::string& root)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            RebuildLock lock(root);
            const char taken = lock.Take() ? 'y' : 'n';
            (void)!::write(ready[1], &taken, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char taken = 0;
        held_ = ::read(ready[0], &taken, 1) == 1 && taken == 'y';
        ::close(ready[0]);
    }
    ~Other_Rebuilder() { Kill(); }
    bool held() const { return held_; }
    void Kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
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

} // namespace
