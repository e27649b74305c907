// The key container behind the settings file: created on the first save
// only, private to its account, refused when others could read or replace
// it, and one key when two processes save for the first time at once.
#include <sys/wait.h>

#include "settings_test_util.h"

using namespace settings_test;

namespace {

namespace fs = std::filesystem;

unsigned Mode(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class KeyContainerTest : public ::testing::Test {
protected:
    TempDir dir_;
    KeyDirScope keys_{dir_};
    std::string file_ = dir_ / kSettingsFileName;
};

TEST_F(KeyContainerTest, FirstSaveCreatesAPrivateKey)
{
    ViviZuruvodSettings s;
    EXPECT_FALSE(s.Load(file_, kSettingsContainerName));
    EXPECT_FALSE(fs::exists(keys_.dir())); // Load never creates anything

    s.service_port = "1";
    ASSERT_TRUE(s.Save(file_, kSettingsContainerName));
    EXPECT_EQ(Mode(keys_.dir()), 0700u);
    EXPECT_EQ(Mode(keys_.key_file()), 0600u);
    auto [status, text] = RunShell("openssl pkey -in " + Quote(keys_.key_file()) + " -noout -text 2>&1 | head -1");
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("3072 bit"), std::string::npos) << text;
    const Bytes key = ReadBytes(keys_.key_file());
    EXPECT_TRUE(Contains(key, "-----BEGIN PRIVATE KEY-----"));
    // The folder holds the key and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(keys_.dir()), fs::directory_iterator()), 1);

    // Later saves keep the key pair.
    s.service_port = "2";
    ASSERT_TRUE(s.Save(file_, kSettingsContainerName));
    EXPECT_EQ(ReadBytes(keys_.key_file()), key);
    ViviZuruvodSettings loaded;
    ASSERT_TRUE(loaded.Load(file_, kSettingsContainerName));
    EXPECT_EQ(loaded.service_port, "2");
}

struct UnsafeCase {
    const char* name;
    std::function<void(const KeyDirScope&)> spoil;
    const char* message; // part of the debugger line
};

TEST_F(KeyContainerTest, UnsafeOrForeignKeysAreRefused)
{
    keys_.InstallKey();
    const std::vector<UnsafeCase> cases = {
        {"key readable by everybody", [](const KeyDirScope& k) { ::chmod(k.key_file().c_str(), 0644); },
         "accessible to other accounts (mode 0644)"},
        {"key runnable by the group", [](const KeyDirScope& k) { ::chmod(k.key_file().c_str(), 0650); },
         "accessible to other accounts (mode 0650)"},
        {"key writable by others", [](const KeyDirScope& k) { ::chmod(k.key_file().c_str(), 0602); },
         "accessible to other accounts"},
        {"folder writable by everybody", [](const KeyDirScope& k) { ::chmod(k.dir().c_str(), 0777); },
         "writable by other accounts"},
        {"folder writable by the group", [](const KeyDirScope& k) { ::chmod(k.dir().c_str(), 0770); },
         "writable by other accounts"},
        {"key is a symbolic link",
         [](const KeyDirScope& k) {
             fs::rename(k.key_file(), k.dir() + "/real.pem");
             fs::create_symlink(k.dir() + "/real.pem", k.key_file());
         },
         "symbolic link"},
        {"key is a folder",
         [](const KeyDirScope& k) {
             fs::remove(k.key_file());
             fs::create_directory(k.key_file());
         },
         "not a regular file"},
        {"key file holds garbage",
         [](const KeyDirScope& k) {
             WriteBytes(k.key_file(), Bytes(300, 'x'));
             ::chmod(k.key_file().c_str(), 0600);
         },
         "Can't CryptGetUserKey: "},
        {"key file holds an EC key",
         [](const KeyDirScope& k) {
             fs::remove(k.key_file());
             RunShell("umask 077; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                      Quote(k.key_file()));
         },
         "Can't CryptGetUserKey: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        KeyDirScope keys(dir);
        keys.InstallKey();
        const std::string file = dir / kSettingsFileName;
        WriteSettingsFile(file, {{"service_port", "5"}, {"size", "0"}});
        c.spoil(keys);
        const Bytes key_before = fs::is_regular_file(keys.key_file()) ? ReadBytes(keys.key_file()) : Bytes{};
        const Bytes file_before = ReadBytes(file);

        DebugCapture debug;
        ViviZuruvodSettings s;
        EXPECT_FALSE(s.Load(file, kSettingsContainerName));
        EXPECT_NE(debug.text().find(c.message), std::string::npos) << debug.text();
        // Save neither replaces the key nor writes the file (a fresh record,
        // so that the key checks refuse it, not the failed load).
        ViviZuruvodSettings fresh;
        fresh.service_port = "6";
        EXPECT_FALSE(fresh.Save(file, kSettingsContainerName));
        EXPECT_EQ(ReadBytes(file), file_before);
        if (!key_before.empty()) {
            EXPECT_EQ(ReadBytes(keys.key_file()), key_before);
        }
    }
}

TEST_F(KeyContainerTest, KeyOfAnotherAccountIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the key to another account";
    keys_.InstallKey();
    WriteSettingsFile(file_, {{"size", "0"}});
    ASSERT_EQ(::chown(keys_.key_file().c_str(), 65534, 65534), 0);
    DebugCapture debug;
    ViviZuruvodSettings s;
    EXPECT_FALSE(s.Load(file_, kSettingsContainerName));
    EXPECT_NE(debug.text().find("belongs to another account"), std::string::npos) << debug.text();
}

// A key folder that others may list is closed to them when it is ours (its
// group keeps what it had, at most reading) and refused when it is not.
TEST_F(KeyContainerTest, KeyFolderOpenToOthersIsTightenedOrRefused)
{
    keys_.InstallKey();
    WriteSettingsFile(file_, {{"service_port", "5"}, {"size", "0"}});
    for (unsigned mode : {0755u, 0750u, 0711u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(keys_.dir().c_str(), mode), 0);
        ViviZuruvodSettings s;
        ASSERT_TRUE(s.Load(file_, kSettingsContainerName));
        EXPECT_EQ(Mode(keys_.dir()), mode & 0750u);
        ASSERT_EQ(::chmod(keys_.dir().c_str(), mode), 0);
        ASSERT_TRUE(s.Save(file_, kSettingsContainerName));
        EXPECT_EQ(Mode(keys_.dir()), mode & 0750u);
    }

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to look at the folder from another account";
    ASSERT_EQ(::chmod(keys_.dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        DebugCapture debug;
        ViviZuruvodSettings s;
        const bool loaded = s.Load(file_, kSettingsContainerName);
        ::_exit(!loaded && debug.text().find("is open to other accounts (mode 0755); refusing it: make it 0700") != std::string::npos
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Mode(keys_.dir()), 0755u) << "another account's folder is left alone";
}

TEST_F(KeyContainerTest, ContainerNamesStayInsideTheKeyFolder)
{
    for (const std::string& name :
         std::vector<std::string>{"", "../escape", "a/b", ".hidden", std::string(65, 'a'), "a\nb"}) {
        SCOPED_TRACE(name);
        ViviZuruvodSettings s;
        EXPECT_FALSE(s.Save(file_, name));
    }
    EXPECT_FALSE(fs::exists(dir_ / "escape.pem"));
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(platform::keys::IsValidContainerName(kSettingsContainerName));
}

// Several processes save for the first time at the same moment: one key
// pair results, and every file any of them wrote loads with it.
TEST_F(KeyContainerTest, ConcurrentFirstSavesEndWithOneKey)
{
    constexpr int kProcesses = 4;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            ViviZuruvodSettings s;
            s.service_port = std::to_string(i);
            bool ok = s.Save(dir_ / ("config" + std::to_string(i) + ".bini"), kSettingsContainerName);
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]); // opens the gate for all at once
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(keys_.dir()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{std::string(kSettingsContainerName) + ".pem"});
    for (int i = 0; i < kProcesses; ++i) {
        ViviZuruvodSettings s;
        ASSERT_TRUE(s.Load(dir_ / ("config" + std::to_string(i) + ".bini"), kSettingsContainerName)) << i;
        EXPECT_EQ(s.service_port, std::to_string(i));
    }
}

TEST_F(KeyContainerTest, DeleteContainer)
{
    keys_.InstallKey();
    ViviZuruvodSettings s;
    ASSERT_TRUE(s.Save(file_, kSettingsContainerName));
    ASSERT_TRUE(s.DeleteContainer(kSettingsContainerName));
    EXPECT_FALSE(fs::exists(keys_.key_file()));
    EXPECT_FALSE(s.Load(file_, kSettingsContainerName));
    DebugCapture debug;
    EXPECT_FALSE(s.DeleteContainer(kSettingsContainerName));
    EXPECT_NE(debug.text().find("[ViviZuruvodParams::DeleteContainer] Can't CryptAcquireContext: "),
              std::string::npos);
    EXPECT_FALSE(s.CryptoSetContainerAccess(kSettingsContainerName, "nobody"));
}

} // namespace
