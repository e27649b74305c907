/*
 * Exercises the debug log end to end: settings text goes into an ini file in a temporary folder,
 * the manager reloads it, groups print, and the outcome is read back from the captured debugger
 * output or from the log file. The main fixture starts the runtime before each of its tests and
 * stops it afterwards; tests of stopping and of single devices manage their own objects. Expected
 * lines are often regular expressions because thread ids and times vary. The demo tests instead
 * run a built program as a child process with its own settings file, and others fork or start
 * threads to check that lines stay whole.
 */
#include "support/file_text.h"
#include "viz/viz_debug.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_capture.h"
#include "support/regex_match.h"
#include "support/test_paths.h"
#include "viz/debug_group_registry.h"
#include "viz/lib_c_global.h"
#include "viz/viz_log_device.h"
#include "viz/viz_string_list.h"

namespace {

namespace fs = std::filesystem;

// Owns a unique folder and removes it with its contents on destruction. Pass it by reference: the
// destructor of a copy would delete the folder while the original still uses it.
class Temp_Dir {
public:
    Temp_Dir()
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/viz_debug_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~Temp_Dir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const
    {
        // The temporary stream closes at the end of this statement, so the text is complete on
        // disk before the path is handed out.
        std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
        return file(name);
    }

private:
    std::string path_;
};

std::string read_file(const std::string& path) { return file_text(path); }

// A final line end adds no empty element: "a\nb\n" gives two lines. Text after the last line end
// still counts as a line.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Formats the calling thread's kernel id as the log prefix does, with at least three hex digits:
// id 26 becomes 0x01a. It must be called on the thread whose lines are to be matched.
std::string tid_hex()
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%03x", static_cast<unsigned>(syscall(SYS_gettid)));
    return buf;
}

// Runs the runtime as a deliverable does, with the log manager's output
// going to the captured debugger-output channel unless the settings name
// another device.
class Log_Test : public ::testing::Test {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }

    // Reloading can itself write to the captured channel, so the capture is emptied last; tests
    // then see only what their own groups print.
    void load(const std::string& ini)
    {
        VIZ_Debug_Manager::instance()->reload(dir.write("settings.ini", ini).c_str());
        capture.clear();
    }

    // Both members exist before SetUp starts the runtime and outlive its stop in TearDown. The
    // folder is therefore removed only after the runtime is down.
    Temp_Dir dir;
    Debug_Capture capture;
};

// Today's local date as the %Y%m%d field of a device name expands it.
std::string today()
{
    // Eight digits and the terminator fit in 16 bytes. Tests that create dated files call this
    // before and after the action, since the date may change at midnight in between.
    char buf[16];
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return std::string(buf);
}

} // namespace

TEST_F(Log_Test, WithoutSettingsFileGroupsWriteLevelsZeroAndOneWithDefaultPrefix)
{
    VIZ_Debug_Manager::instance()->reload(dir.file("missing.ini").c_str());
    EXPECT_TRUE(capture.contains("VIZ_Debug_Manager, '" + dir.file("missing.ini") + "' is not found\n"));
    EXPECT_STREQ(VIZ_Debug_Manager::instance()->log_device().c_str(), "os_debug");
    capture.clear();

    // No section applies, so the group has the defaults. Of the levels 0 to 3 only 0 and 1 pass,
    // and each gives a prefix message and a text message, hence four messages.
    VIZ_Debug_Group g("wsock");
    for (int level = 0; level <= 3; ++level)
        VIZ_Debug_Print(g, level, "level %d\n", level);
    // The default prefix: thread id, local wall-clock time, group.
    const std::string line = R"(\{)" + tid_hex() + R"(\} \[[A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[wsock\] level (\d)\n)";
    const std::string text = capture.text();
    std::vector<std::string> levels;
    for (const auto& m : regex_find_all(text, line))
        levels.push_back(m[1]);
    EXPECT_EQ(levels, (std::vector<std::string>{"0", "1"})) << text;
    // The prefix and the text arrive as two messages.
    EXPECT_EQ(capture.messages().size(), 4u);
}

// Errors and warnings whose text lacks a line end get one on the debugger
// output too; information and traffic lines are written as they come.
TEST_F(Log_Test, ErrorAndWarningLinesEndWithALineEnd)
{
    // The section sets no print flags, so the output holds the bare texts and the added line ends
    // are easy to see.
    load("[g]\nenabled=1\nmax_level=3\n");
    VIZ_Debug_Group g("g");
    const struct {
        int level;
        const char* text;
    } lines[] = {{0, "error, "}, {1, "warning"}, {1, "ended\n"}, {2, "info, "}, {3, "traffic, "}, {1, ""}, {0, "last\n"}};
    // Only levels 0 and 1 are completed. "ended\n" does not get a second line end, and the empty
    // warning adds nothing at all, so "traffic, " runs straight into "last".
    for (const auto& l : lines)
        VIZ_Debug_Print(g, l.level, "%s", l.text);
    EXPECT_EQ(capture.text(), "error, \nwarning\nended\ninfo, traffic, last\n");
}

TEST_F(Log_Test, SettingsSections)
{
    // The regex must match the entire output, so an expected empty string means that nothing may
    // be written.
    struct Case {
        const char* what;
        std::string ini;
        const char* group;
        std::vector<int> levels; // logged with text "L<level>\n"
        std::string expected;    // regex over everything written; T = thread id
    };
    // Computed once on the test's thread, which also does the printing below, so the ids agree.
    const std::string T = tid_hex();
    const std::string ms = R"(\[\d+\.\d{3}\] )";
    const std::string wall = R"(\[(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";
    // A section that is found counts as written, with absent keys off or 0, while a group without
    // a section gets the default prefix and levels. A Debug_Manager section without both a device
    // and enabled=1 silences every group. For example max_level=2 with levels 1, 2, 3 gives L1 and
    // L2, and level -3 passes a limit of 0.
    const std::vector<Case> cases = {
        {"only enabled: max_level 0 and no prefix", "[g]\nenabled=1\n", "g", {0, 1}, "L0\n"},
        {"blanks around 1 enable", "[g]\nenabled =  1 \t\nmax_level= 2 \n", "g", {1, 2, 3}, "L1\nL2\n"},
        {"01 does not enable", "[g]\nenabled=01\nmax_level=5\n", "g", {0}, ""},
        {"yes does not enable", "[g]\nenabled=yes\nmax_level=5\n", "g", {0}, ""},
        {"a negative level passes an enabled group", "[g]\nenabled=1\n", "g", {-3}, "L-3\n"},
        {"max_level that is not a number is 0", "[g]\nenabled=1\nmax_level=x\n", "g", {0, 1}, "L0\n"},
        {"both time flags give the millisecond form",
         "[g]\nenabled=1\nprint_ms_time=1\nprint_time=1\n",
         "g",
         {0},
         ms + "L0\n"},
        {"wall-clock time", "[g]\nenabled=1\nprint_time=1\n", "g", {0}, wall + "L0\n"},
        {"thread name and id", "[g]\nenabled=1\nprint_tid=1\nprint_tname=1\n", "g", {0}, R"(\{, )" + T + R"(\} L0\n)"},
        {"thread name alone", "[g]\nenabled=1\nprint_tname=1\nprint_level=1\n", "g", {0}, R"(\{\} 0 L0\n)"},
        {"all parts in order",
         "[g]\nenabled=1\nmax_level=1\nprint_tid=1\nprint_ms_time=1\nprint_level=1\nprint_gname=1\n",
         "g",
         {1},
         R"(\{)" + T + R"(\} )" + ms + R"(1 \[g\] L1\n)"},
        {"section names compare exactly", "[G]\nenabled=1\nmax_level=5\n", "g", {0, 2}, R"(\{)" + T + R"(\} )" + wall + R"(\[g\] L0\n)"},
        {"a section without key lines counts as absent", "[g]\n; nothing\n", "g", {0}, R"(\{)" + T + R"(\} )" + wall + R"(\[g\] L0\n)"},
        {"lower-case debug_manager is a group", "[debug_manager]\nenabled=1\nlog_device=stdout\n", "debug_manager", {0}, "L0\n"},
        {"Debug_Manager without log_device logs nothing at all",
         "[Debug_Manager]\nenabled=1\n[g]\nenabled=1\n",
         "g",
         {0},
         ""},
        {"Debug_Manager without enabled=1 logs nothing",
         "[Debug_Manager]\nlog_device=os_debug\nenabled=0\n[g]\nenabled=1\n",
         "g",
         {0},
         ""},
        {"only the first Debug_Manager section counts",
         "[Debug_Manager]\nlog_device=os_debug\nenabled=1\n[Debug_Manager]\nlog_device=stdout\n"
         "[g]\nenabled=1\n",
         "g",
         {0},
         "L0\n"},
    };
    for (const auto& c : cases) {
        load(c.ini);
        {
            // The group is created after the reload and so picks up its section when it registers.
            // The block ends its life before the next case loads other settings.
            VIZ_Debug_Group g(c.group);
            for (int level : c.levels)
                VIZ_Debug_Print(g, level, "L%d\n", level);
        }
        EXPECT_TRUE(regex_full_match(capture.text(), c.expected))
            << c.what << "\n got: '" << capture.text() << "'";
    }
}

TEST_F(Log_Test, SettingsForNamesWithoutGroupAndChangesAtRunTime)
{
    // No group called repairmp3 is ever created here, so its section stays a pending config that
    // can still be queried by name.
    load("[repairmp3]\nenabled=1\nmax_level=7\nprint_level=1\n[g]\nenabled=1\n");
    VIZ_Debug_Manager* m = VIZ_Debug_Manager::instance();
    VIZ_Debug_Settings s;
    ASSERT_TRUE(m->get_group_settings("repairmp3", s));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.max_level, 7);
    EXPECT_EQ(s.flags, VIZ_Debug_Settings::print_level);
    EXPECT_FALSE(m->get_group_settings("other", s));

    VIZ_Debug_Group g("g");
    s.max_level = 4;
    // A registered group takes the new limit at once, whatever the last argument is. That argument
    // only decides about unknown names: false refuses them, true stores a pending config.
    EXPECT_TRUE(m->set_group_settings("g", s, false));
    EXPECT_TRUE(g.is_enabled(4));
    EXPECT_FALSE(m->set_group_settings("new", s, false));
    EXPECT_TRUE(m->set_group_settings("new", s, true));
    // Pending configs first, then the registered groups (the runtime's own
    // groups among them).
    VIZ_String_List names;
    m->get_names(names);
    // The size is asserted first because the lines below index into the list. The group g
    // registered after the runtime's own groups, so it comes last.
    ASSERT_GE(names.size(), 3u);
    EXPECT_STREQ(names[0].c_str(), "repairmp3");
    EXPECT_STREQ(names[1].c_str(), "new");
    EXPECT_STREQ(names[names.size() - 1].c_str(), "g");
}

TEST_F(Log_Test, HexDump)
{
    load("[g]\nenabled=1\nmax_level=2\n");
    VIZ_Debug_Group g("g");
    // The values run up to 19 * 13 = 247, or F7, so no byte wraps. They include printable ones
    // such as 0x34 '4' and many that the text column shows as dots.
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i * 13);
    // Level 2 is within the limit. The next call at level 3 must write neither its title nor its
    // bytes, while the forced dump ignores the limit.
    VIZ_Debug_Dump(&g, 2, bytes, sizeof bytes, "dump %s\n", "of 20");
    VIZ_Debug_Dump(&g, 3, bytes, sizeof bytes, "filtered\n");
    VIZ_Debug_Force_Dump(&g, 3, bytes, 3, "forced\n");
    // A row holds 16 bytes with a dash after the eighth. Short rows are padded so that the text
    // column stays aligned.
    EXPECT_EQ(capture.text(),
              "dump of 20\n"
              "   0000: 00 0D 1A 27 34 41 4E 5B-68 75 82 8F 9C A9 B6 C3   ...'4AN[hu......\n"
              "   0010: D0 DD EA F7                                       ....\n"
              "forced\n"
              "   0000: 00 0D 1A                                          ...\n");
}

// A size bound on a pattern that any dated file of the folder matches is
// refused in the log itself, and the folder's other files stay.
TEST_F(Log_Test, ABoundOnAPatternWithoutFixedTextIsRefusedInTheLog)
{
    // The name 20200101 matches %Y%m%d and its 40 KiB exceed the bound of 16, so this file would
    // be a candidate for removal if the bound were applied.
    const std::string index = dir.write("20200101", std::string(40 * 1024, 'i'));
    load("[Debug_Manager]\nlog_device=" + dir.file("%Y%m%d") + "\nenabled=1\nmax_size_kb=16\n");
    const std::string log = read_file(dir.file(today()));
    EXPECT_NE(log.find("max_size_kb: log_device \"" + dir.file("%Y%m%d") + "\" is not bounded, nothing is removed: it "
                                                                           "has no fixed text before or after its conversions"),
              std::string::npos)
        << log;
    EXPECT_EQ(fs::file_size(index), 40u * 1024);
}

TEST_F(Log_Test, DumpReloadDumpIsByteIdentical)
{
    // The %Y checks that the dump writes the device name as configured, not as expanded; otherwise
    // a reloaded dump would be tied to one year.
    const std::string log_file = dir.file("x-%Y.log");
    load("[Debug_Manager]\nlog_device=" + log_file +
         "\nenabled=1\nglobal_time=1\n"
         "[pending_one]\nenabled=1\nmax_level=3\nprint_time=1\n"
         "[registered]\nenabled=0\nmax_level=-2\nprint_tid=1\nprint_tname=1\n"
         "[pending_two]\nprint_gname=1\n");
    // One group takes its settings from its section, the other from its constructor arguments. The
    // flags 0x7b come out in the dump as all six print_ keys set to 1. The two pending sections
    // have no group at all.
    VIZ_Debug_Group registered("registered");
    VIZ_Debug_Group fresh("fresh", true, 2, 0x7b);
    VIZ_Debug_Manager* m = VIZ_Debug_Manager::instance();

    // The file is closed before it is read, because the dump may still sit in the stream's buffer
    // until then.
    auto dump = [&](const std::string& name) {
        FILE* f = fopen(dir.file(name).c_str(), "w");
        m->dump_settings(f);
        fclose(f);
        return read_file(dir.file(name));
    };
    const std::string first = dump("Zivizivova.ini");
    // Groups that the runtime itself registered (the socket layer's) are
    // left out of the comparison with the expected text.
    EXPECT_EQ(regex_replace_all(first, R"(\[wsock\]\n(.+\n)+\n)", ""),
              "[Debug_Manager]\nenabled = 1\nlog_device = " + log_file + "\nglobal_time = 1\n\n"
                                                                         "[pending_one]\nenabled = 1\nmax_level = 3\nprint_tid = 0\nprint_tname = 0\n"
                                                                         "print_gname = 0\nprint_ms_time = 0\nprint_time = 1\nprint_level = 0\n\n"
                                                                         "[pending_two]\nenabled = 0\nmax_level = 0\nprint_tid = 0\nprint_tname = 0\n"
                                                                         "print_gname = 1\nprint_ms_time = 0\nprint_time = 0\nprint_level = 0\n\n"
                                                                         "[registered]\nenabled = 0\nmax_level = -2\nprint_tid = 1\nprint_tname = 1\n"
                                                                         "print_gname = 0\nprint_ms_time = 0\nprint_time = 0\nprint_level = 0\n\n"
                                                                         "[fresh]\nenabled = 1\nmax_level = 2\nprint_tid = 1\nprint_tname = 1\n"
                                                                         "print_gname = 1\nprint_ms_time = 1\nprint_time = 1\nprint_level = 1\n\n");

    // Change everything, then load the dump: the settings come back.
    VIZ_Debug_Settings other;
    // Both groups get values that differ from the dump, so equality after the reload proves that
    // the file restored them.
    other.max_level = 9;
    m->set_group_settings("registered", other, false);
    m->set_group_settings("fresh", other, false);
    m->reload(dir.file("Zivizivova.ini").c_str());
    // Equality covers the order too: pending sections come first in file order, then the groups in
    // order of registration.
    EXPECT_EQ(dump("second.ini"), first);
    EXPECT_TRUE(m->global_time());
}

TEST_F(Log_Test, EightThreadsWriteOnlyWholeLines)
{
    const std::string log_file = dir.file("threads.log");
    load("[Debug_Manager]\nlog_device=" + log_file + "\nenabled=1\n[t]\nenabled=1\nmax_level=2\n"
                                                     "print_tid=1\nprint_ms_time=1\nprint_gname=1\n");
    constexpr int threads = 8, lines = 2000;
    {
        // The group lives in this block and is captured by reference, so all threads must be
        // joined before the block ends.
        VIZ_Debug_Group g("t");
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&g, t] {
                // Text lengths cycle from 0 to 299, so a torn or merged line would show up as a
                // wrong length.
                for (int i = 0; i < lines; ++i)
                    VIZ_Debug_Print(g, 2, "thread %d line %d %s\n", t, i,
                                    std::string(static_cast<size_t>(i % 300), 'x').c_str());
            });
        for (auto& th : pool)
            th.join();
    }
    const std::vector<std::string> got = split_lines(read_file(log_file));
    ASSERT_EQ(got.size(), static_cast<size_t>(threads * lines));
    // Compiled once, since it is matched against 16,000 lines.
    const Compiled_Regex line(R"(\{0x[0-9a-f]{3,}\} \[\d+\.\d{3}\] \[t\] thread (\d) line (\d+) (x*))");
    std::map<int, int> next;
    for (const auto& l : got) {
        std::vector<std::string> m;
        ASSERT_TRUE(line.full_match(l, &m)) << l;
        const int t = std::stoi(m[1]), i = std::stoi(m[2]);
        // Threads may interleave in any way, but the lines of one thread must keep their order. A
        // map entry starts at 0, so the first line seen from each thread must be number 0.
        EXPECT_EQ(i, next[t]++) << l;
        EXPECT_EQ(m[3].length(), static_cast<size_t>(i % 300));
    }
}

TEST_F(Log_Test, FileDevicesAppend)
{
    const std::string log_file = dir.write("append.log", "earlier run\n");
    const std::string ini = "[Debug_Manager]\nlog_device=" + log_file + "\nenabled=1\n[a]\nenabled=1\n";
    load(ini);
    VIZ_Debug_Group a("a");
    VIZ_Debug_Print(a, 0, "one\n");
    // The group stays registered across the reload and writes to the new device; "one" must
    // survive its opening.
    load(ini); // a new device on the same file, as at the next start
    VIZ_Debug_Print(a, 0, "two\n");
    // Loading a missing file takes the log off this file before its content is compared.
    VIZ_Debug_Manager::instance()->reload(dir.file("none.ini").c_str());
    EXPECT_EQ(read_file(log_file), "earlier run\none\ntwo\n");
}

TEST_F(Log_Test, ForkedChildLogsItsOwnThreadId)
{
    const std::string log_file = dir.file("fork.log");
    load("[Debug_Manager]\nlog_device=" + log_file + "\nenabled=1\n[f]\nenabled=1\nprint_tid=1\n");
    VIZ_Debug_Group g("f");
    VIZ_Debug_Print(g, 0, "parent\n"); // the parent's id is known before the fork
    const pid_t child = fork();
    // The child leaves through _exit, so it runs neither the fixture's TearDown nor the remaining
    // tests, and the temporary folder stays for the parent.
    if (child == 0) {
        VIZ_Debug_Print(g, 0, "child\n");
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char expected[64];
    // The forked child has a single thread, whose kernel id equals the process id that fork
    // returned.
    snprintf(expected, sizeof expected, "{0x%03x} child", static_cast<unsigned>(child));
    EXPECT_EQ(split_lines(read_file(log_file)),
              (std::vector<std::string>{"{" + tid_hex() + "} parent", expected}));
}

TEST(Log_Manager, StopReportsGroupsStillRegistered)
{
    // No fixture here: the test stops the runtime itself and needs the capture to be listening
    // while that happens.
    Debug_Capture capture;
    LibCGlobalInit();
    // Allocated with new so that the group outlives the manager. The stop reports one remaining
    // group, and both printing and deleting it must work without a manager.
    auto* left = new VIZ_Debug_Group("left");
    LibCGlobalDone();
    EXPECT_TRUE(capture.contains("VIZ_Debug_Manager, groups_ is not empty, 1\n")) << capture.text();
    EXPECT_TRUE(capture.contains("VIZ_Debug_Manager has been shut down\n"));
    // With no manager the group neither writes nor fails.
    VIZ_Debug_Print(left, 0, "nowhere\n");
    delete left;
    EXPECT_EQ(VIZ_Debug_Manager::peek(), nullptr);
}

TEST(Log_Device, StandardStreamSurvivesItsDevice)
{
    auto* d = new VIZ_File_Debug_Device(stdout);
    EXPECT_TRUE(d->is_valid());
    EXPECT_TRUE(d->is_enabled());
    d->set_enabled(false);
    EXPECT_FALSE(d->is_enabled());
    EXPECT_TRUE(d->close());
    delete d;
    // fcntl returns -1 for a closed descriptor, so this proves that neither close() nor the
    // destructor closed stdout.
    EXPECT_NE(fcntl(fileno(stdout), F_GETFD), -1);
    EXPECT_GE(fprintf(stdout, "stdout still open\n"), 0);
}

TEST(Log_Device, OnlyARegularFileGivesAnEnabledDevice)
{
    Temp_Dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader, so that a device that opens the FIFO does not block here.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Folders, missing parent folders, FIFOs and device nodes are all refused; only the last case
    // is a regular file that can be created.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {dir.path(), false}, // a folder
        {dir.file("missing/x.log"), false},
        {fifo, false},
        {"/dev/zero", false},
        {"/dev/null", false},
        {dir.file("plain.log"), true},
    };
    for (const Case& c : cases) {
        Debug_Capture capture;
        VIZ_File_Debug_Device d(c.name.c_str());
        EXPECT_EQ(d.is_valid(), c.valid) << c.name;
        EXPECT_EQ(d.is_enabled(), c.valid) << c.name;
        // Printing to a refused device must do nothing, and closing it still reports success. The
        // creation message appears for refused names as well.
        d.printf("line %d\n", 1);
        EXPECT_TRUE(d.close()) << c.name;
        EXPECT_TRUE(capture.contains("VIZ_File_Debug_Device created for '" + c.name + "'\n"));
    }
    char buf[16];
    // The result is 0 when no writer is there, or -1 when nothing is ready. A positive count would
    // mean that log text arrived.
    EXPECT_LE(read(reader, buf, sizeof buf), 0); // nothing reached the FIFO
    close(reader);
    EXPECT_EQ(read_file(dir.file("plain.log")), "line 1\n");
}

TEST(Log_Device, FactoryExpandsDateFieldsThatFit)
{
    Temp_Dir dir;
    // These names stand for outputs that are not files, and the factory returns null for them.
    EXPECT_EQ(CreateDebugDevice("stdout"), nullptr);
    EXPECT_EQ(CreateDebugDevice("stderr"), nullptr);
    EXPECT_EQ(CreateDebugDevice("os_debug"), nullptr);

    const std::string before = today();
    // Creating the device is enough to create the file, so it is deleted at once and only the name
    // on disk is checked.
    delete CreateDebugDevice((dir.path() + "/log-%Y%m%d.txt").c_str());
    const std::string after = today();
    EXPECT_TRUE(fs::exists(dir.file("log-" + before + ".txt")) ||
                fs::exists(dir.file("log-" + after + ".txt")));

    // An expansion longer than 255 characters keeps the name as written.
    const std::string deep = dir.path() + "/" + std::string(200, 'd');
    fs::create_directory(deep);
    // With the 21-character temporary path the expanded name would have 21 + 1 + 200 + 1 + 60 + 4
    // = 287 characters, over the limit. The file on disk then has a literal "%Y" in its name.
    const std::string pattern = deep + "/" + std::string(60, 'f') + "%Y";
    delete CreateDebugDevice(pattern.c_str());
    EXPECT_TRUE(fs::exists(pattern));

    // A name without '%' is used as written.
    delete CreateDebugDevice(dir.file("plain.log").c_str());
    EXPECT_TRUE(fs::exists(dir.file("plain.log")));
}

TEST(Log_Device, DebuggerOutputCutsAt1023Characters)
{
    Debug_Capture capture;
    VIZ_OS_Debug_Device d;
    // Creating the device may write messages of its own, so the capture is emptied after that.
    capture.clear();
    d.printf("%s", std::string(3000, 'y').c_str());
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0], std::string(1023, 'y'));
}

TEST_F(Log_Test, GroupRegistryCreatesGroupsByName)
{
    load("[by_name]\nenabled=1\nmax_level=2\n");
    // The first call creates the group and a later call with the same name must return the same
    // pointer. A name without a section gets the defaults, with level limit 1.
    VIZ_Debug_Group* g = viz_get_debug_group("by_name");
    EXPECT_EQ(viz_get_debug_group("by_name"), g);
    EXPECT_STREQ(g->name(), "by_name");
    EXPECT_EQ(g->settings().max_level, 2); // it took its section's settings
    VIZ_Debug_Group* other = viz_get_debug_group("other");
    EXPECT_EQ(other->settings().max_level, 1);
    EXPECT_EQ(other->settings().flags, VIZ_Debug_Settings::default_flags);
    // The text is not treated as a format, so the percent sign comes through unchanged. A line end
    // is added even at level 2, where an ordinary print would leave the text as it is.
    viz_debug_print_by_name("by_name", 2, "100% plain");
    EXPECT_EQ(capture.text(), "100% plain\n");
}

// ---------------------------------------------------------------------------
// The demo program reads "<its path>.ini", as a deliverable does.

namespace {

// The status is the raw value from pclose: 0 means a normal exit with code 0, and -1 stays if the
// program could not be started.
struct Demo_Run {
    std::string out;
    int status;
};

// The program is copied into the folder because it looks for its settings beside its own path. The
// env text is put directly in front of the command, so a non-empty one must end with a blank.
Demo_Run run_demo(const Temp_Dir& dir, const std::string& ini, const std::string& args,
                  const std::string& env = "")
{
    const std::string exe = dir.file("viz_log_demo");
    fs::copy_file(test_paths::built("viz_log_demo"), exe, fs::copy_options::overwrite_existing);
    dir.write("viz_log_demo.ini", ini);
    FILE* p = popen((env + exe + " " + args).c_str(), "r");
    Demo_Run r{"", -1};
    if (!p)
        return r;
    char buf[4096];
    // The pipe is read to its end before pclose waits; otherwise a child with much output could
    // block on a full pipe while the parent waits for it.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

const char demo_settings[] =
    "[Debug_Manager]\n"
    "log_device = %DEVICE%\n"
    "enabled = 1\n"
    "\n"
    "[demo]\n"
    "enabled = 1\n"
    "max_level = 3\n"
    "print_tid = 1\n"
    "print_ms_time = 1\n"
    "print_gname = 1\n"
    "print_level = 1\n"
    "\n"
    "[quiet]\n"
    "enabled = 1\n"
    "\n"
    "[clock]\n"
    "enabled = 1\n"
    "print_time = 1\n"
    "print_tname = 1\n"
    "\n"
    "[wsock]\n"
    "enabled = 0\n";

std::string settings_with_device(const std::string& device)
{
    std::string s = demo_settings;
    // 8 is the length of the placeholder "%DEVICE%". Percent signs in the device name itself are
    // inserted literally and left for the runtime to expand.
    s.replace(s.find("%DEVICE%"), 8, device);
    return s;
}

// The prefix p applies only to the demo group. The group quiet has no print flags, plain has no
// section and so gets the default prefix, and clock prints the thread name without an id, which
// gives the empty braces.
void expect_demo_lines(const std::string& tid, const std::vector<std::string>& lines)
{
    const std::string p = R"(\{)" + tid + R"(\} \[\d+\.\d{3}\] )";
    const std::string wall = R"(\[[A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";
    // In the second dump row 12 bytes are missing at three columns each, which with the usual
    // three blanks makes 12 * 3 + 3 = 39 before the text.
    const std::vector<std::string> expected = {
        p + R"(-1 \[demo\] demo at level -1)",
        p + R"(0 \[demo\] demo at level 0)",
        p + R"(1 \[demo\] demo at level 1)",
        p + R"(2 \[demo\] demo at level 2)",
        p + R"(3 \[demo\] demo at level 3)",
        R"(quiet at level 0)",
        R"(\{)" + tid + R"(\} )" + wall + R"(\[plain\] plain text)",
        R"(\{\} )" + wall + "clock",
        p + R"(2 \[demo\] dump of 20 bytes)",
        R"(   0000: 00 0D 1A 27 34 41 4E 5B-68 75 82 8F 9C A9 B6 C3   \.\.\.'4AN\[hu\.\.\.\.\.\.)",
        R"(   0010: D0 DD EA F7 {39}\.\.\.\.)",
        // A warning without a line end gets one: it does not run into the
        // next line.
        p + R"(1 \[demo\] no line end, )",
        p + R"(1 \[demo\] continued)",
    };
    // Asserted before the loop, which indexes both vectors with the same number.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(regex_full_match(lines[i], expected[i]))
            << "line " << i << ": '" << lines[i] << "'";
}

} // namespace

TEST(Log_Demo, FixtureSettingsGiveTheExpectedLines)
{
    Temp_Dir dir;
    const Demo_Run r = run_demo(dir, settings_with_device("stdout"), "levels");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines[0].rfind("tid=", 0), 0u);
    // The program's first line tells its own thread id after the four characters "tid="; the other
    // lines cannot be matched without it.
    const std::string tid = lines[0].substr(4);
    lines.erase(lines.begin());
    expect_demo_lines(tid, lines);
}

TEST(Log_Demo, DatedFileNameGivesTheDatedFile)
{
    Temp_Dir dir;
    const std::string before = today();
    const Demo_Run r = run_demo(dir, settings_with_device(dir.path() + "/demo-%Y%m%d.log"), "levels");
    const std::string after = today();
    ASSERT_EQ(r.status, 0);
    // The child may have started just before or just after midnight, so the earlier date is tried
    // first and then the later one.
    std::string log = dir.file("demo-" + before + ".log");
    if (!fs::exists(log))
        log = dir.file("demo-" + after + ".log");
    ASSERT_TRUE(fs::exists(log));
    const std::vector<std::string> out = split_lines(r.out);
    ASSERT_EQ(out.size(), 1u); // only the tid line went to stdout
    expect_demo_lines(out[0].substr(4), split_lines(read_file(log)));
}

TEST(Log_Demo, TwoRuntimesInOneProcessAppendToOneFile)
{
    Temp_Dir dir;
    const std::string log = dir.write("shared.log", "before\n");
    const Demo_Run r = run_demo(
        dir, "[Debug_Manager]\nlog_device=" + log + "\nenabled=1\n[host]\nenabled=1\n[probe]\nenabled=1\n[wsock]\nenabled=0\n",
        std::string("two ") + test_paths::built("viz_log_probe"));
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> expected = {"before", "host first", "probe first"};
    // Host and probe lines must alternate exactly. That holds only if each runtime appends a line
    // to the file as it is printed; output held back in a buffer by either one would break the
    // order.
    for (int i = 0; i < 100; ++i) {
        expected.push_back("host line " + std::to_string(i));
        expected.push_back("probe line " + std::to_string(i));
    }
    expected.push_back("host last");
    EXPECT_EQ(split_lines(read_file(log)), expected);
}

// A failed assertion reaches the log through the group "assert" at level 0
// while the runtime runs; after its stop the hook is gone.
TEST_F(Log_Test, FailedAssertionReachesTheLogFile)
{
    const std::string log_file = dir.file("assert.log");
    load("[Debug_Manager]\nlog_device=" + log_file + "\nenabled=1\n[app]\nenabled=1\n");
    VIZ_Debug_Group app("app");
    Assert_Capture asserts;
    VIZ_Debug_Print(app, 0, "before\n");
    // The assertion must stay on the very next line, because its reported line number is computed
    // from here.
    const int line = __LINE__ + 1;
    VIZ_ASSERT(1 == 2);
    VIZ_Debug_Print(app, 0, "after\n");
    EXPECT_EQ(asserts.count(), 1);

    const std::string text = read_file(log_file);
    const size_t before = text.find("before\n"), after = text.find("after\n");
    // The group "assert" has no section in these settings, so its line has the default prefix,
    // which ends with the group name.
    const size_t failed = text.find("[assert] Assertion failed:\nfile '");
    ASSERT_NE(before, std::string::npos) << text;
    ASSERT_NE(failed, std::string::npos) << text;
    ASSERT_NE(after, std::string::npos) << text;
    EXPECT_LT(before, failed);
    EXPECT_LT(failed, after);
    EXPECT_NE(text.find("\nline " + std::to_string(line) + "\nCondition: '1 == 2'\n", failed),
              std::string::npos)
        << text;

    LibCGlobalDone();
    VIZ_ASSERT(3 == 4); // the hook is gone with the runtime
    // The runtime is started again so that TearDown has one to stop. The second assertion is still
    // counted by the capture but must not appear in the file.
    LibCGlobalInit();
    EXPECT_EQ(asserts.count(), 2);
    EXPECT_EQ(read_file(log_file).find("3 == 4"), std::string::npos);
}

// Each line leaves as one write whatever its length: several processes with
// several threads each append lines longer than 64 KiB to one file, and
// every line of the file is whole. Each line carries its writer, its number
// and its own length.
TEST_F(Log_Test, LongLinesOfConcurrentProcessesStayWhole)
{
    const std::string log_file = dir.file("long.log");
    load("[Debug_Manager]\nlog_device=" + log_file + "\nenabled=1\n[w]\nenabled=1\nmax_level=2\n");
    constexpr int processes = 3, threads = 3, lines = 24;
    constexpr size_t long_line = 70000;
    VIZ_Debug_Group g("w");
    auto write_lines = [&g](int writer) {
        const std::string fill(long_line, 'x');
        for (int i = 0; i < lines; ++i) {
            // Odd lines carry 70,000 characters and even ones 0 to 154, so short writes fall
            // between long ones. The precision in "%.*s" takes just the first n characters of the
            // fill.
            const size_t n = (i % 2) ? long_line : static_cast<size_t>(i * 7);
            VIZ_Debug_Print(g, 2, "writer %d line %d length %zu %.*s\n", writer, i, n, static_cast<int>(n),
                            fill.c_str());
        }
    };
    auto run_threads = [&](int process) {
        std::vector<std::thread> pool;
        // Writer numbers are process * 3 + t, so the nine writers of the three processes are
        // numbered 0 to 8 without overlap.
        for (int t = 0; t < threads; ++t)
            pool.emplace_back(write_lines, process * threads + t);
        for (auto& th : pool)
            th.join();
    };
    std::vector<pid_t> children;
    for (int p = 1; p < processes; ++p) {
        // Both children are forked before the parent starts its own threads, so no lock can be
        // held by a thread that does not exist in the child.
        const pid_t child = fork();
        if (child == 0) {
            run_threads(p);
            _exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    run_threads(0);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::vector<std::string> got = split_lines(read_file(log_file));
    EXPECT_EQ(got.size(), static_cast<size_t>(processes * threads * lines));
    std::map<int, int> next;
    size_t broken = 0;
    for (const auto& l : got) {
        // std::regex recurses per character: too deep for 70,000 of them.
        const size_t at = l.find("writer ");
        int writer = -1, number = -1, used = 0;
        size_t length = 0;
        // %n stores how many characters were consumed, including the blank after the length, and
        // does not count towards the three results of sscanf. The remainder must be exactly the
        // stated number of x characters; a line of length 0 ends right after that blank.
        if (at == std::string::npos ||
            sscanf(l.c_str() + at, "writer %d line %d length %zu %n", &writer, &number, &length,
                   &used) != 3 ||
            l.size() != at + used + length || l.find_first_not_of('x', at + used) != std::string::npos) {
            ++broken;
            continue;
        }
        // Lines of different writers may mix, but each writer's own numbers must run on from 0
        // without gaps.
        EXPECT_EQ(number, next[writer]++);
    }
    EXPECT_EQ(broken, 0u);
}
