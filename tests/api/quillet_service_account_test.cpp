// A service that runs under an account of its own, configured as the
// README sets it up: a group owns the program folder, "config.bini" and
// the key folder (root's, readable by the group), with the service's
// account in it. Root's quillet-cli and the account's each load what the
// other saved, and every save keeps the file readable by the group.
#include <sys/stat.h>

#include "api/quillet_test_util.h"
#include "support/test_paths.h"

namespace {

using namespace quillet_test;
using settings_test::RunShell;

constexpr unsigned kAccount = 65534; // nobody, in the group nogroup

class QuilletServiceAccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to hand files to another account";
        if (RunShell("command -v setpriv >/dev/null").first != 0)
            GTEST_SKIP() << "needs setpriv to run as another account";
        // Every folder on the way must let the account pass.
        ::chmod(dir_.path().c_str(), 0711);
        bin_ = dir_ / "bin";
        keys_dir_ = dir_ / "keys";
        std::filesystem::create_directory(bin_);
        CopyFile(test_paths::built("quillet-cli"), bin_ + "/quillet-cli");
        ::chmod((bin_ + "/quillet-cli").c_str(), 0755);
        CopyFile(test_paths::built("Quillet"), bin_ + "/libQuillet.so");
        ::chmod((bin_ + "/libQuillet.so").c_str(), 0755);
    }
    // quillet-cli in the program folder, as root or as the account.
    std::pair<int, std::string> Cli(const std::string& script, bool as_account)
    {
        const std::string run = as_account ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        return RunShell("cd '" + bin_ + "' && env -u " + kQuilletProgramDirEnv + " SORVALD_KEY_DIR='" + keys_dir_ +
                        "' " + run + "./quillet-cli 2>&1 <<'EOF'\n" + script + "EOF\n");
    }
    unsigned Mode(const std::string& path)
    {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    unsigned Group(const std::string& path)
    {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_gid;
    }

    TempDir dir_;
    std::string bin_;
    std::string keys_dir_;
};

TEST_F(QuilletServiceAccountTest, RootAndTheAccountConfigureOneService)
{
    // Root's first save makes the key and the file.
    auto [status, out] = Cli("init\nload\nadd-archive 10.5.0.1\nsave\ndone\n", false);
    ASSERT_EQ(status, 0) << out;
    // The README's set-up, with the group nogroup.
    const std::string setup = "cd '" + bin_ + "' && chgrp nogroup . config.bini && chmod 2770 . && chmod 0660 config.bini && "
                                              "chgrp -R nogroup '" +
        keys_dir_ + "' && chmod 0750 '" + keys_dir_ + "' && chmod 0640 '" + keys_dir_ +
        "/ViviZuruvodContainer.pem'";
    ASSERT_EQ(RunShell(setup).first, 0);

    std::tie(status, out) = Cli("init\nload\nget qv_list params\nadd-archive 10.5.0.2\nsave\ndone\n", true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "true\ntrue\n10.5.0.1;\ntrue\ntrue\ntrue\n");
    std::tie(status, out) = Cli("init\nload\nget qv_list params\nadd-archive 10.5.0.3\nsave\ndone\n", false);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "true\ntrue\n10.5.0.1;10.5.0.2;\ntrue\ntrue\ntrue\n");
    std::tie(status, out) = Cli("init\nload\nget qv_list params\ndone\n", true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "true\ntrue\n10.5.0.1;10.5.0.2;10.5.0.3;\ntrue\n");
    // After both saves: the group may read and write the file, the key
    // stays root's and group-readable.
    EXPECT_EQ(Mode(bin_ + "/config.bini"), 0660u);
    EXPECT_EQ(Group(bin_ + "/config.bini"), kAccount);
    EXPECT_EQ(Mode(keys_dir_), 0750u);
    EXPECT_EQ(Mode(keys_dir_ + "/ViviZuruvodContainer.pem"), 0640u);
}

} // namespace
