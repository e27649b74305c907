// Crash dumps: a program that crashes on purpose leaves an ELF core file
// under the dump name (local time, owner-only) that readelf and gdb read,
// and still ends by its own signal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crashdump/crash_dump.h"
#include "platform/crashdump/dump_retention.h"
#include "support/regex_match.h"
#include "support/test_paths.h"

namespace {

// Reads in binary so the bytes come back unchanged. A file that cannot be opened yields an empty
// string, not an error, so a caller sees it as a failed comparison or search.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns what the command printed and drops its exit status, so the tests judge a tool by its
// text alone. Standard error is merged in so that a tool's own complaint shows up in the failure
// message. If popen fails, the result is empty.
std::string command_output(const std::string& command)
{
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, p)) > 0)
        out.append(b, n);
    ::pclose(p);
    return out;
}

// Picks entries by the "dump-" prefix alone, whatever their type or ending, which lets the
// retention test see that links, folders and text files stayed. The order is whatever readdir
// gives, so a caller that compares whole lists must sort first.
std::vector<std::string> dump_files(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "dump-", 5) == 0)
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

struct Helper_Run {
    // Raw status from waitpid, to be taken apart with the WIFSIGNALED and WIFEXITED family before
    // use.
    int status = 0;
    std::string err;
    std::string out;
};

// Runs the helper in dir with a time zone 5:45 ahead of UTC, no system core
// file, and the debugger output on standard error. remove_cwd: the folder
// is gone by the time the program runs.
Helper_Run run_helper(const std::string& dir, const char* mode, bool remove_cwd = false)
{
    // The two output files sit beside dir, not in it: dir must stay empty for the child's rmdir to
    // work. For /tmp/crashdump_ab12cd they are /tmp/crashdump_ab12cd.err and
    // /tmp/crashdump_ab12cd.out.
    const std::string err = dir + ".err", out = dir + ".out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        ::setenv("TZ", "Asia/Kathmandu", 1);
        ::setenv("VIZ_DEBUG_OUTPUT", "stderr", 1);
        // ASan's own fault handling would come first otherwise.
        ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0", 1);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 2);
        ::dup2(o, 1);
        // The order matters: the child first enters the folder, then removes it, and so runs in a
        // directory where no file can be created. Exit code 126 means this step failed and 127
        // that the exec failed. Both are ordinary exits, so a test expecting a signal fails and
        // prints the raw status, 32256 for 126.
        if (::chdir(dir.c_str()) != 0 || (remove_cwd && ::rmdir(dir.c_str()) != 0))
            ::_exit(126);
        ::execl(test_paths::built("crashdump_helper"), test_paths::built("crashdump_helper"), mode, (char*)nullptr);
        ::_exit(127);
    }
    Helper_Run r;
    ::waitpid(pid, &r.status, 0);
    // Read only after waitpid, when the child has ended and its output is complete.
    r.err = read_all(err);
    r.out = read_all(out);
    ::unlink(err.c_str());
    ::unlink(out.c_str());
    return r;
}

// One way to crash: the helper's argument, the signal that must end it and a function that must
// appear in the backtrace.
struct Crash_Row {
    const char* mode;
    int signal;
    const char* function; // in the backtrace
};

// GoogleTest finds this overload by argument-dependent lookup and prints the mode instead of the
// bytes of the struct.
void PrintTo(const Crash_Row& row, std::ostream* os)
{
    *os << row.mode;
}

// Gives each crash mode a fresh folder as its working directory, so the dump found there can only
// come from that run.
class CrashDump : public ::testing::TestWithParam<Crash_Row> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/crashdump_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable array, and dir_ is
        // copied only afterwards.
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir_ = tmpl;
    }
    // Runs even when an ASSERT has ended the test body early. The dumps go first because rmdir
    // takes only an empty folder.
    void TearDown() override
    {
        for (const std::string& f : dump_files(dir_))
            ::unlink((dir_ + "/" + f).c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_P(CrashDump, LeavesACoreFileThatGdbReads)
{
    const Crash_Row& row = GetParam();
    // The exact moment of the crash is unknown, but it lies between these two clock readings,
    // which later bound the time in the dump's name.
    const time_t before = ::time(nullptr);
    const Helper_Run r = run_helper(dir_, row.mode);
    const time_t after = ::time(nullptr);
    // The filter must let the signal end the process. A helper that merely returned, with its
    // fallback code 3 for instance, would fail here.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n"
                                       << r.err;
    EXPECT_EQ(WTERMSIG(r.status), row.signal);
    EXPECT_NE(r.err.find("Vectored crash exception\n"), std::string::npos) << r.err;

    const std::vector<std::string> files = dump_files(dir_);
    // Exactly one dump per crash. This is an ASSERT because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files[0];
    std::vector<std::string> m;
    ASSERT_TRUE(regex_full_match(name, R"(^dump-(\d{4})_(\d{2})_(\d{2})-(\d{2})_(\d{2})_(\d{2})_(\d{3})\.dmp$)", &m))
        << name;
    // Local time of Asia/Kathmandu: UTC + 5:45, no daylight saving.
    bool in_window = false;
    // Tries each second of the run, widened by one on both sides, since the name's clock reading
    // may fall just across a second boundary.
    for (time_t t = before - 1; t <= after + 1; ++t) {
        // Shifting the time by 20,700 seconds and formatting it as UTC gives Kathmandu time
        // without touching this process's own time zone.
        const time_t local = t + 5 * 3600 + 45 * 60;
        tm u;
        ::gmtime_r(&local, &u);
        char want[80];
        std::snprintf(want, sizeof want, "%04d_%02d_%02d-%02d_%02d_%02d", u.tm_year + 1900, u.tm_mon + 1,
                      u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
        // Skips the 5 characters of "dump-" and compares the 19 of the date and time. The
        // milliseconds are left out, as the test cannot predict them.
        in_window = in_window || name.compare(5, 19, want) == 0;
    }
    EXPECT_TRUE(in_window) << name;

    const std::string path = dir_ + "/" + name;
    struct stat st;
    // lstat rather than stat, so that a symbolic link would be seen as a link and fail the regular
    // file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask covers the setuid, setgid and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    const std::string header = command_output("readelf -h " + path);
    EXPECT_NE(header.find("CORE (Core file)"), std::string::npos) << header;
    const std::string notes = command_output("readelf -n " + path);
    EXPECT_NE(notes.find("NT_PRSTATUS"), std::string::npos) << notes;
    // This note carries the signal's details, so it is expected only when the dump comes from a
    // real signal; the on-demand test checks that it is absent.
    EXPECT_NE(notes.find("NT_SIGINFO"), std::string::npos) << notes;
    EXPECT_NE(notes.find("NT_AUXV"), std::string::npos) << notes;

    // -nx keeps a user's gdb settings out, -batch makes gdb exit after the backtrace, and the
    // timeout ends a hung gdb after 300 seconds.
    const std::string bt = command_output(std::string("timeout 300 gdb -nx -batch -ex bt ") +
                                          test_paths::built("crashdump_helper") + " " + path);
    EXPECT_NE(bt.find(row.function), std::string::npos) << bt;
    // A thread's stack ends in the thread start, not in main (and an
    // optimised build inlines the lambda that names main).
    if (std::strstr(row.mode, "thread") == nullptr) {
        EXPECT_NE(bt.find("main"), std::string::npos) << bt;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashDump,
                         ::testing::Values(Crash_Row{"segv", SIGSEGV, "crash_here"},
                                           Crash_Row{"abort", SIGABRT, "abort_here"},
                                           Crash_Row{"thread-segv", SIGSEGV, "crash_here"},
                                           Crash_Row{"uncaught", SIGABRT, "throw_here"},
                                           Crash_Row{"stack-overflow", SIGSEGV, "overflow_here"},
                                           Crash_Row{"viz-thread-overflow", SIGSEGV, "overflow_here"}),
                         [](const ::testing::TestParamInfo<Crash_Row>& i) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's name, so "thread-segv" becomes "thread_segv". The names
                             // must also stay unique.
                             std::string n = i.param.mode;
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

TEST(CrashDumpOnDemand, WithoutExceptionInformationTheProgramGoesOn)
{
    char tmpl[] = "/tmp/crashdump_XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl;
    const Helper_Run r = run_helper(dir, "dump-and-go-on");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    // The line proves two things: CreateMiniDump returned true, and the program was still running
    // afterwards to print it.
    EXPECT_EQ(r.out, "went on 1\n");
    const std::vector<std::string> files = dump_files(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string path = dir + "/" + files[0];
    const std::string notes = command_output("readelf -n " + path);
    EXPECT_NE(notes.find("NT_PRSTATUS"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("NT_SIGINFO"), std::string::npos) << notes;
    const std::string bt = command_output(std::string("timeout 300 gdb -nx -batch -ex bt ") +
                                          test_paths::built("crashdump_helper") + " " + path);
    EXPECT_NE(bt.find("main"), std::string::npos) << bt;
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

// The child removes its working directory before the exec, so the dump cannot be created, and
// there is no folder left to clean up here. The failure must be reported without replacing SIGSEGV
// as the cause of death.
TEST(CrashDumpOnDemand, UnwritableFolderIsReportedAndTheSignalStillEndsTheProgram)
{
    char tmpl[] = "/tmp/crashdump_XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const Helper_Run r = run_helper(tmpl, "segv", true);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_NE(r.err.find("Vectored crash exception\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("CreateFile failed."), std::string::npos) << r.err;
}

TEST(CrashDumpFile, PlantedLinksAreReplacedNotWrittenThrough)
{
    char tmpl[] = "/tmp/crashdump_XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string victim = dir + "/victim";
    {
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // the links are made.
        std::ofstream(victim) << "precious";
    }
    ::chmod(victim.c_str(), 0644);
    const std::string by_symlink = dir + "/dump-a.dmp", by_hardlink = dir + "/dump-b.dmp";
    ASSERT_EQ(::symlink(victim.c_str(), by_symlink.c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), by_hardlink.c_str()), 0);
    // The hard link's name comes twice: the second time it is already a dump of its own, which
    // covers replacing an ordinary earlier dump.
    for (const std::string& name : {by_symlink, by_hardlink, by_hardlink}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(platform::crashdump::WriteDumpFile(name.c_str(), nullptr, nullptr));
        struct stat st;
        ASSERT_EQ(::lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The victim had two links through the hard-linked name. A count of 1 shows that the dump
        // is a new file, not the victim's inode rewritten.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(command_output("readelf -h " + name).find("CORE (Core file)"), std::string::npos);
    }
    EXPECT_EQ(read_all(victim), "precious");
    ::unlink(by_symlink.c_str());
    ::unlink(by_hardlink.c_str());
    ::unlink(victim.c_str());
    ::rmdir(dir.c_str());
}

TEST(CrashDumpName, LocalTimeFieldsWithMilliseconds)
{
    char name[64];
    // 2026-12-14 10:11:12.034 UTC, in UTC and at +05:45 and -03:30.
    platform::crashdump::FormatDumpName(name, sizeof name, 1797243072, 34, 0);
    EXPECT_STREQ(name, "./dump-2026_12_14-10_11_12_034.dmp");
    platform::crashdump::FormatDumpName(name, sizeof name, 1797243072, 34, 5 * 3600 + 45 * 60);
    EXPECT_STREQ(name, "./dump-2026_12_14-15_56_12_034.dmp");
    platform::crashdump::FormatDumpName(name, sizeof name, 1797243072 - 11 * 3600, 999, -(3 * 3600 + 1800));
    EXPECT_STREQ(name, "./dump-2026_12_13-19_41_12_999.dmp");
    // Leap day, and a name cut to the buffer.
    platform::crashdump::FormatDumpName(name, sizeof name, 951782400, 0, 0);
    EXPECT_STREQ(name, "./dump-2000_02_29-00_00_00_000.dmp");
    // Ten bytes hold nine characters and the terminating null, so the name is cut after
    // "./dump-20".
    char small[10];
    platform::crashdump::FormatDumpName(small, sizeof small, 951782400, 0, 0);
    EXPECT_STREQ(small, "./dump-20");
}

// The offset a refresh takes holds up to the next change of the zone's
// offset, which the same refresh looks up: a crash after a change to or
// from daylight saving time is named in the new local time even when the
// last refresh came before the change.
TEST(CrashDumpName, FollowsADaylightSavingChange)
{
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether TZ was set at all.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    namespace cd = platform::crashdump;
    // Summer time 2027 begins at 01:00 UTC on 28 March and ends at 01:00
    // UTC on 31 October.
    const int64_t spring = 1806195600, autumn = 1824944400;
    char name[64];
    // Half an hour before the change. This one refresh must answer for both sides: 3600 up to the
    // last second before it, 7200 from the change itself.
    cd::RefreshLocalTimeOffset(spring - 1800);
    EXPECT_EQ(cd::LocalTimeOffsetAt(spring - 1), 3600);
    EXPECT_EQ(cd::LocalTimeOffsetAt(spring), 7200);
    cd::FormatDumpName(name, sizeof name, spring, 5, cd::LocalTimeOffsetAt(spring));
    EXPECT_STREQ(name, "./dump-2027_03_28-03_00_00_005.dmp");
    cd::RefreshLocalTimeOffset(autumn - 23 * 3600);
    EXPECT_EQ(cd::LocalTimeOffsetAt(autumn - 1), 7200);
    EXPECT_EQ(cd::LocalTimeOffsetAt(autumn), 3600);
    // One second apart in UTC, the names step back from 02:59:59 to 02:00:00, because the offset
    // drops by an hour.
    cd::FormatDumpName(name, sizeof name, autumn - 1, 999, cd::LocalTimeOffsetAt(autumn - 1));
    EXPECT_STREQ(name, "./dump-2027_10_31-02_59_59_999.dmp");
    cd::FormatDumpName(name, sizeof name, autumn, 0, cd::LocalTimeOffsetAt(autumn));
    EXPECT_STREQ(name, "./dump-2027_10_31-02_00_00_000.dmp");
    // No change in sight: the offset holds.
    cd::RefreshLocalTimeOffset(autumn + 86400);
    EXPECT_EQ(cd::LocalTimeOffsetAt(autumn + 86400 * 30), 3600);

    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // Refreshed again under the restored zone, so that the stored Berlin offset does not carry
    // over into later tests in this process.
    cd::RefreshLocalTimeOffset();
}

// Only the newest dumps stay (by modification time, not by name); links,
// folders and other files are left alone.
TEST(CrashDumpRetention, KeepsTheNewestDumpsOnly)
{
    char tmpl[] = "/tmp/dump_retention_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Names out of time order: the modification time decides.
    const std::vector<std::string> names{"dump-2030_01_01-00_00_00_000.dmp", "dump-2020_01_01-00_00_00_000.dmp",
                                         "dump-2025_01_01-00_00_00_000.dmp", "dump-2021_01_01-00_00_00_000.dmp"};
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string f = dir + "/" + names[i];
        std::ofstream(f) << "core";
        // The two entries are access and modification time. They rise by 10 seconds per file, so
        // the name dated 2030 is the oldest and the one dated 2021 the newest.
        const timespec t[2] = {{time_t(1000000 + i * 10), 0}, {time_t(1000000 + i * 10), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
    }
    // Four entries that must survive: one lacks the prefix, one the .dmp ending, and the link and
    // the folder have a matching name but are not regular files.
    std::ofstream(dir + "/other.dmp") << "x";
    std::ofstream(dir + "/dump-notes.txt") << "x";
    ASSERT_EQ(::symlink("/etc/hostname", (dir + "/dump-link.dmp").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/dump-folder.dmp").c_str(), 0700), 0);

    // Of the four real dumps the two oldest go, those named 2030 and 2020. The link and the folder
    // do not count towards the two kept.
    EXPECT_EQ(platform::crashdump::PruneCrashDumps(dir.c_str(), 2), 2u);
    std::vector<std::string> left = dump_files(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dump-2021_01_01-00_00_00_000.dmp", "dump-2025_01_01-00_00_00_000.dmp", "dump-folder.dmp", "dump-link.dmp", "dump-notes.txt"}));
    EXPECT_EQ(platform::crashdump::PruneCrashDumps(dir.c_str(), 2), 0u);
    // A missing folder counts as nothing removed, even with a limit of 0.
    EXPECT_EQ(platform::crashdump::PruneCrashDumps((dir + "/missing").c_str(), 0), 0u);
    EXPECT_EQ(read_all(dir + "/other.dmp"), "x");
    std::string out = command_output("rm -rf " + dir);
    EXPECT_EQ(out, "");
}

} // namespace
