// vizscm config refuses a value the record would not hold as written (a
// time-out that is no number would stop every later start): exit 2, the
// key and what it takes on standard error, the record unchanged. vizscm
// start answers once the service runs or has stopped again.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <utility>

#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

// Runs vizscm against the root; the exit code and its output, standard
// error after standard output.
std::pair<int, std::string> Vizscm(const std::string& root, const std::string& args)
{
    const std::string command = "VIZ_SCM_ROOT='" + root + "' '" + test_paths::built("vizscm") + "' " + args + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {-1, out};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(VizscmConfig, RefusesWhatItCannotParse)
{
    Temp_Folder root("vizscm_config");
    ASSERT_EQ(Vizscm(root.path(), "create svc /bin/true").first, 0);
    const std::string before = Vizscm(root.path(), "show svc").second;
    const struct {
        const char* setting;
        const char* why;
    } rows[] = {
        {"start_timeout_ms=abc", "start_timeout_ms takes milliseconds from 1 to 86400000"},
        {"start_timeout_ms=0", "start_timeout_ms takes milliseconds from 1 to 86400000"},
        {"control_timeout_ms=", "control_timeout_ms takes milliseconds from 1 to 86400000"},
        {"shutdown_timeout_ms=5s", "shutdown_timeout_ms takes milliseconds from 1 to 86400000"},
        {"shutdown_timeout_ms=99999999999", "shutdown_timeout_ms takes milliseconds from 1 to 86400000"},
        {"env.BAD-NAME=x", "env.BAD-NAME takes a variable name of letters, digits and _ after \"env.\""},
        {"env.=x", "env. takes a variable name of letters, digits and _ after \"env.\""},
        {"reset=-1", "reset takes seconds from 0 to 4294967295"},
        {"failure=restart:abc", "failure takes restart:MS or none:MS, separated by commas, MS from 0 to 86400000"},
        {"failure=restart:5000,none:-1", "failure takes restart:MS or none:MS, separated by commas, MS from 0 to 86400000"},
        {"failure=reboot:0", "failure takes restart:MS or none:MS, separated by commas, MS from 0 to 86400000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting);
        const auto [code, out] = Vizscm(root.path(), std::string("config svc '") + row.setting + "'");
        EXPECT_EQ(code, 2);
        EXPECT_EQ(out, std::string("vizscm: ") + row.why + "; nothing changed\n");
        EXPECT_EQ(Vizscm(root.path(), "show svc").second, before);
    }
    // What it takes is stored as written.
    const auto [code, out] =
        Vizscm(root.path(), "config svc start_timeout_ms=45000 env.SORVALD_X_1=a reset=60 failure=restart:5000,none:0");
    EXPECT_EQ(code, 0) << out;
    const std::string after = Vizscm(root.path(), "show svc").second;
    for (const char* line : {"start_timeout_ms=45000\n", "env.SORVALD_X_1=a\n", "reset=60\n", "failure=restart:5000,none:0\n"})
        EXPECT_NE(after.find(line), std::string::npos) << line << after;

    // A value with a new-line is shown as it is stored, on one line, so it
    // never reads as a key of its own.
    ASSERT_EQ(Vizscm(root.path(), "config svc \"env.SORVALD_X_2=$(printf 'a\\naccount=nobody')\"").first, 0);
    const std::string shown = Vizscm(root.path(), "show svc").second;
    EXPECT_NE(shown.find("env.SORVALD_X_2=a\\naccount=nobody\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\naccount=nobody"), std::string::npos) << shown;
}

// A service that stops at once with its failure: vizscm start waits for it
// and ends with 1 and its exit codes; one that runs ends it with 0.
TEST(VizscmStart, AnswersWhereTheServiceGot)
{
    Temp_Folder root("vizscm_start");
    const std::string probe = test_paths::built("scm_probe");
    ASSERT_EQ(Vizscm(root.path(), "create svc '" + probe + "'").first, 0);
    ASSERT_EQ(Vizscm(root.path(), "config svc env.SCM_PROBE_FAIL_START=1").first, 0);
    auto [code, out] = Vizscm(root.path(), "start svc");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "vizscm: svc stopped right after its start: win32_exit=1066 specific_exit=1 (its reason is in "
                   "service.log)\n");

    ASSERT_EQ(Vizscm(root.path(), "config svc env.SCM_PROBE_FAIL_START=").first, 0);
    std::tie(code, out) = Vizscm(root.path(), "start svc");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(Vizscm(root.path(), "query svc").second.find("RUNNING"), std::string::npos);
    EXPECT_EQ(Vizscm(root.path(), "stop svc").first, 0);
}

} // namespace
