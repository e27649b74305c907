// quillet-cli as administrators run it side by side: two programs saving
// one settings file at once lose nothing silently, a false is explained by
// its own reason only, and results that cannot be written end non-zero.
#include <fstream>
#include <sstream>

#include "support/file_text.h"
#include "api/quillet_test_util.h"
#include "support/test_paths.h"

namespace {

using namespace quillet_test;
using settings_test::RunShell;

class QuilletCliAdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CopyFile(test_paths::built("quillet-cli"), dir_ / "quillet-cli");
        std::filesystem::permissions(dir_ / "quillet-cli", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        CopyFile(test_paths::built("Quillet"), dir_ / "libQuillet.so");
    }
    // The shell line that runs quillet-cli from the program folder.
    std::string Cli(const std::string& args = "") const
    {
        return "cd '" + dir_.path() + "' && env -u " + kQuilletProgramDirEnv + " ./quillet-cli " + args;
    }
    std::string Slurp(const std::string& name) const { return file_text(dir_ / name); }

    TempDir dir_;
    KeyDirScope keys_{dir_};
};

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Two programs add 25 entries each, one load-change-save session per entry,
// at the same time. A save over a file the other saved since this one
// loaded it is refused with the reason, and the program repeats its
// session: all 50 entries are kept, and every refusal was told.
TEST_F(QuilletCliAdminTest, TwoProgramsSavingAtOnceKeepEveryEntry)
{
    ASSERT_EQ(RunShell(Cli() + "<<'EOF'\ninit\nload\nsave\ndone\nEOF\n").first, 0);
    // Each session until its save answers true, at most 200 times (a
    // refusal that never clears then fails the test with what was said
    // instead of running into the time-out); the refusals on stderr.
    auto writer = [&](int program) {
        const std::string refusals = dir_ / ("refusals" + std::to_string(program));
        return "( for i in $(seq 1 25); do n=0; until printf 'init\\nload\\nadd-archive 10.0." +
            std::to_string(program) + ".'$i'\\nsave\\ndone\\n' | (" + Cli() + ") >/dev/null 2>>'" + refusals +
            "'; do n=$((n+1)); if [ $n -ge 200 ]; then echo \"gave up on entry $i\" >>'" + refusals +
            "'; break; fi; done; done ) &";
    };
    const auto [status, out] = RunShell(writer(1) + "\n" + writer(2) + "\nwait\n");
    ASSERT_EQ(status, 0) << out;
    const auto [list_status, list] = RunShell(Cli() + "<<'EOF'\ninit\nload\nget qv_list params\ndone\nEOF\n");
    ASSERT_EQ(list_status, 0) << list;
    for (int program = 1; program <= 2; ++program)
        for (int i = 1; i <= 25; ++i) {
            const std::string entry = "10.0." + std::to_string(program) + "." + std::to_string(i) + ";";
            EXPECT_NE(list.find(entry), std::string::npos) << entry << " lost: " << list;
        }
    EXPECT_EQ(Count(list, ";"), 50) << list;
    // Every failed session was a told refusal of its save, nothing else.
    const std::string refusals = Slurp("refusals1") + Slurp("refusals2");
    const int told = Count(refusals, ": save: config.bini changed since it was loaded (another program saved it); "
                                     "nothing was written: load it again and repeat the changes\n");
    EXPECT_EQ(Count(refusals, "\n"), told) << refusals;
    std::printf("refused saves repeated: %d\n", told);
}

// A false never shows the reason of an older call: line 5's init has its
// own, and the stopped question of a service that is not installed says so.
TEST_F(QuilletCliAdminTest, EachFalseHasItsOwnReason)
{
    {
        std::ofstream(dir_ / "script.txt") << "# reasons\n\ninit\nset use_mp3 yes params\ninit\ndone\n";
    }
    const std::string root = dir_ / "services";
    std::filesystem::create_directory(root);
    const auto [status, out] = RunShell(Cli("script.txt") + " 2>&1 >/dev/null");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("quillet-cli: line 4: set: use_mp3 takes true or false\n"), std::string::npos) << out;
    EXPECT_NE(out.find("quillet-cli: line 5: init: a session is open already: DoneApi ends it first\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Count(out, "use_mp3"), 1) << out;
    const auto [code, stopped] = RunShell("VIZ_SCM_ROOT='" + root + "' " + Cli() +
                                          "2>&1 <<'EOF'\ninit\nstopped\ninstalled\ndone\nEOF\n");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(stopped,
              "true\nfalse\nquillet-cli: line 2: stopped: the service Zoverodovez is not installed\nfalse\ntrue\n");
    // A save without a load would write defaults over every setting: it is
    // refused as such, not as another program's save.
    ASSERT_EQ(RunShell(Cli() + "<<'EOF'\ninit\nload\nsave\ndone\nEOF\n").first, 0);
    const auto [unloaded, unloaded_out] =
        RunShell(Cli() + "2>&1 <<'EOF'\ninit\nset db_user_name x params\nsave\ndone\nEOF\n");
    EXPECT_EQ(unloaded, 1);
    EXPECT_EQ(unloaded_out, "true\ntrue\nfalse\nquillet-cli: line 3: save: config.bini was not loaded in this session; "
                            "nothing was written: load it first, then make the changes\ntrue\n");
}

// Results that cannot be written (a full disk) end with 1 and say so.
TEST_F(QuilletCliAdminTest, ResultsThatCannotBeWrittenEndNonZero)
{
    const auto [status, err] = RunShell(Cli() + "2>&1 >/dev/full <<'EOF'\ninit\nload\ndone\nEOF\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "quillet-cli: the results could not be written to standard output\n");
}

// The folder's flush after the new file was renamed into place fails (EIO
// injected into the second fsync of the save): the save answers false with
// the folder named, as every earlier step's failure does.
TEST_F(QuilletCliAdminTest, AFailedFolderFlushFailsTheSave)
{
    if (RunShell("command -v strace >/dev/null").first != 0)
        GTEST_SKIP() << "needs strace to inject the failure";
    ASSERT_EQ(RunShell(Cli() + "<<'EOF'\ninit\nload\nsave\ndone\nEOF\n").first, 0);
    const auto [status, out] =
        RunShell("cd '" + dir_.path() + "' && env -u " + kQuilletProgramDirEnv +
                 " strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=2 ./quillet-cli 2>&1 "
                 "<<'EOF'\ninit\nload\nsave\ndone\nEOF\n");
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("true\ntrue\nfalse\nquillet-cli: line 3: save: Cannot flush the folder " + dir_.path() +
                       " after the new " + (dir_ / "config.bini") + " was put in place: "),
              std::string::npos)
        << out;
}

} // namespace
