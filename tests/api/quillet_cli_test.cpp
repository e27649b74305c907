// The configuration library in processes of its own, driven by quillet-cli
// from beside the settings file: what one process saves another reads, and
// the debugger output never shows a secret.
#include <fstream>
#include <sstream>

#include "support/file_text.h"
#include "api/quillet_test_util.h"
#include "support/test_paths.h"

namespace {

using namespace quillet_test;

class QuilletCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The front end and the library sit in the program folder, so the
        // library finds the settings file beside its host without help.
        CopyFile(test_paths::built("quillet-cli"), dir_ / "quillet-cli");
        std::filesystem::permissions(dir_ / "quillet-cli", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        CopyFile(test_paths::built("Quillet"), dir_ / "libQuillet.so");
    }

    // Runs a script; returns the printed results.
    std::string Run(const std::string& script, int expected_status = 0)
    {
        {
            std::ofstream(dir_ / "script.txt") << script;
        }
        const auto [status, out] =
            settings_test::RunShell("cd '" + dir_.path() + "' && env -u " + kQuilletProgramDirEnv +
                                    " VIZ_DEBUG_OUTPUT='" + (dir_ / "debug.txt") + "' ./quillet-cli script.txt");
        EXPECT_EQ(status, expected_status) << out;
        return out;
    }
    std::string Debug() const { return file_text(dir_ / "debug.txt"); }

    TempDir dir_;
    KeyDirScope keys_{dir_};
};

TEST_F(QuilletCliTest, AFreshProcessReadsWhatWasSaved)
{
    EXPECT_EQ(Run("init\nload\nadd-archive 10.1.1.1\nset 10.1.1.1:storage_root /srv params\n"
                  "set \"db_path\" \"/var/lib/qv db\" params\nsave\ndone\n"),
              "true\ntrue\ntrue\ntrue\ntrue\ntrue\ntrue\n");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "config.bini"));
    EXPECT_EQ(Run("init\nload\nget master_qv_url params\nget qv_list params\nget 10.1.1.1:storage_root params\n"
                  "get db_path params\nget nothing params\ndone\n"),
              "true\ntrue\n10.1.1.1\n10.1.1.1;\n/srv\n/var/lib/qv db/\n<null>\ntrue\n");
    // The missing file of the first load was reported, without a value.
    EXPECT_NE(Debug().find("[ViviZuruvodParams::Load] Can't LoadFile: "), std::string::npos) << Debug();

    // The engine's settings code reads the same file.
    ViviZuruvodSettings engine;
    ASSERT_TRUE(engine.Load(dir_ / "config.bini", kSettingsContainerName));
    ASSERT_EQ(engine.GetArchives().size(), 1u);
    EXPECT_EQ(engine.GetArchives()[0].storage_root, "/srv");
}

// Passwords and the CDR account word are left out of the trace lines;
// other values are shown.
TEST_F(QuilletCliTest, TraceLinesLeaveSecretsOut)
{
    Run("init\nadd-archive 10.1.1.1\nadd-cdr 10.1.1.1\n"
        "set service_password Secret-A1 params\nget service_password params\n"
        "set db_password Secret-B2 params\nget db_password params\n"
        "set 10.1.1.1:qv_password Secret-C3 params\nget master_qv_password params\n"
        "set 10.1.1.1:extcdr_password Secret-D4 params\nget 10.1.1.1:cdr_password params\n"
        "set cdr_db_account Secret-E5 params\nget cdr_db_account params\n"
        "set storage_root /shown params\nget storage_root params\nsave\ndone\n");
    const std::string debug = Debug();
    for (const char* secret : {"Secret-A1", "Secret-B2", "Secret-C3", "Secret-D4", "Secret-E5"})
        EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
    for (const char* line : {"[ApiSetValue] service_password:[", "[ApiGetValue] service_password:[",
                             "[ApiSetValue] cdr_db_account:[", "[ApiGetValue] master_qv_password:[",
                             "[ApiSetValue] storage_root:/shown[ApiGetValue] storage_root:/shown"})
        EXPECT_NE(debug.find(line), std::string::npos) << line << " not in " << debug;
    // Nor does the file hold them in the clear.
    const auto image = settings_test::ReadBytes(dir_ / "config.bini");
    EXPECT_FALSE(settings_test::Contains(image, "Secret-A1"));
}

// The service verbs in a private service-control root where nothing is
// installed, with no service port set.
TEST_F(QuilletCliTest, ServiceVerbsWithNothingInstalled)
{
    ::setenv("VIZ_SCM_ROOT", (dir_ / "scm").c_str(), 1);
    EXPECT_EQ(Run("init\ninstalled\nstopped\nlogon\nset-logon nobody Secret-Logon-39\nstart\nsleep 500\nget service status\n"
                  "selftest\ndone\n",
                  1),
              "true\nfalse\nfalse\n<null>\nfalse\ntrue\n<null>\ntrue\ntrue\n");
    ::unsetenv("VIZ_SCM_ROOT");
    const std::string debug = Debug();
    EXPECT_NE(debug.find("[StartServiceThreadProc]Service error: The specified service does not exist as an installed "
                         "service.[~StartServiceThreadProc]"),
              std::string::npos)
        << debug;
    EXPECT_EQ(debug.find("Secret-Logon-39"), std::string::npos) << debug;
}

// Values the engine would read otherwise are refused, and every false says
// why on standard error, with its line; the script goes on and ends with 1.
TEST_F(QuilletCliTest, RefusalsNameTheLineAndTheReason)
{
    {
        std::ofstream(dir_ / "script.txt") << "init\nset use_mp3 yes params\nset service_port abc params\n"
                                              "set use_mp3 true params\nget use_mp3 params\ndone\n";
    }
    std::string err_file = dir_ / "err.txt";
    const auto [status, out] = settings_test::RunShell("cd '" + dir_.path() + "' && env -u " + kQuilletProgramDirEnv +
                                                       " ./quillet-cli script.txt 2>'" + err_file + "'");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "true\nfalse\nfalse\ntrue\ntrue\ntrue\n");
    std::ifstream in(err_file);
    std::stringstream err;
    err << in.rdbuf();
    EXPECT_EQ(err.str(),
              "quillet-cli: line 2: set: use_mp3 takes true or false\n"
              "quillet-cli: line 3: set: service_port takes a port number from 1 to 65535 (empty for 7456)\n");
}

TEST_F(QuilletCliTest, HelpListsVerbsAndVariables)
{
    const auto [status, out] = settings_test::RunShell("cd '" + dir_.path() + "' && ./quillet-cli --help");
    EXPECT_EQ(status, 0);
    for (const char* word : {"init", "done", "load", "save", "get KEY DOMAIN", "set KEY VALUE", "add-archive",
                             "del-archive", "add-cdr", "del-cdr", "installed", "stopped", "start", "stop", "restart",
                             "logon", "set-logon", "selftest", "sleep", "QUILLET_PROGRAM_DIR", "SORVALD_KEY_DIR",
                             "QUILLET_SERVICE_ADDRESS", "VIZ_SCM_ROOT", "VIZ_DEBUG_OUTPUT", "error"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

TEST_F(QuilletCliTest, ABadLineStopsTheScript)
{
    const auto [status, out] = settings_test::RunShell("cd '" + dir_.path() +
                                                       "' && printf 'init\\nfrobnicate\\ndone\\n' | ./quillet-cli");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "true\n");
}

// A password typed under a misspelt key, and a bad line that carries one,
// reach neither the trace lines nor the error output.
TEST_F(QuilletCliTest, MisspeltKeysAndBadLinesLeaveSecretsOut)
{
    {
        std::ofstream(dir_ / "script.txt") << "init\nadd-archive 10.1.1.1\n"
                                              "set Service_Password Typo-Secret-1 params\n"
                                              "set \"service_password \" Typo-Secret-2 params\n"
                                              "set db_pass Typo-Secret-3 params\n"
                                              "set 10.1.1.1:qv_pasword Typo-Secret-4 params\n"
                                              "get Service_Password params\n"
                                              "set-logon nobody Pw-Echo-1 extra\n";
    }
    const auto [status, out] =
        settings_test::RunShell("cd '" + dir_.path() + "' && env -u " + kQuilletProgramDirEnv + " VIZ_DEBUG_OUTPUT='" +
                                (dir_ / "debug.txt") + "' ./quillet-cli script.txt 2>&1");
    EXPECT_EQ(status, 2);
    const std::string all = out + Debug();
    for (const char* secret : {"Typo-Secret-1", "Typo-Secret-2", "Typo-Secret-3", "Typo-Secret-4", "Pw-Echo-1"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
    EXPECT_NE(out.find("line 8: cannot run: set-logon\n"), std::string::npos) << out;
    EXPECT_NE(Debug().find("[ApiSetValue] Service_Password:["), std::string::npos) << Debug();
}

} // namespace
