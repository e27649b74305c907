// Opening beneath a folder: a link at the name or at any folder on the way,
// and a way out of the folder, are refused by the kernel's lookup and by
// the walk that stands in for it alike; names inside are opened, made and
// reached as folders of a name.
#include "viz/viz_beneath.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

using Opener = int (*)(int, const char*, int, mode_t);

struct OpenerRow {
    const char* name;
    Opener open;
};

// Each test runs once per OpenerRow on a fresh tree: root with real entries and links, and outside
// beside it as the place that no lookup may reach.
class VizBeneath : public ::testing::TestWithParam<OpenerRow> {
protected:
    void SetUp() override
    {
        root_ = dir_ / "root";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_ / "outside").c_str(), 0755), 0);
        std::ofstream(root_ + "/sub/file") << "inside\n";
        std::ofstream(dir_ / "outside/file") << "outside\n";
        ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (root_ + "/folder-link").c_str()), 0);
        // The target lies within root, so a refusal here shows that links are refused as such and
        // not only for leading out.
        ASSERT_EQ(::symlink("sub", (root_ + "/inner-link").c_str()), 0);
        ASSERT_EQ(::symlink((dir_ / "outside/file").c_str(), (root_ + "/sub/file-link").c_str()), 0);
        // Nothing exists at the target, so an open with O_CREAT that followed the link would
        // create outside/made.
        ASSERT_EQ(::symlink((dir_ / "outside/made").c_str(), (root_ + "/sub/dangling").c_str()), 0);
        ASSERT_EQ(::mkfifo((root_ + "/sub/fifo").c_str(), 0666), 0);
        // O_PATH gives a descriptor that serves as the starting point of lookups and needs no read
        // permission on the folder.
        folder_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder_, 0);
    }
    void TearDown() override
    {
        // Still -1 when an earlier assertion ended SetUp, since TearDown runs even then.
        if (folder_ >= 0)
            ::close(folder_);
    }

    Temp_Folder dir_;
    std::string root_;
    int folder_ = -1;
};

TEST_P(VizBeneath, FollowsNoLinkAndLeavesNotTheFolder)
{
    struct Row {
        const char* name;
        const char* path;
        int flags;
        int error; // 0: opened
    };
    // Kept in a named string because the row stores only the c_str() pointer.
    const std::string absolute = dir_ / "outside/file";
    // ELOOP marks a link met on the way or at the end, EXDEV a path that leaves the folder. The
    // rows share one tree, so no row before the O_EXCL one may create sub/new.
    const Row rows[] = {
        {"a file below", "sub/file", O_RDONLY, 0},
        {"a file made below", "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0},
        {"the folder itself", "", O_PATH | O_DIRECTORY, 0},
        {"a folder of a name", "sub/", O_PATH | O_DIRECTORY, 0},
        {"doubled and dotted separators", "sub//./file", O_RDONLY, 0},
        {"a link at the name", "sub/file-link", O_RDONLY, ELOOP},
        {"a dangling link, made through", "sub/dangling", O_WRONLY | O_CREAT, ELOOP},
        {"a link at a folder on the way", "folder-link/file", O_RDONLY, ELOOP},
        {"a link at a folder on the way, made through", "folder-link/new", O_WRONLY | O_CREAT, ELOOP},
        {"a link inside the folder", "inner-link/file", O_RDONLY, ELOOP},
        {"a link reached as a folder", "folder-link", O_PATH | O_DIRECTORY, ELOOP},
        {"a link reached as a path", "sub/file-link", O_PATH, ELOOP},
        {"above the folder", "../outside/file", O_RDONLY, EXDEV},
        {"above the folder from below", "sub/../../outside/file", O_RDONLY, EXDEV},
        {"an absolute path", absolute.c_str(), O_RDONLY, EXDEV},
        {"a FIFO without a writer", "sub/fifo", O_RDONLY | O_NONBLOCK, 0},
        {"a file that is not there", "sub/none", O_RDONLY, ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A value left by the previous row could otherwise pass for this row's error.
        errno = 0;
        const int fd = GetParam().open(folder_, row.path, row.flags, 0644);
        if (row.error == 0) {
            EXPECT_GE(fd, 0) << std::strerror(errno);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, row.error) << std::strerror(errno);
        }
        if (fd >= 0)
            ::close(fd);
    }
    // The error checks alone would miss a file created through a link before the call failed, so
    // the outside folder is looked at too.
    struct stat st;
    EXPECT_NE(::lstat((dir_ / "outside/made").c_str(), &st), 0);
    EXPECT_NE(::lstat((dir_ / "outside/new").c_str(), &st), 0);
}

TEST_P(VizBeneath, GivesTheFolderOfTheLastNameOnlyWhenItNamesAnEntry)
{
    std::string name;
    const int parent = VIZ_OpenParentBeneath(folder_, "sub/file", name);
    ASSERT_GE(parent, 0);
    EXPECT_EQ(name, "file");
    struct stat st;
    // root itself has no entry called file, so finding it proves that the returned descriptor is
    // sub.
    EXPECT_EQ(::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    ::close(parent);
    // An empty path and a last part of . or .. give no entry name that could be looked up in a
    // parent folder.
    for (const char* path : {"", "sub/..", ".", "sub/."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(VIZ_OpenParentBeneath(folder_, path, name), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(VIZ_OpenParentBeneath(folder_, "folder-link/file", name), -1);
    EXPECT_EQ(errno, ELOOP);
}

// Runs every test with the kernel's lookup and with the walk; the row's name ends the test's name,
// where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lookups, VizBeneath,
                         ::testing::Values(OpenerRow{"Kernel", &VIZ_OpenBeneath},
                                           OpenerRow{"Walk", &VIZ_OpenBeneathByWalk}),
                         [](const ::testing::TestParamInfo<OpenerRow>& info) { return std::string(info.param.name); });

} // namespace
