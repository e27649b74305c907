// The save descriptor of a record moved out of Download: its text reads back
// whole before its padding, the file that carries it is reused from
// record to record instead of being made and removed, and what is left over
// (a spare gone, a worker idle) ends with nothing in the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoding_test_util.h"
#include "engine/storage/save_descriptor.h"
#include "engine/storage/spare_files.h"
#include "viz/lib_c_global.h"
#include "viz/viz_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace decoding_test;

class SaveDescriptorTest : public ::testing::Test {
public:
    void SetUp() override
    {
        LibCGlobalInit();
        download = temp.path() + "/Download/";
        fs::create_directories(download);
    }
    void TearDown() override
    {
        SpareFiles::Release();
        LibCGlobalDone();
    }
    std::string Save(int n) const { return download + "00000000000" + std::to_string(n) + ".savedescr"; }
    // The text before its padding: a file written from a spare is padded
    // with NUL bytes up to a multiple of 512 bytes (what readers of mark
    // files cut off); the first one of a folder is not.
    std::string Read(const std::string& path) const
    {
        const std::vector<uint8_t> raw = ReadBytes(path);
        const std::string bytes(raw.begin(), raw.end());
        const size_t end = bytes.find('\0');
        if (end != std::string::npos) {
            EXPECT_EQ(bytes.size() % 512, 0u) << path;
            EXPECT_EQ(bytes.find_first_not_of('\0', end), std::string::npos) << path;
        }
        return bytes.substr(0, end);
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(download))
            names.push_back(e.path().filename().string());
        return names;
    }
    static ino_t Inode(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    }

    TempDir temp;
    std::string download;
};

TEST_F(SaveDescriptorTest, TextsReadBackWholeFromOneReusedFile)
{
    // A long text, a short one after it, one past the padding's block.
    const std::vector<std::string> texts = {std::string(300, 'a') + "/000000000001", "/b/000000000002",
                                            std::string(700, 'c') + "/000000000003", "/d/000000000004"};
    ino_t reused = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        SaveDescriptor::Write(Save(int(i)).c_str(), texts[i].c_str());
        EXPECT_EQ(Read(Save(int(i))), texts[i]);
        // The first record's file is the one every later record reuses.
        if (i == 0)
            reused = Inode(Save(int(i)));
        EXPECT_EQ(Inode(Save(int(i))), reused);
        SaveDescriptor::Drop(Save(int(i)).c_str());
        EXPECT_FALSE(fs::exists(Save(int(i))));
        // Only the hidden spare is left while the worker goes on.
        ASSERT_EQ(Names().size(), 1u);
        EXPECT_EQ(Names()[0].rfind(".savedescr.tmp", 0), 0u);
    }
    SpareFiles::Release();
    EXPECT_TRUE(Names().empty());
}

TEST_F(SaveDescriptorTest, ARewriteAndALostSpareEndWithTheNewTextAndNoLeftover)
{
    SaveDescriptor::Write(Save(1).c_str(), "/x/000000000001");
    SaveDescriptor::Drop(Save(1).c_str());
    // The record's place planned again while its save descriptor stands.
    SaveDescriptor::Write(Save(2).c_str(), "/x/000000000002");
    SaveDescriptor::Write(Save(2).c_str(), "/x/000000000003");
    EXPECT_EQ(Read(Save(2)), "/x/000000000003");
    SaveDescriptor::Drop(Save(2).c_str());

    // The spare removed under the worker (a cleanup): the next record's text
    // is written anew, and nothing stray is left.
    for (const std::string& name : Names())
        fs::remove(download + name);
    SaveDescriptor::Write(Save(4).c_str(), "/x/000000000004");
    EXPECT_EQ(Read(Save(4)), "/x/000000000004");
    SaveDescriptor::Drop(Save(4).c_str());
    SpareFiles::Release();
    EXPECT_TRUE(Names().empty());
}

// A record whose index insert failed keeps its save descriptor (the scan
// finishes it from there) while the worker goes on with other records, and
// a save descriptor written again replaces the spare's file: neither may
// end up carrying another record's text, nor give its text to another.
TEST_F(SaveDescriptorTest, ADescriptorLeftInPlaceOrWrittenAgainKeepsItsOwnText)
{
    SaveDescriptor::Write(Save(1).c_str(), "/x/000000000001");
    SaveDescriptor::Drop(Save(1).c_str());

    // Record 2 goes out through the spare and stays.
    SaveDescriptor::Write(Save(2).c_str(), "/x/000000000002");
    for (int n = 3; n <= 6; ++n) {
        SCOPED_TRACE(n);
        SaveDescriptor::Write(Save(n).c_str(), ("/x/00000000000" + std::to_string(n)).c_str());
        EXPECT_EQ(Read(Save(n)), "/x/00000000000" + std::to_string(n));
        SaveDescriptor::Drop(Save(n).c_str());
        EXPECT_EQ(Read(Save(2)), "/x/000000000002");
    }

    // Record 7 planned twice while its save descriptor stands.
    SaveDescriptor::Write(Save(7).c_str(), "/x/000000000007");
    SaveDescriptor::Write(Save(7).c_str(), "/x/000000000008");
    SaveDescriptor::Drop(Save(7).c_str());
    SaveDescriptor::Write(Save(9).c_str(), "/x/000000000009");
    EXPECT_EQ(Read(Save(9)), "/x/000000000009");
    SaveDescriptor::Drop(Save(9).c_str());

    EXPECT_EQ(Read(Save(2)), "/x/000000000002");
    SpareFiles::Release();
    EXPECT_EQ(Names(), std::vector<std::string>{fs::path(Save(2)).filename().string()});
}

// A save descriptor replaced, while its record is processed, by another
// file (a second name of a file outside the archive, or a file of another
// user moved in) comes back as the worker's spare; that file is never
// written: the next record's text goes into a file of its own, and the
// outside file keeps its bytes and loses the name in Download.
TEST_F(SaveDescriptorTest, ASpareThatIsNotOursAloneIsNeverWritten)
{
    const std::string outside_dir = temp.path() + "/OUTSIDE/";
    fs::create_directories(outside_dir);
    const std::string content = "a file outside the archive, not ours to write\n";
    struct Row {
        const char* name;
        // Whether the spare is held open when it comes back (it went out as
        // the replaced save descriptor), or opened by its name at its reuse.
        bool held;
        // How the other file takes the save descriptor's name.
        enum { outside_link,
               foreign_owner } kind;
    };
    const Row rows[] = {
        {"outside link, spare opened by name", false, Row::outside_link},
        {"outside link, spare held open", true, Row::outside_link},
        {"another user's file, spare opened by name", false, Row::foreign_owner},
        {"another user's file, spare held open", true, Row::foreign_owner},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.kind == Row::foreign_owner && ::geteuid() != 0) {
            // Only root can give a file away.
            continue;
        }
        SpareFiles::Release();
        // The first save descriptor of the folder is written without a
        // spare, the second through the one the first left.
        const std::string replaced = Save(++n);
        SaveDescriptor::Write(replaced.c_str(), "/x/first");
        if (row.held) {
            SaveDescriptor::Drop(replaced.c_str());
            SaveDescriptor::Write(Save(++n).c_str(), "/x/second");
        }
        const std::string victim = Save(n);
        const std::string outside = outside_dir + std::to_string(n);
        WriteBytes(outside, content.data(), content.size());
        fs::remove(victim);
        if (row.kind == Row::outside_link) {
            fs::create_hard_link(outside, victim);
        } else {
            ASSERT_EQ(::chown(outside.c_str(), 54321, 54321), 0);
            fs::rename(outside, victim);
        }
        // Held open from here on: the other user's file loses its one name.
        Fd kept(::open(victim.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(kept.fd, 0);
        SaveDescriptor::Drop(victim.c_str());

        const std::string next = Save(++n);
        SaveDescriptor::Write(next.c_str(), "/x/next");
        EXPECT_EQ(Read(next), "/x/next");
        EXPECT_NE(Inode(next), Inode(outside));
        std::string bytes(content.size() + 16, '\0');
        bytes.resize(size_t(std::max<ssize_t>(0, ::pread(kept.fd, bytes.data(), bytes.size(), 0))));
        EXPECT_EQ(bytes, content);
        struct stat st;
        ASSERT_EQ(::fstat(kept.fd, &st), 0);
        EXPECT_EQ(st.st_nlink, row.kind == Row::outside_link ? 1u : 0u);
        SaveDescriptor::Drop(next.c_str());
    }
    SpareFiles::Release();
    EXPECT_TRUE(Names().empty());
}

} // namespace
