// Opening a file for writing as the process's own: whatever another account
// placed at the name (a link, a second name of a file, a FIFO, its own file)
// is refused with the reason, and the file it leads to is left as it was.
#include "platform/trust/own_file.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Two table-like tests run against real entries in a temporary folder. The first plants one kind
// of entry at a fixed name, calls OpenOwnFile on it, then checks the descriptor, the reason and a
// neighbouring file that links could reach. The second fills a work folder, passes it to
// HandOverFolder and compares the reported removals and the owner of each path. Rows share the
// folder, so each must clear its name before the next plants there.
TEST(OwnFile, WritesOnlyAFreshFileOrItsOwnRegularFile)
{
    Temp_Folder dir;
    const std::string victim = dir / "victim";
    struct Row {
        const char* name;
        // Returns void because ASSERT_ macros can only be used in a function that returns nothing.
        std::function<void(const std::string&)> plant;
        const char* reason; // nullptr: opened
    };
    const Row rows[] = {
        {"nothing there", [](const std::string&) {}, nullptr},
        {"its own file", [](const std::string& at) { std::ofstream(at) << "old text\n"; }, nullptr},
        {"a link to another file", [&](const std::string& at) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); },
         " is a symbolic link"},
        {"a dangling link",
         [&](const std::string& at) { ASSERT_EQ(::symlink((dir / "made-through").c_str(), at.c_str()), 0); },
         " is a symbolic link"},
        {"a second name of another file",
         [&](const std::string& at) { ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0); },
         " has other names (hard links)"},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, " is not a regular file"},
        {"a folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); }, ": Is a directory"},
        {"another account's file",
         [](const std::string& at) {
             std::ofstream(at) << "theirs\n";
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
             }
         },
         " is owned by uid 65534, not by the account that writes it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name) == "another account's file" && ::geteuid() != 0)
            continue; // only root can give a file away
        {
            // Written anew for each row, so damage in one row cannot show up as a failure in the
            // next.
            std::ofstream(victim) << "precious\n";
        }
        const std::string at = dir / "the.log";
        row.plant(at);
        std::string why;
        const int fd = OpenOwnFile(AT_FDCWD, at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, &why);
        if (row.reason) {
            EXPECT_EQ(fd, -1);
            // A match at position 0 makes this a prefix test: the message must start with the path
            // and the reason, but may go on after them.
            EXPECT_EQ(why.rfind(at + row.reason, 0), 0u) << why;
        } else {
            ASSERT_GE(fd, 0) << why;
            EXPECT_EQ(::write(fd, "new\n", 4), 4);
            ::close(fd);
            // Also shows that O_TRUNC took effect: over "old text\n", four bytes without
            // truncation would leave "new\ntext\n".
            EXPECT_EQ(file_text(at), "new\n");
        }
        EXPECT_EQ(file_text(victim), "precious\n");
        // O_CREAT through the dangling link would have made this file.
        EXPECT_FALSE(::access((dir / "made-through").c_str(), F_OK) == 0);
        // Removes a link itself, not its target, and a folder as well, so the name is free for the
        // next row.
        std::filesystem::remove_all(at);
    }
}

TEST(OwnFile, HandingOverAFolderRemovesLinksAndLeavesSecondNames)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another account";
    Temp_Folder dir;
    const std::string victim = dir / "victim";
    const std::string work = dir / "work";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((work + "/sub").c_str(), 0700), 0);
    std::ofstream(work + "/file") << "x";
    std::ofstream(work + "/sub/file") << "x";
    ASSERT_EQ(::symlink(victim.c_str(), (work + "/link").c_str()), 0);
    // Leads back to the folder that holds the work folder, so following it would change an owner
    // outside the tree.
    ASSERT_EQ(::symlink(dir.path().c_str(), (work + "/sub/folder-link").c_str()), 0);
    // Shares its inode with the victim: a chown through this name would give the victim away too.
    ASSERT_EQ(::link(victim.c_str(), (work + "/second-name").c_str()), 0);
    std::string why;
    std::vector<std::string> removed;
    ASSERT_TRUE(HandOverFolder(
        work, 65534, 65534, [&](const std::string& entry) { removed.push_back(entry); }, &why))
        << why;
    // The second name must not be reported, since it stays in place.
    EXPECT_EQ(removed, (std::vector<std::string>{work + "/link (a symbolic link)", work + "/sub/folder-link (a symbolic link)"}));
    auto owner = [](const std::string& path) {
        struct stat s {};
        // lstat looks at the entry itself, not at a link's target; ~0u stands for a path that
        // cannot be read, here a removed one.
        return ::lstat(path.c_str(), &s) == 0 ? s.st_uid : ~0u;
    };
    struct Row {
        const char* name;
        uid_t uid;
    };
    // The empty name is the work folder itself; uid 0 on the second name shows it kept its owner.
    for (const Row& row : {Row{"", 65534}, Row{"/file", 65534}, Row{"/sub", 65534}, Row{"/sub/file", 65534},
                           Row{"/link", ~0u}, Row{"/sub/folder-link", ~0u}, Row{"/second-name", 0}})
        EXPECT_EQ(owner(work + row.name), row.uid) << row.name;
    EXPECT_EQ(owner(victim), 0u);
    EXPECT_EQ(owner(dir.path()), 0u);
}

} // namespace
