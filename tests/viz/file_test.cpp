/*
 * Checks buffered file access, file copying and path handling against real files and the path of
 * the running program. The tests that need files share a fixture, which gives each a new folder
 * under /tmp, brackets it with LibCGlobalInit and LibCGlobalDone, and removes the folder at the
 * end. Expected failures go through one helper that turns a thrown exception into text to compare.
 */
#include "viz/viz_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/debug_capture.h"
#include "support/thrown_text.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"
#include "viz/viz_exception.h"

namespace {

namespace fs = std::filesystem;

class File_Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/viz_file_XXXXXX";
        dir = mkdtemp(tmpl);
        LibCGlobalInit();
    }
    void TearDown() override
    {
        LibCGlobalDone();
        fs::remove_all(dir);
    }
    std::string dir;
};

// When nothing is thrown the result is "(no exception)", so a call that wrongly succeeds fails the
// comparison with a readable text.
std::string exception_text(const std::function<void()>& f)
{
    return thrown_text<VIZ_Exception>(f, "(no exception)");
}

} // namespace

TEST_F(File_Test, OpenFailuresThrowWithTheSystemText)
{
    const std::string missing = dir + "/missing/file";
    EXPECT_EQ(exception_text([&] { Stdio_File f(missing.c_str(), "rb"); }),
              "unable to open file '" + missing + "' (" + strerror(ENOENT) + ")");
    Stdio_File closed;
    EXPECT_FALSE(closed.is_open());
    EXPECT_EQ(exception_text([&] { closed.check_open(); }), "file is not opened");
    EXPECT_EQ(exception_text([&] { closed.size(); }), "file is not opened");
    EXPECT_EQ(exception_text([&] { closed.seek(0, SEEK_SET); }), "file is not opened");
    // Closing a file that was never opened counts as success, while the other calls on it throw.
    EXPECT_TRUE(closed.close());
}

TEST_F(File_Test, SizeKeepsThePositionAndSeekFailsOnBadOrigin)
{
    const std::string path = dir + "/data";
    std::ofstream(path, std::ios::binary) << std::string(1234, 'a');
    Stdio_File f(path.c_str(), "rb");
    EXPECT_STREQ(f.name().c_str(), path.c_str());
    f.seek(100, SEEK_SET);
    EXPECT_EQ(f.size(), 1234);
    // Had size() moved to the end without going back, this would give 1234.
    EXPECT_EQ(ftell(f.stream()), 100);
    EXPECT_EQ(exception_text([&] { f.seek(-5, SEEK_SET); }),
              std::string("fseek error ") + strerror(EINVAL));
    char buf[10];
    EXPECT_EQ(f.read(buf, 1, sizeof buf), sizeof buf);
}

TEST_F(File_Test, FailedCloseIsLoggedAndReported)
{
    Debug_Capture capture;
    // Writes to /dev/full fail with ENOSPC, but the few bytes here stay in the stdio buffer, so
    // the error appears only when close() flushes them.
    Stdio_File f("/dev/full", "w");
    const char text[] = "no room";
    EXPECT_EQ(f.write(text, 1, sizeof text), sizeof text); // buffered
    capture.clear();
    EXPECT_FALSE(f.close());
    // A failed close still leaves the object closed, so the second close below succeeds and logs
    // nothing.
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(capture.contains(std::string("[hd] File '/dev/full' cannot be closed: ") +
                                 strerror(ENOSPC) + "(" + std::to_string(ENOSPC) + ")\n"))
        << capture.text();
    capture.clear();
    EXPECT_TRUE(f.close());
    EXPECT_EQ(capture.text(), "");
}

TEST_F(File_Test, WritingFormDeletesTheOldFile)
{
    const std::string path = dir + "/w";
    std::ofstream(path) << "old content";
    {
        Stdio_File f(path.c_str());
        // The inner scope closes the file, which flushes the text before it is read back. Had the
        // old bytes been kept, the line would read "new content".
        f.write("new", 1, 3);
    }
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    EXPECT_EQ(s, "new");
}

TEST_F(File_Test, CopyFile)
{
    const std::string src = dir + "/src", dst = dir + "/dst";
    std::string data(25000, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so a block copied
    // twice or to the wrong place shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    // The temporary stream is closed at the end of this statement, so all 25000 bytes are in the
    // file before the copy starts.
    std::ofstream(src, std::ios::binary) << data;
    viz_copy_file(src.c_str(), dst.c_str());
    EXPECT_EQ(system(("cmp -s " + src + " " + dst).c_str()), 0);
    EXPECT_NE(exception_text([&] { viz_copy_file((dir + "/none").c_str(), dst.c_str()); }),
              "(no exception)");
}

TEST(Paths, NormaliseCompareAndFolder)
{
    struct Case {
        const char* in;
        const char* normalised;
    };
    // Runs of forward slashes shrink to one, even at the start, while double backslashes stay as
    // they are.
    for (const Case& c : std::vector<Case>{{"a///b", "a/b"},
                                           {"//server/share//x/", "/server/share/x/"},
                                           {"a\\\\b", "a\\\\b"},
                                           {"", ""},
                                           {"plain", "plain"}})
        EXPECT_STREQ(viz_normalize_path(c.in).c_str(), c.normalised) << c.in;
    EXPECT_EQ(viz_compare_paths("/var//log/x", "/var/log/x"), 0);
    EXPECT_NE(viz_compare_paths("/var/log/x", "/var/log/y"), 0);

    struct Dir_Case {
        const char* path;
        const char* dir;
    };
    // The cut comes after the last separator of either kind, and that separator is kept: "a/b\\c"
    // gives "a/b\\". Without a separator the result is empty.
    for (const Dir_Case& c : std::vector<Dir_Case>{{"C:\\dir\\file.ini", "C:\\dir\\"},
                                                   {"/usr/lib/libVelmora.so", "/usr/lib/"},
                                                   {"file.ini", ""},
                                                   {"/file", "/"},
                                                   {"a/b\\c", "a/b\\"},
                                                   {"dir/", "dir/"}})
        EXPECT_STREQ(VIZ_Get_File_Dir(c.path).c_str(), c.dir) << c.path;
}

TEST(Paths, ModuleFileNameIsTheProgram)
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, so the string is built from the returned length.
    EXPECT_EQ(std::string(VIZ_Get_Module_File_Name().c_str()), std::string(buf, static_cast<size_t>(n)));
    // The suffix is added to the full program name; an existing extension would not be replaced.
    EXPECT_EQ(std::string(VIZ_Debug_Manager::default_settings_file().c_str()),
              std::string(buf, static_cast<size_t>(n)) + ".ini");
}
