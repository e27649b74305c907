/*
 * Checks ini parsing at two levels: stream readers that fill a caller's buffer, and the file
 * object that holds a whole text as sections. The readers return a block of zero-terminated
 * strings closed by one more zero. Small helpers turn such blocks into vectors of strings, so that
 * one comparison covers both content and order, and put a guard byte behind the buffer. The later
 * tests load real paths from a temporary folder, in child processes where a load might hang.
 */
#include "viz/viz_ini.h"

#include "support/string_list_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Splits a reader's block into its strings. n counts each string with its zero but not the closing
// zero: "a=1" and "b=2" give n = 8, and buf[8] must be the closing zero. buf must therefore be
// readable at index n.
Lines block_lines(const char* buf, size_t n)
{
    Lines out;
    size_t pos = 0;
    while (pos < n) {
        std::string s(buf + pos);
        out.push_back(s);
        pos += s.size() + 1;
    }
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and works only in
    // void functions.
    EXPECT_EQ(buf[n], '\0') << "block without its final zero";
    return out;
}

// Runs read_section on a fresh stream. The reader is told size, while the buffer has one byte
// more, whose '#' must survive.
Lines section_of(const std::string& text, const char* name, size_t size = 4096)
{
    // The range points into text and is bounded by its size, so NUL bytes are passed on as data;
    // text must outlive the stream.
    ini_buffer range{text.data(), text.data() + text.size()};
    buffer_stream s(&range);
    std::vector<char> buf(size + 1, '#');
    const size_t n = read_section(s, name, buf.data(), size);
    // Strictly less, since the closing zero at index n needs its own place inside size.
    EXPECT_LT(n, size);
    EXPECT_EQ(buf[size], '#') << "wrote beyond the buffer";
    return block_lines(buf.data(), n);
}

Lines names_of(const std::string& text, size_t size = 4096)
{
    ini_buffer range{text.data(), text.data() + text.size()};
    buffer_stream s(&range);
    std::vector<char> buf(size + 1, '#');
    const size_t n = read_section_names(s, buf.data(), size);
    EXPECT_EQ(buf[size], '#') << "wrote beyond the buffer";
    return block_lines(buf.data(), n);
}

// text is a std::string so that a case can hold a NUL byte, given with an explicit length;
// expected lists the lines in file order and is empty when nothing matches.
struct Section_Case {
    const char* what;
    std::string text;
    const char* wanted;
    Lines expected;
};

} // namespace

TEST(IniReaders, SectionKeyLines)
{
    // The name "01" finds "[P1]" because 'P' is 0x50 and '0' is 0x30, the same distance of 32 as
    // between upper and lower case letters. The length 14 in the NUL case keeps the text from
    // ending at the NUL: 4 bytes of header, 6 for the line with the NUL and 4 for "b=2".
    const std::vector<Section_Case> cases = {
        {"blanks around '=' go, trailing blanks of the value stay",
         "[s]\n  key  =  value  \n",
         "s",
         {"key=value  "}},
        {"tabs are blanks too", "[s]\n\tk\t=\tv\n", "s", {"k=v"}},
        {"the first '=' ends the key", "[s]\na = b = c\n", "s", {"a=b = c"}},
        {"blanks inside the key are kept", "[s]\na b = c\n", "s", {"a b=c"}},
        {"a line without '=' and one starting with '=' are dropped",
         "[s]\nnothing here\n=x\n  = y\nk=v\n",
         "s",
         {"k=v"}},
        {"empty lines and CR LF vanish", "[s]\r\n\r\n\r\nk=v\r\n\n\nl=w\r", "s", {"k=v", "l=w"}},
        {"comments have no syntax of their own", "[s]\n;c=1\n#d\nk=v\n", "s", {";c=1", "k=v"}},
        {"an empty value is kept", "[s]\nk=\n", "s", {"k="}},
        {"the section ends at the next header", "[s]\na=1\n[t]\nb=2\n", "t", {"b=2"}},
        {"a header with words after ']'", "[s] trailing words\na=1\n", "s", {"a=1"}},
        {"a header beginning with a blank is no header", "[s]\na=1\n [t]\nb=2\n", "s", {"a=1", "b=2"}},
        {"letters match in any case", "[SeCtIoN]\na=1\n", "section", {"a=1"}},
        {"bytes differing by exactly 32 match", "[P1]\na=1\n", "01", {"a=1"}},
        {"a longer header does not match, not even by a blank", "[s ]\na=1\n[s]\nb=2\n", "s", {"b=2"}},
        {"the first section of a name counts", "[s]\na=1\n[s]\nb=2\n", "s", {"a=1"}},
        {"a missing section gives nothing", "[s]\na=1\n", "x", {}},
        {"no final line end", "[s]\na=1", "s", {"a=1"}},
        {"a header without ']' is skipped", "[s\na=1\n[s]\nb=2\n", "s", {"b=2"}},
        {"a line holding a NUL byte is dropped",
         std::string("[s]\na=x\0y\nb=2\n", 14),
         "s",
         {"b=2"}},
        {"other binary bytes pass", "[s]\na=\x01\xff\x7f\n", "s", {"a=\x01\xff\x7f"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(section_of(c.text, c.wanted), c.expected) << c.what;
}

TEST(IniReaders, SectionNames)
{
    // Left out are the empty name, "[d" without its ']', " [e]" behind a blank and "f]" without
    // '['. The last header counts although no line end follows it.
    EXPECT_EQ(names_of("[a]\nx=1\n[b c] more\n[]\n[d\n [e]\nf]\n[g]"),
              (Lines{"a", "b c", "g"}));
    // The explicit 10 carries the text past its NUL; the name that holds the NUL is dropped and
    // the next one kept.
    EXPECT_EQ(names_of(std::string("[a\0b]\n[c]\n", 10)), Lines{"c"});
    EXPECT_EQ(names_of(""), Lines{});
    // A name that does not fit is skipped; a later, shorter one still fits.
    EXPECT_EQ(names_of("[long_name]\n[ab]\n", 6), (Lines{"ab"}));
}

TEST(IniReaders, LinesThatDoNotFitAreDroppedAndLaterOnesKept)
{
    const std::string text = "[s]\nlong_key=long_value\nb=2\nkey   =  3   \nc=4\n";
    // 9 bytes: room for "b=2", "c=4" and the final zero, never for the long
    // line; with 18 the third line fits only because its blanks around '='
    // are cut.
    EXPECT_EQ(section_of(text, "s", 9), (Lines{"b=2", "c=4"}));
    // "b=2" takes 4 bytes with its zero and "key=3   " takes 9, together 13. "c=4" would bring
    // this to 17, and the closing zero needs an eighteenth byte, so it is dropped here and kept at
    // 18.
    EXPECT_EQ(section_of(text, "s", 17), (Lines{"b=2", "key=3   "}));
    EXPECT_EQ(section_of(text, "s", 18), (Lines{"b=2", "key=3   ", "c=4"}));
    // One byte has room for the closing zero alone.
    EXPECT_EQ(section_of(text, "s", 1), Lines{});
    // A zero-sized buffer is not written at all.
    ini_buffer range{text.data(), text.data() + text.size()};
    buffer_stream s(&range);
    EXPECT_EQ(read_section(s, "s", nullptr, 0), 0u);
}

// All reads share one stream, so each starts where the one before stopped, and each overwrites
// buf.
TEST(IniReaders, ReadingGoesForwardOnly)
{
    const std::string text = "lead=1\n[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n";
    ini_buffer range{text.data(), text.data() + text.size()};
    buffer_stream s(&range);
    char buf[256];
    EXPECT_EQ(block_lines(buf, read_leading_lines(s, buf, sizeof buf)), Lines{"lead=1"});
    EXPECT_EQ(block_lines(buf, read_section(s, "a", buf, sizeof buf)), Lines{"x=1"});
    // The header that ended section a was given back, so b is found.
    EXPECT_EQ(block_lines(buf, read_section(s, "b", buf, sizeof buf)), Lines{"y=2"});
    // The first section a lies behind the stream by now, so the same name gives the second one;
    // after that nothing is left and the result is 0.
    EXPECT_EQ(block_lines(buf, read_section(s, "a", buf, sizeof buf)), Lines{"z=3"});
    EXPECT_EQ(read_section(s, "a", buf, sizeof buf), 0u);
}

TEST(IniFile, ModesDecideOnTheLeadingLines)
{
    struct Case {
        const char* what;
        std::string text;
        int mode;
        Lines names;
    };
    // The section named "" holds the leading lines and is listed last. Mode 0 adds it whenever
    // there are such lines, mode 1 never, and mode 2 only when the last section has no key lines
    // or the text has no header: "[a]" with x=1 gives just a, while an empty "[b]" after it gives
    // a, b and "".
    const std::vector<Case> cases = {
        {"mode 0, leading lines", "k=1\n[a]\nx=1\n", 0, {"a", ""}},
        {"mode 1, never", "k=1\n[a]\nx=1\n", 1, {"a"}},
        {"mode 2, last section had keys", "k=1\n[a]\nx=1\n", 2, {"a"}},
        {"mode 2, last section empty", "k=1\n[a]\nx=1\n[b]\n", 2, {"a", "b", ""}},
        {"mode 3 counts as 1", "k=1\n[a]\nx=1\n[b]\n", 3, {"a", "b"}},
        {"mode 0, no leading lines", "[a]\nx=1\n", 0, {"a"}},
        {"mode 0, no header", "k=1\nl=2\n", 0, {""}},
        {"mode 2, no header", "k=1\nl=2\n", 2, {""}},
        {"mode 1, no header", "k=1\nl=2\n", 1, {}},
        {"only higher bits", "k=1\n", 4, {""}},
        {"duplicates in any case are one section", "[Net]\na=1\n[NET]\nb=2\n[x]\n", 1, {"Net", "x"}},
        {"a section without key lines exists", "[a]\n[b]\n", 1, {"a", "b"}},
    };
    for (const auto& c : cases) {
        VIZ_Ini_File f;
        f.load_from_buffer(c.text.data(), c.text.size(), c.mode);
        VIZ_String_List names;
        f.get_section_names(names);
        EXPECT_EQ(lines_of(names), c.names) << c.what;
    }

    VIZ_Ini_File f;
    const std::string text = "k = 1\n[Net]\na=1\n[NET]\nb=2\n";
    f.load_from_buffer(text.data(), text.size(), 0);
    // Lookup ignores case, and ASSERT stops the test before a null result is dereferenced.
    ASSERT_NE(f.find_section("net"), nullptr);
    // The repeated section adds nothing: b=2 under "[NET]" is not among the lines.
    EXPECT_EQ(lines_of(f.find_section("net")->lines), Lines{"a=1"});
    ASSERT_NE(f.find_section(""), nullptr);
    EXPECT_EQ(lines_of(f.find_section("")->lines), Lines{"k=1"});
    EXPECT_EQ(f.find_section("other"), nullptr);
}

TEST(IniFile, LoadsFilesWithBadInput)
{
    // mkdtemp writes the folder's name over the X characters, so this must be a writable array.
    char dir_tmpl[] = "/tmp/viz_ini_XXXXXX";
    const std::string dir = mkdtemp(dir_tmpl);
    const std::string path = dir + "/bad.ini";
    std::string text = "[Net]\r\n";
    text += "big=" + std::string(2000000, 'v') + "\n"; // beyond the 1 MiB buffer
    text += std::string("bin=\x01\x02\x80\xff", 8) + "\n";
    // The lengths 8 above and 7 here are counted by hand; without the 7 the text would end at the
    // NUL and the line would be an ordinary "nul=a".
    text += std::string("nul=a\0b", 7) + "\n";
    text += "port = 7505\n";
    text += "[Missing\n[Other]\nx=1\nlast=1"; // no final line end
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before load reads it.
    std::ofstream(path, std::ios::binary) << text;

    VIZ_Ini_File f;
    f.load(path.c_str(), 2);
    VIZ_String_List names;
    f.get_section_names(names);
    EXPECT_EQ(lines_of(names), (Lines{"Net", "Other"}));
    const VIZ_Ini_Section* net = f.find_section("Net");
    ASSERT_NE(net, nullptr);
    // The oversized line and the one with a NUL are gone, while the lines after them are still
    // read.
    EXPECT_EQ(lines_of(net->lines), (Lines{"bin=\x01\x02\x80\xff", "port=7505"}));
    EXPECT_EQ(net->lines.get_value("PORT"), "7505");
    EXPECT_EQ(lines_of(f.find_section("other")->lines), (Lines{"x=1", "last=1"}));

    // A tiny file of one key line without its line end keeps it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "a=1";
    f.load(path.c_str(), 0);
    // Fatal, because section(0) below needs an entry to exist.
    ASSERT_EQ(f.section_count(), 1u);
    EXPECT_EQ(lines_of(f.section(0).lines), Lines{"a=1"});

    // A missing file gives nothing and replaces what was loaded.
    f.load((dir + "/missing.ini").c_str(), 0);
    EXPECT_EQ(f.section_count(), 0u);
    std::filesystem::remove_all(dir);
}

// Only a regular file is read: /dev/zero never ends and a FIFO without a
// writer would block the start. Each load runs in a child with an alarm, so
// a loader that hangs fails the test instead of stopping the suite.
TEST(IniFile, OnlyRegularFilesAreRead)
{
    char dir_tmpl[] = "/tmp/viz_ini_XXXXXX";
    const std::string dir = mkdtemp(dir_tmpl);
    const std::string fifo = dir + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {std::string("/dev/zero"), fifo, dir}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // SIGALRM is not handled, so its default action kills a child that still hangs after
            // 20 seconds, and the parent sees a signal instead of an exit.
            alarm(20);
            VIZ_Ini_File f;
            f.load(name.c_str(), 0);
            // _exit leaves without running the exit handlers or flushing the output buffers
            // inherited from the parent. The status carries the result: 0 when no section was
            // loaded.
            _exit(f.section_count() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << name << (WIFSIGNALED(status) ? ": killed by a signal" : ": sections loaded");
    }
    std::filesystem::remove_all(dir);
}
