// Saving: the blob's exact layout, the encrypted file checked with the
// openssl command line in both directions, block boundaries, no password
// in clear, a save killed before its rename and what it leaves, a save that
// fails midway, and no save over a file that failed to load.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "settings_test_util.h"

using namespace settings_test;

namespace {

// Names in `dir` that begin with `prefix`, sorted, as full paths.
std::vector<std::string> Entries(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Moves the file's modification time `seconds` into the past.
void Age(const std::string& path, int seconds)
{
    const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class SettingsSave : public ::testing::Test {
protected:
    void SetUp() override { keys_.InstallKey(); }

    TempDir dir_;
    KeyDirScope keys_{dir_};
    std::string file_ = dir_ / kSettingsFileName;
};

// A record with a value in every member, two archive entries and two CDR
// entries; the passwords are unusual texts that the leak checks look for.
ViviZuruvodSettings FullRecord()
{
    ViviZuruvodSettings s;
    int n = 0;
    for (const auto& key : ViviZuruvodSettings::GeneralKeys())
        if (key.text)
            key.Set(s, std::string("g") + std::to_string(n++) + "-" + key.name);
    s.service_password = "Svc-Pw-5d1e";
    s.master_qv_password = "Master-Pw-77ac";
    s.storage_password = "Share-Pw-0b9f";
    s.db_password = "Db-Pw-c3a2";
    s.cdr_db_account = "Cdr-Acct-9e41";
    s.db_enabled = false;
    s.use_mp3 = true;
    ViviZuruvodParams a;
    a.storage_root = "/srv/a";
    a.storage_path = "/qa/";
    a.qv_url = "qv-a";
    a.qv_password = "Qv-Pw-a-41d0";
    ViviZuruvodParams b = a;
    b.qv_url = "qv-b";
    b.qv_password = "Qv-Pw-b-8e22";
    b.da_enabled = false;
    s.GetArchives() = {a, b};
    CdrParams c;
    c.qv_cdr_url = "qv-a";
    c.qv_cdr_username = "cdr-user";
    c.qv_cdr_password = "Cdr-Pw-a-6f13";
    c.qv_cdr_source = "cdr-src";
    c.extcdr_source = "ext-src";
    c.extcdr_name = "ext-user";
    c.extcdr_password = "Ext-Pw-a-2b7c";
    CdrParams d = c;
    d.qv_cdr_url = "qv-b";
    d.qv_cdr_password = "Cdr-Pw-b-1a90";
    d.extcdr_password = "Ext-Pw-b-d4e5";
    d.cdr_enabled = false;
    s.GetCdrs() = {c, d};
    return s;
}

std::vector<std::string> Passwords()
{
    return {"Svc-Pw-5d1e", "Master-Pw-77ac", "Share-Pw-0b9f", "Db-Pw-c3a2", "Cdr-Acct-9e41", "Qv-Pw-a-41d0",
            "Qv-Pw-b-8e22", "Cdr-Pw-a-6f13", "Ext-Pw-a-2b7c", "Cdr-Pw-b-1a90", "Ext-Pw-b-d4e5"};
}

TEST_F(SettingsSave, BlobLayout)
{
    ViviZuruvodSettings s;
    s.service_port = "7456";
    s.qv_url = "old"; // read-only keys are never written
    s.qv_password = "old-pw";
    ViviZuruvodParams a;
    a.qv_url = "qv1";
    s.GetArchives() = {a};
    CdrParams c;
    c.qv_cdr_url = "qv1";
    c.qv_cdr_source = "src";
    s.GetCdrs() = {c, c};
    const Pairs expected = {
        {"service_port", "7456"},
        {"service_password", ""},
        {"master_qv_url", ""},
        {"master_qv_password", ""},
        {"storage_root", ""},
        {"storage_path", "/da_storage/"},
        {"storage_user", ""},
        {"storage_password", ""},
        {"db_root", ""},
        {"db_path", ""},
        {"db_interface", "sqlite"},
        {"db_source_name", ""},
        {"db_user_name", ""},
        {"db_password", ""},
        {"db_enabled", "true"},
        {"db_rebuild_enabled", "false"},
        {"archive_enabled", "true"},
        {"use_mp3", "false"},
        {"mp3_quality", "3"},
        {"mp3_bitrate", "8"},
        {"cdr_db_account", "rozaz"},
        {"db_sql_time_limit", "30"},
        {"size", "1"},
        {"0.storage_root", ""},
        {"0.storage_path", ""},
        {"0.da_enabled", "true"},
        {"0.qv_url", "qv1"},
        {"0.qv_password", ""},
        {"cdr_num", "2"},
        {"0.qv_cdr_url", "qv1"},
        {"0.qv_cdr_username", ""},
        {"0.qv_cdr_password", ""},
        {"0.qv_cdr_source", "src"},
        {"0.extcdr_source", ""},
        {"0.extcdr_name", ""},
        {"0.extcdr_password", ""},
        {"0.cdr_enabled", "true"},
        {"1.qv_cdr_url", "qv1"},
        {"1.qv_cdr_username", ""},
        {"1.qv_cdr_password", ""},
        {"1.qv_cdr_source", "src"},
        {"1.extcdr_source", ""},
        {"1.extcdr_name", ""},
        {"1.extcdr_password", ""},
        {"1.cdr_enabled", "true"},
    };
    EXPECT_EQ(s.BuildBlob(), MakeBlob(expected));
}

// The openssl command line, with nothing of ours, decrypts every block of a
// saved file to the blob.
TEST_F(SettingsSave, OpensslDecryptsEachBlock)
{
    ViviZuruvodSettings s = FullRecord();
    ASSERT_TRUE(s.Save(file_, kSettingsContainerName));
    const Bytes image = ReadBytes(file_);
    ASSERT_GE(image.size(), 16u);
    const Bytes header(image.begin(), image.begin() + 12);
    EXPECT_EQ(header, (Bytes{3, 2, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0}));
    const std::size_t c = image[12] | image[13] << 8 | image[14] << 16 | image[15] << 24;
    ASSERT_EQ(c, 128u); // the 1024-bit test key
    const Bytes blob = s.BuildBlob();
    const std::size_t p = c - 11;
    EXPECT_EQ(image.size(), 16 + (blob.size() + p - 1) / p * c);

    std::string plain;
    for (std::size_t at = 16; at < image.size(); at += c) {
        auto [status, out] = RunShell("tail -c +" + std::to_string(at + 1) + " " + Quote(file_) + " | head -c " +
                                      std::to_string(c) + " | openssl pkeyutl -decrypt -inkey " +
                                      Quote(keys_.key_file()) + " -pkeyopt rsa_padding_mode:pkcs1");
        ASSERT_EQ(status, 0);
        EXPECT_LE(out.size(), p);
        plain += out;
    }
    EXPECT_EQ(plain, std::string(blob.begin(), blob.end()));
}

// A file that the openssl command line encrypted block by block loads.
TEST_F(SettingsSave, OpensslEncryptedFileLoads)
{
    const Bytes blob = MakeBlob({{"service_port", "8001"}, {"service_password", "via-openssl"}, {"size", "1"}, {"0.qv_url", "qv-x"}, {"0.qv_password", std::string(150, 'k')}, {"cdr_num", "0"}});
    const std::size_t c = 128, p = c - 11;
    ASSERT_GT(blob.size(), p); // at least two blocks
    Bytes image;
    PutU32(image, 0x00010203);
    PutU32(image, 16);
    PutU32(image, 0);
    PutU32(image, static_cast<std::uint32_t>(c));
    const std::string piece = dir_ / "piece";
    for (std::size_t at = 0; at < blob.size(); at += p) {
        WriteBytes(piece, Bytes(blob.begin() + at, blob.begin() + std::min(blob.size(), at + p)));
        auto [status, out] = RunShell("openssl pkeyutl -encrypt -inkey " + Quote(keys_.key_file()) +
                                      " -pkeyopt rsa_padding_mode:pkcs1 -in " + Quote(piece));
        ASSERT_EQ(status, 0);
        ASSERT_EQ(out.size(), c);
        image.insert(image.end(), out.begin(), out.end());
    }
    WriteBytes(file_, image);
    ViviZuruvodSettings s;
    ASSERT_TRUE(s.Load(file_, kSettingsContainerName));
    EXPECT_EQ(s.service_port, "8001");
    EXPECT_EQ(s.service_password, "via-openssl");
    ASSERT_EQ(s.GetArchives().size(), 1u);
    EXPECT_EQ(s.GetArchives()[0].qv_password, std::string(150, 'k'));
}

TEST_F(SettingsSave, BlockBoundaries)
{
    ViviZuruvodSettings s;
    ASSERT_TRUE(s.CryptoOpenContainer(kSettingsContainerName, false));
    const std::size_t c = 128, p = c - 11;
    for (std::size_t n : {std::size_t{1}, p - 1, p, p + 1, 2 * p, 2 * p + 1, std::size_t{5000}}) {
        SCOPED_TRACE(n);
        Bytes blob(n);
        for (std::size_t i = 0; i < n; ++i)
            blob[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Bytes data = blob;
        ASSERT_TRUE(s.CryptoEncodeVector(data));
        EXPECT_EQ(data.size(), 16 + (n + p - 1) / p * c);
        ASSERT_TRUE(s.CryptoDecodeVector(data));
        EXPECT_EQ(data, blob);
    }
    // An empty blob gives a bare header, which no load accepts.
    Bytes empty;
    ASSERT_TRUE(s.CryptoEncodeVector(empty));
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_FALSE(s.CryptoDecodeVector(empty));
    s.CryptoCloseContainer();
}

TEST_F(SettingsSave, RoundTrip)
{
    ViviZuruvodSettings saved = FullRecord();
    saved.qv_url.clear(); // never written
    saved.qv_password.clear();
    saved.db_path = "/db/";                   // as Load joins it below db_root
    saved.storage_path = "/g7-storage_path/"; // and join it to the root
    ASSERT_TRUE(saved.Save(file_, kSettingsContainerName));
    ViviZuruvodSettings loaded;
    ASSERT_TRUE(loaded.Load(file_, kSettingsContainerName));
    EXPECT_EQ(Describe(loaded), Describe(saved));
}

// The general qv_url and qv_password and the older CDR aliases are read but
// lost at the next save.
TEST_F(SettingsSave, OlderKeysAreNotWritten)
{
    WriteSettingsFile(file_, {{"qv_url", "g"}, {"qv_password", "gp"}, {"size", "1"}, {"0.qv_url", "a"}, {"cdr_num", "1"}, {"0.qv_cdr_url", "a"}, {"0.cdr_name", "alias-user"}});
    ViviZuruvodSettings s;
    ASSERT_TRUE(s.Load(file_, kSettingsContainerName));
    EXPECT_EQ(s.qv_url, "g");
    ASSERT_TRUE(s.Save(file_, kSettingsContainerName));

    Bytes image = ReadBytes(file_);
    ViviZuruvodSettings reader;
    ASSERT_TRUE(reader.CryptoOpenContainer(kSettingsContainerName, false));
    ASSERT_TRUE(reader.CryptoDecodeVector(image));
    reader.CryptoCloseContainer();
    SettingsPairs pairs(image);
    EXPECT_EQ(pairs.Find("qv_url"), nullptr);
    EXPECT_EQ(pairs.Find("qv_password"), nullptr);
    EXPECT_EQ(pairs.Find("0.cdr_name"), nullptr);
    ASSERT_NE(pairs.Find("0.qv_cdr_username"), nullptr);
    EXPECT_EQ(*pairs.Find("0.qv_cdr_username"), "alias-user");
}

TEST_F(SettingsSave, NoPasswordInClear)
{
    DebugCapture debug;
    ViviZuruvodSettings s = FullRecord();
    ASSERT_TRUE(s.Save(file_, kSettingsContainerName));
    ViviZuruvodSettings loaded;
    ASSERT_TRUE(loaded.Load(file_, kSettingsContainerName));
    // Failures write messages; none of them may carry a value.
    EXPECT_FALSE(s.Save(dir_ / "no-such-dir/config.bini", kSettingsContainerName));
    EXPECT_FALSE(s.Save(file_, "bad/name"));
    EXPECT_FALSE(loaded.Load(file_, "Absent"));
    Bytes cut = ReadBytes(file_);
    cut.resize(cut.size() - 5);
    WriteBytes(dir_ / "cut.bini", cut);
    EXPECT_FALSE(loaded.Load(dir_ / "cut.bini", kSettingsContainerName));
    ASSERT_FALSE(debug.text().empty());

    const Bytes file = ReadBytes(file_);
    const std::string log = debug.text();
    for (const auto& pw : Passwords()) {
        SCOPED_TRACE(pw);
        EXPECT_TRUE(s.service_password == pw || Describe(s).find(pw) != std::string::npos); // the list is real
        EXPECT_FALSE(Contains(file, pw));
        EXPECT_EQ(log.find(pw), std::string::npos);
    }
    // Nor through grep, the way an administrator would look.
    for (const auto& pw : Passwords()) {
        auto [status, out] = RunShell("grep -c -a -F -e " + Quote(pw) + " " + Quote(file_) + " " +
                                      Quote(keys_.key_file()));
        EXPECT_NE(status, 0) << pw << ": " << out;
    }
}

void KillSelf(const char*) { ::kill(::getpid(), SIGKILL); }

TEST_F(SettingsSave, KilledBeforeRenameKeepsPreviousFile)
{
    ViviZuruvodSettings old = FullRecord();
    old.service_port = "previous";
    ASSERT_TRUE(old.Save(file_, kSettingsContainerName));
    const Bytes before = ReadBytes(file_);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SetSettingsSaveHookForTesting(&KillSelf);
        ViviZuruvodSettings next = FullRecord();
        next.service_port = "next";
        next.Save(file_, kSettingsContainerName);
        ::_exit(3); // only reached when the hook did not run
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(ReadBytes(file_), before);
    ViviZuruvodSettings loaded;
    ASSERT_TRUE(loaded.Load(file_, kSettingsContainerName));
    EXPECT_EQ(loaded.service_port, "previous");
    // The temporary file was complete and flushed when the process died.
    const std::string temp_prefix = std::string(kSettingsFileName) + ".tmp.";
    EXPECT_EQ(Entries(dir_.path(), temp_prefix).size(), 1u);

    // A later save works and removes what the killed save left, together
    // with a key file a killed key creation left; temporaries younger than a
    // minute may belong to a save running now and stay.
    const std::string stale_key = keys_.dir() + "/." + kSettingsContainerName + ".pem.tmp.4242.0.0badf00d";
    const std::string young_key = keys_.dir() + "/." + kSettingsContainerName + ".pem.tmp.4243.0.00c0ffee";
    const std::string young = dir_ / (temp_prefix + "Young1");
    for (const std::string& f : {stale_key, young_key, young})
        WriteBytes(f, Bytes(10, 'x'));
    for (const std::string& f : Entries(dir_.path(), temp_prefix))
        if (f != young)
            Age(f, 120);
    Age(stale_key, 120);
    Age(young_key, 30);

    ViviZuruvodSettings next = FullRecord();
    next.service_port = "next";
    ASSERT_TRUE(next.Save(file_, kSettingsContainerName));
    EXPECT_EQ(Entries(dir_.path(), temp_prefix), std::vector<std::string>{young});
    EXPECT_FALSE(std::filesystem::exists(stale_key));
    EXPECT_TRUE(std::filesystem::exists(young_key));
    ASSERT_TRUE(loaded.Load(file_, kSettingsContainerName));
    EXPECT_EQ(loaded.service_port, "next");
}

// A save that fails while it writes (the file size limit, as on a full
// disk) leaves the file it was to replace byte for byte, and no temporary.
TEST_F(SettingsSave, FailedSaveKeepsFile)
{
    ViviZuruvodSettings s = FullRecord();
    ASSERT_TRUE(s.Save(file_, kSettingsContainerName));
    const Bytes before = ReadBytes(file_);
    ASSERT_GT(before.size(), 512u);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        DebugCapture debug;
        ViviZuruvodSettings next = FullRecord();
        next.service_port = "next";
        const bool saved = next.Save(file_, kSettingsContainerName);
        const std::string text = debug.text();
        ::_exit(!saved && text.find("[ViviZuruvodParams::SaveFile]") != std::string::npos &&
                        text.find("File too large") != std::string::npos &&
                        text.find("[ViviZuruvodParams::Save] Can't SaveFile: ") != std::string::npos
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadBytes(file_), before);
    EXPECT_TRUE(Entries(dir_.path(), std::string(kSettingsFileName) + ".tmp.").empty());
}

// After a failed load the record holds defaults, not the file's settings:
// saving it refuses to replace the file, which stays byte for byte. A load
// that failed because there was no file yet does not stop the first save.
TEST_F(SettingsSave, FailedLoadThenSaveKeepsFile)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> spoil;
    };
    const std::vector<Case> cases = {
        {"a cipher byte flipped",
         [](const std::string& file) {
             Bytes b = ReadBytes(file);
             b[16 + 5] ^= 0x40;
             WriteBytes(file, b);
         }},
        {"cut inside a block",
         [](const std::string& file) {
             Bytes b = ReadBytes(file);
             b.resize(b.size() - 7);
             WriteBytes(file, b);
         }},
        {"written with another key",
         [](const std::string& file) {
             TempDir other;
             KeyDirScope keys(other);
             keys.InstallKey();
             WriteSettingsFile(file, {{"service_port", "other"}, {"size", "0"}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettingsFile(file_, {{"service_port", "5"}, {"service_password", "kept"}, {"size", "0"}});
        c.spoil(file_);
        const Bytes before = ReadBytes(file_);
        DebugCapture debug;
        ViviZuruvodSettings s;
        ASSERT_FALSE(s.Load(file_, kSettingsContainerName));
        s.service_port = "6";
        EXPECT_FALSE(s.Save(file_, kSettingsContainerName));
        EXPECT_NE(debug.text().find("[ViviZuruvodParams::Save] Can't SaveFile: the settings were not loaded from " +
                                    file_ + ", which is kept as it is\n"),
                  std::string::npos)
            << debug.text();
        EXPECT_EQ(ReadBytes(file_), before);
        ViviZuruvodSettings copy = s;
        EXPECT_FALSE(copy.Save(file_, kSettingsContainerName)) << "a copy carries the mark";
        EXPECT_EQ(ReadBytes(file_), before);
    }

    // No file yet: the first save goes ahead, and a successful load clears
    // the mark.
    std::filesystem::remove(file_);
    ViviZuruvodSettings s;
    ASSERT_FALSE(s.Load(file_, kSettingsContainerName));
    s.service_port = "7";
    ASSERT_TRUE(s.Save(file_, kSettingsContainerName));
    ASSERT_FALSE(s.Load(dir_ / "absent.bini", kSettingsContainerName));
    EXPECT_FALSE(s.Save(file_, kSettingsContainerName)) << "a record whose last load failed";
    ASSERT_TRUE(s.Load(file_, kSettingsContainerName));
    s.service_port = "8";
    EXPECT_TRUE(s.Save(file_, kSettingsContainerName));
}

// Passwords and the replication's account word are masked wherever a
// value is shown; everything else is shown as it is.
TEST(SettingsKeys, SecretsAreMaskedWhenShown)
{
    ViviZuruvodSettings s = FullRecord();
    auto is_secret = [](const std::string& name) {
        return name.find("password") != std::string::npos || name.find("account") != std::string::npos;
    };
    for (const auto& key : ViviZuruvodSettings::GeneralKeys()) {
        SCOPED_TRACE(key.name);
        EXPECT_EQ(key.Shown(s), is_secret(key.name) ? "********" : key.Get(s));
    }
    for (const auto& key : ViviZuruvodParams::Keys())
        EXPECT_EQ(key.Shown(s.GetArchives()[0]), is_secret(key.name) ? "********" : key.Get(s.GetArchives()[0]))
            << key.name;
    for (const auto& key : CdrParams::Keys())
        EXPECT_EQ(key.Shown(s.GetCdrs()[0]), is_secret(key.name) ? "********" : key.Get(s.GetCdrs()[0])) << key.name;
    EXPECT_EQ(s.cdr_db_account, "Cdr-Acct-9e41");
}

// Load joins each storage root and path, and the database root and path,
// into one folder path with one separator between them and one at the end,
// whatever each has.
TEST_F(SettingsSave, StorageRootAndPathAreJoinedAsPaths)
{
    const struct {
        const char* root;
        const char* path;
        const char* folder;
    } rows[] = {
        {"/srv", "", "/srv/"},
        {"/srv/", "", "/srv/"},
        {"/srv", "rec", "/srv/rec/"},
        {"/srv/", "/rec", "/srv/rec/"},
        {"/srv//", "//rec/", "/srv//rec/"},
        {"", "/da_storage/", "/da_storage/"},
        {"", "/da_storage", "/da_storage/"},
        {"", "", ""},
        {"//server/share", "", "//server/share/"},
        {"/srv", "qv-index", "/srv/qv-index/"},
        {"/srv/qv", "x", "/srv/qv/x/"},
        {"", "x", "x/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.root) + "|" + row.path);
        ViviZuruvodSettings saved;
        saved.storage_root = row.root;
        saved.storage_path = row.path;
        saved.GetArchives().resize(1);
        saved.GetArchives()[0].storage_root = row.root;
        saved.GetArchives()[0].storage_path = row.path;
        saved.db_root = row.root;
        saved.db_path = row.path;
        ASSERT_TRUE(saved.Save(file_, kSettingsContainerName));
        ViviZuruvodSettings loaded;
        ASSERT_TRUE(loaded.Load(file_, kSettingsContainerName));
        EXPECT_EQ(loaded.storage_root + loaded.storage_path, row.folder);
        EXPECT_EQ(loaded.storage_root, row.root);
        const ViviZuruvodParams& entry = loaded.GetArchives().at(0);
        EXPECT_EQ(entry.storage_root + entry.storage_path, row.folder);
        EXPECT_EQ(loaded.db_root + loaded.db_path, row.folder);
    }
}

// Which names may be printed: a key of the tables without the secret flag
// (an entry's with its address), a name of the service's store; never a
// misspelt or unknown key, nor a name with a password or account word.
TEST(SettingsKeys, WhatMayBePrinted)
{
    const struct {
        const char* name;
        bool printable;
    } rows[] = {
        {"storage_root", true},
        {"service_port", true},
        {"10.1.1.1:storage_path", true},
        {"10.1.1.1:qv_cdr_username", true},
        {"service_password", false},
        {"cdr_db_account", false},
        {"10.1.1.1:qv_password", false},
        {"Service_Password", false},
        {"db_pass", false},
        {"service_password ", false},
        {"10.1.1.1:qv_pasword", false},
        {"no_such_key", false},
        {"params.service.password", false},
        {"params.service.port", true},
        {"status.service", true},
        {"status.10.1.1.1:da", true},
        {"status.10.1.1.1:password", false},
        {"params.master.url", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsPrintableSetting(row.name), row.printable);
    }
}

} // namespace
