// A service that runs under an account of its own, set up by the README's
// commands as they stand there (the paths moved into a private folder, the
// account and group nobody/nogroup): root's programs stay root's alone, the
// group writes only the settings folder that "config.bini" links into, root's
// quillet-cli and the account's each load what the other saved, and the
// service runs as the account. Run as root, quillet-cli and vizscm refuse a
// library or program that another account could change, and saves that
// cannot open the lock file for writing still never lose an entry silently.
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "api/quillet_test_util.h"
#include "api/service_record_util.h"
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "support/file_text.h"
#include "support/test_paths.h"
#include "support/wait_until.h"

namespace {

using namespace quillet_test;
using settings_test::RunShell;

constexpr unsigned kAccount = 65534; // nobody, in the group nogroup
constexpr const char kAccountService[] = "Zoverodovez";

int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class QuilletServiceAccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to hand files to another account";
        if (RunShell("command -v setpriv >/dev/null").first != 0)
            GTEST_SKIP() << "needs setpriv to run as another account";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // Every folder on the way must let the account pass.
        ::chmod(dir_.path().c_str(), 0711);
        bin_ = dir_ / "bin";
        keys_dir_ = dir_ / "keys";
        settings_dir_ = dir_ / "settings";
        std::filesystem::create_directory(bin_);
        ::chmod(bin_.c_str(), 0755);
        // The installed programs: the probe service stands in for Sorvald.
        for (const auto& [target, name] : {std::pair{"quillet-cli", "quillet-cli"}, {"Quillet", "libQuillet.so"}, {"vizscm", "vizscm"}, {"scm_probe", "Sorvald"}}) {
            CopyFile(test_paths::built(target), bin_ + "/" + name);
            ::chmod((bin_ + "/" + name).c_str(), 0755);
        }
        ::setenv("VIZ_SCM_ROOT", (dir_ / "services").c_str(), 1);
        ::setenv("VIZ_SCM_SUPERVISOR", (bin_ + "/vizscm").c_str(), 1);
        std::filesystem::create_directory(dir_ / "services");
    }
    void TearDown() override
    {
        service_record::EndProcesses(kAccountService);
        ::unsetenv("VIZ_SCM_ROOT");
        ::unsetenv("VIZ_SCM_SUPERVISOR");
    }
    void Install()
    {
        service_record::Install(kAccountService, bin_ + "/Sorvald");
        service_record::SetEnv(kAccountService, "SORVALD_KEY_DIR", keys_dir_.c_str());
    }
    // quillet-cli in the program folder, as root or as the account.
    std::pair<int, std::string> Cli(const std::string& script, bool as_account)
    {
        const std::string run = as_account ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        // Leaks are left to the other quillet-cli tests: a service command's
        // thread may still sleep at the exit (see quillet_cli_service_test).
        return RunShell("cd '" + bin_ + "' && env -u " + kQuilletProgramDirEnv + " SORVALD_KEY_DIR='" + keys_dir_ +
                        "' ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" " + run + "./quillet-cli 2>&1 <<'EOF'\n" +
                        script + "EOF\n");
    }
    // The README's commands of "A service account of its own", with this
    // test's folders, nobody for the account and nogroup for the group; the
    // lines that make the account and the group are left out.
    std::string ReadmeCommands() const
    {
        const std::string readme = file_text(test_paths::source("README.md"));
        const size_t section = readme.find("### A service account of its own");
        const size_t begin = readme.find("```sh\n", section);
        const size_t end = readme.find("```\n", begin + 6);
        if (section == std::string::npos || begin == std::string::npos || end == std::string::npos)
            return {};
        std::string commands;
        std::istringstream lines(readme.substr(begin + 6, end - begin - 6));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("useradd ", 0) != 0 && line.rfind("groupadd ", 0) != 0)
                commands += line + "\n";
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"/opt/sorvald/bin", bin_},
                                       {"/var/lib/sorvald/keys", keys_dir_},
                                       {"/var/lib/sorvald/settings", settings_dir_},
                                       {"sorvald-svc", "nobody"}})
            commands = std::regex_replace(commands, std::regex(from), to);
        return std::regex_replace(commands, std::regex("\\bsorvald\\b"), "nogroup");
    }
    unsigned Mode(const std::string& path)
    {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    unsigned Group(const std::string& path)
    {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_gid;
    }
    // Runs the README's set-up after root's first save.
    void SetUpAsTheReadmeSays()
    {
        auto [status, out] = Cli("init\nload\nadd-archive 10.5.0.1\nsave\ndone\n", false);
        ASSERT_EQ(status, 0) << out;
        Install();
        const std::string commands = ReadmeCommands();
        ASSERT_NE(commands.find("set-logon nobody"), std::string::npos) << "the README's commands:\n"
                                                                        << commands;
        std::tie(status, out) = RunShell("exec 2>&1\nset -e\n" + commands);
        ASSERT_EQ(status, 0) << commands << out;
        ASSERT_EQ(out, "true\ntrue\ntrue\n") << commands;
    }

    TempDir dir_;
    std::string bin_;
    std::string keys_dir_;
    std::string settings_dir_;
};

TEST_F(QuilletServiceAccountTest, TheReadmesCommandsGiveAnAccountThatSavesButCannotChangeAProgram)
{
    SetUpAsTheReadmeSays();
    // Both save in turn and read what the other saved.
    auto [status, out] = Cli("init\nload\nget qv_list params\nadd-archive 10.5.0.2\nsave\ndone\n", true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "true\ntrue\n10.5.0.1;\ntrue\ntrue\ntrue\n");
    std::tie(status, out) = Cli("init\nload\nget qv_list params\nadd-archive 10.5.0.3\nsave\ndone\n", false);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "true\ntrue\n10.5.0.1;10.5.0.2;\ntrue\ntrue\ntrue\n");
    std::tie(status, out) = Cli("init\nload\nget qv_list params\ndone\n", true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "true\ntrue\n10.5.0.1;10.5.0.2;10.5.0.3;\ntrue\n");
    // The file, its lock and the saves' temporaries are the settings
    // folder's; the group may write them, the key stays root's.
    EXPECT_TRUE(std::filesystem::is_symlink(bin_ + "/config.bini"));
    EXPECT_EQ(Mode(settings_dir_ + "/config.bini"), 0660u);
    EXPECT_EQ(Group(settings_dir_ + "/config.bini"), kAccount);
    EXPECT_EQ(Mode(settings_dir_ + "/config.bini.lock"), 0660u);
    EXPECT_EQ(Mode(keys_dir_), 0750u);
    EXPECT_EQ(Mode(keys_dir_ + "/ViviZuruvodContainer.pem"), 0640u);

    // Nothing root runs or loads from the program folder may be written or
    // replaced by the account: the folder and every file are root's and
    // written by nobody else.
    EXPECT_EQ(Mode(bin_), 0755u);
    for (const auto& entry : std::filesystem::directory_iterator(bin_)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
        }
    }
    // (Writing config.bini through its link is the group's right: it is the
    // settings file.)
    const auto [replaced, tries] =
        RunShell("cd '" + bin_ +
                 "' && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'for f in *; do "
                 "{ cp \"$f\" .x && mv -f .x \"$f\" && echo \"replaced $f\"; } 2>/dev/null; "
                 "[ -L \"$f\" ] || { true >> \"$f\" && echo \"wrote $f\"; } 2>/dev/null; "
                 "{ ln -sfn /tmp \"$f\" && echo \"linked $f\"; } 2>/dev/null; done; true'");
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(tries, "");

    // The service runs as the account and reads the settings through the
    // link.
    std::tie(status, out) = Cli("init\nstart\ndone\n", false);
    EXPECT_EQ(status, 0) << out;
    const std::string log = dir_ / (std::string("services/") + kAccountService + "/work/probe.log");
    EXPECT_TRUE(wait_until([&] { return file_text(log).find("main uid=65534 ") != std::string::npos; },
                           std::chrono::seconds(30)))
        << file_text(log);
}

// The README's commands run a second time by root, after the account
// planted links in the settings folder the group writes: nothing they name
// is made, written, chmodded or chgrpped, the lock is a regular file again
// and the account still saves.
TEST_F(QuilletServiceAccountTest, TheReadmesCommandsRunAgainFollowNoLinkOfTheAccount)
{
    SetUpAsTheReadmeSays();
    const std::string victim = dir_ / "victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    {
        std::ofstream(victim + "/root-secret") << "root's secret\n";
    }
    ASSERT_EQ(::chmod((victim + "/root-secret").c_str(), 0600), 0);
    const struct Row {
        const char* name;
        const char* target;
    } rows[] = {
        {"config.bini.old", "root-secret"},
        {"config.bini.lock", "made-by-root"},
        {"config.bini.bak", "made-by-root-too"},
    };
    std::string plant = "cd '" + settings_dir_ + "' && ";
    for (const Row& row : rows)
        plant += std::string("rm -f ") + row.name + " && ln -s '" + victim + "/" + row.target + "' " + row.name + " && ";
    ASSERT_EQ(RunShell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"" + plant + "true\"").first, 0);

    const auto [status, out] = RunShell("exec 2>&1\nset -e\n" + ReadmeCommands());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("true\n"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(::stat((victim + "/root-secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(file_text(victim + "/root-secret"), "root's secret\n");
    EXPECT_FALSE(std::filesystem::exists(victim + "/made-by-root"));
    EXPECT_FALSE(std::filesystem::exists(victim + "/made-by-root-too"));
    ASSERT_EQ(::lstat((settings_dir_ + "/config.bini.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, kAccount);
    EXPECT_TRUE(std::filesystem::is_symlink(settings_dir_ + "/config.bini.old"));
    // The account's append through the link it kept gets nowhere either.
    RunShell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"echo by-nobody >> '" + settings_dir_ +
             "/config.bini.old'\"");
    EXPECT_EQ(file_text(victim + "/root-secret"), "root's secret\n");
    const auto [saved, said] = Cli("init\nload\nadd-archive 10.5.0.9\nsave\ndone\n", true);
    EXPECT_EQ(saved, 0) << said;
}

// Run as root, quillet-cli refuses a library another account could change,
// and the supervisor a program: the old set-up's group-writable program
// folder among them.
TEST_F(QuilletServiceAccountTest, RootRunsNothingAnotherAccountCouldChange)
{
    const struct Row {
        const char* name;
        const char* change; // shell run in the program folder
        const char* reason; // in quillet-cli's refusal; "" when it loads
    } rows[] = {
        {"a program folder the group may write", "chgrp nogroup . && chmod 2770 .", " may be written by its group or others"},
        {"a library others may write", "chmod 0757 libQuillet.so", "libQuillet.so may be written by its group or others"},
        {"a library of another account", "chown nobody libQuillet.so", "libQuillet.so is not owned by root (uid 65534)"},
        {"a folder above that others may write", "chmod 0777 ..", " may be written by its group or others"},
        {"a folder above with the sticky bit", "chmod 1777 ..", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(RunShell("cd '" + bin_ + "' && " + row.change).first, 0);
        const auto [status, out] = Cli("init\ndone\n", false);
        if (*row.reason) {
            EXPECT_EQ(status, 2) << out;
            EXPECT_EQ(out.rfind("quillet-cli: not loading " + bin_ + "/libQuillet.so: ", 0), 0u) << out;
            EXPECT_NE(out.find(row.reason), std::string::npos) << out;
        } else {
            EXPECT_EQ(status, 0) << out;
        }
        ASSERT_EQ(RunShell("cd '" + bin_ + "' && chown root:root . libQuillet.so && chmod 0755 . libQuillet.so && "
                                           "chmod 0711 ..")
                      .first,
                  0);
    }

    // The service's program handed to the account: the supervisor does not
    // start it and says why.
    Install();
    ASSERT_EQ(::chown((bin_ + "/Sorvald").c_str(), kAccount, kAccount), 0);
    Cli("init\nstart\ndone\n", false);
    const std::string service_log = dir_ / (std::string("services/") + kAccountService + "/service.log");
    EXPECT_TRUE(wait_until(
        [&] {
            return file_text(service_log).find("not starting " + bin_ + "/Sorvald: " + bin_ + "/Sorvald is not owned by root (uid 65534)") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << file_text(service_log);
    EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string("services/") + kAccountService + "/work/probe.log")));
}

// The account holds the settings lock, or puts a FIFO or a folder in its place: a load
// of root and of the account each ends within the lock's bound, false with
// the reason naming the lock file, instead of waiting for ever.
TEST_F(QuilletServiceAccountTest, ALoadEndsWithinTheLockBoundWithItsReason)
{
    SetUpAsTheReadmeSays();
    const std::string lock = settings_dir_ + "/config.bini.lock";
    const struct Row {
        const char* name;
        const char* plant; // run by the account in the settings folder; "" holds the lock
        const char* reason;
    } rows[] = {
        {"a lock the account holds", "",
         ": load: the lock file LOCK is held by another program: not had within 10 s; nothing was loaded\n"},
        {"a FIFO in place of the lock", "rm -f config.bini.lock && mkfifo -m 0640 config.bini.lock",
         ": load: the lock file LOCK is not a regular file: a FIFO; nothing was loaded\n"},
        {"a folder in place of the lock", "rm -f config.bini.lock && mkdir -m 0750 config.bini.lock",
         ": load: the lock file LOCK is not a regular file: a folder; nothing was loaded\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pid_t holder = -1;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        if (!*row.plant) {
            holder = ::fork();
            ASSERT_GE(holder, 0);
            if (holder == 0) {
                // The account's program, holding the lock until it is ended.
                if (::setgid(kAccount) != 0 || ::setuid(kAccount) != 0)
                    ::_exit(1);
                const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                    ::_exit(1);
                (void)!::write(ready[1], "x", 1);
                ::pause();
                ::_exit(0);
            }
            char x = 0;
            ASSERT_EQ(::read(ready[0], &x, 1), 1);
        } else {
            ASSERT_EQ(RunShell("cd '" + settings_dir_ + "' && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" +
                               row.plant + "'")
                          .first,
                      0);
        }
        ::close(ready[0]);
        ::close(ready[1]);
        const std::string reason = std::regex_replace(row.reason, std::regex("LOCK"), lock);
        for (const bool as_account : {false, true}) {
            SCOPED_TRACE(as_account ? "the account's load" : "root's load");
            const auto began = std::chrono::steady_clock::now();
            const auto [status, out] = Cli("init\nload\ndone\n", as_account);
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40));
            EXPECT_EQ(status, 1) << out;
            EXPECT_EQ(out, "true\nfalse\nquillet-cli: line 2" + reason + "true\n") << out;
        }
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        } else {
            ASSERT_TRUE(std::filesystem::remove(lock));
        }
    }
}

// A library named through a link in a sticky folder (like /tmp): root
// loads it only when root owns the link; another account's link, which it
// may re-point at any time, is refused whatever it names.
TEST_F(QuilletServiceAccountTest, RootLoadsThroughNoLinkAnotherAccountOwns)
{
    const std::string sticky = dir_ / "sticky";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const struct Row {
        const char* name;
        uid_t owner;        // of the link
        const char* reason; // "" when it loads
    } rows[] = {
        {"root's link", 0, ""},
        {"another account's link", kAccount, "/sticky/lib is not owned by root (uid 65534)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string link = sticky + "/lib";
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(bin_.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), row.owner, row.owner), 0);
        const auto [status, out] = RunShell("cd '" + bin_ + "' && ./quillet-cli --library '" + link +
                                            "/libQuillet.so' 2>&1 <<'EOF'\ninit\ndone\nEOF\n");
        if (*row.reason) {
            EXPECT_EQ(status, 2) << out;
            EXPECT_EQ(out.rfind("quillet-cli: not loading " + link + "/libQuillet.so: " + dir_.path() + row.reason,
                                0),
                      0u)
                << out;
        } else {
            EXPECT_EQ(status, 0) << out;
            EXPECT_EQ(out, "true\ntrue\n");
        }
    }
}

// Root and the account add 20 entries each at once, one load-change-save
// session per entry, while the account may not write the lock file. A lock
// file the account may read still serialises every save: each refused save
// was told and repeated, and all 40 entries are kept. A lock file that
// cannot be opened at all (a link planted in its place) refuses every save
// with its reason: nothing is written, so nothing is lost silently.
TEST_F(QuilletServiceAccountTest, SavesWithoutAWritableLockFileLoseNothingSilently)
{
    SetUpAsTheReadmeSays();
    const struct Row {
        const char* name;
        const char* lock; // shell run in the settings folder
        int tries;        // sessions per entry until its save answers true
        int kept;         // entries in the file at the end
        const char* told; // what each refusal says
    } rows[] = {
        {"a lock file the account may only read", "rm -f config.bini.lock && touch config.bini.lock && chmod 0640 config.bini.lock",
         100, 40, ": save: config.bini changed since it was loaded (another program saved it); nothing was written: "
                  "load it again and repeat the changes\n"},
        {"a dangling link for a lock file", "rm -f config.bini.lock && ln -s nowhere config.bini.lock", 1, 0,
         ": save: cannot open the lock file "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A file without entries that both may read and write.
        ASSERT_EQ(RunShell("cd '" + settings_dir_ + "' && rm -f config.bini config.bini.lock").first, 0);
        ASSERT_EQ(Cli("init\nload\nsave\ndone\n", false).first, 0);
        ASSERT_EQ(RunShell("cd '" + settings_dir_ + "' && chmod 0660 config.bini").first, 0);
        ASSERT_EQ(RunShell("cd '" + settings_dir_ + "' && " + row.lock).first, 0);
        // Each session repeated at most `tries` times; what each answered
        // goes to saved<N> and refusals<N>.
        auto writer = [&](int program) {
            const std::string run = program == 2 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
            const std::string out = dir_ / ("out" + std::to_string(program));
            return "( for i in $(seq 1 20); do n=0; until printf 'init\\nload\\nadd-archive 10.0." +
                std::to_string(program) + ".'$i'\\nsave\\ndone\\n' | (cd '" + bin_ + "' && SORVALD_KEY_DIR='" +
                keys_dir_ + "' " + run + "./quillet-cli) >/dev/null 2>>'" + out +
                ".refusals'; do n=$((n+1)); [ $n -ge " + std::to_string(row.tries) +
                " ] && break; done; done ) &";
        };
        ASSERT_EQ(RunShell("rm -f '" + (dir_ / "out1.refusals") + "' '" + (dir_ / "out2.refusals") + "'").first, 0);
        const auto [status, out] = RunShell(writer(1) + "\n" + writer(2) + "\nwait\n");
        ASSERT_EQ(status, 0) << out;
        ASSERT_EQ(RunShell("cd '" + settings_dir_ + "' && rm -f config.bini.lock").first, 0);
        const auto [list_status, list] = Cli("init\nload\nget qv_list params\ndone\n", false);
        ASSERT_EQ(list_status, 0) << list;
        EXPECT_EQ(CountOf(list, ";"), row.kept) << list;
        const std::string refusals = file_text(dir_ / "out1.refusals") + file_text(dir_ / "out2.refusals");
        EXPECT_EQ(CountOf(refusals, "\n"), CountOf(refusals, row.told)) << refusals;
        if (row.kept == 0) {
            EXPECT_EQ(CountOf(refusals, row.told), 40) << refusals;
        }
        std::printf("%s: %d refusals\n", row.name, CountOf(refusals, "\n"));
    }
}

} // namespace
