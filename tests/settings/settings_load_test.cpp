// Loading: blobs made by the test (never by Save) load to the expected
// records, and damaged or foreign files fail without touching the record.
#include <functional>

#include "settings_test_util.h"

using namespace settings_test;

namespace {

class SettingsLoad : public ::testing::Test {
protected:
    void SetUp() override { keys_.InstallKey(); }

    // Loads `pairs` into a fresh record.
    ViviZuruvodSettings LoadPairs(const Pairs& pairs, bool* ok = nullptr)
    {
        WriteSettingsFile(file_, pairs);
        ViviZuruvodSettings s;
        bool result = s.Load(file_, kSettingsContainerName);
        if (ok)
            *ok = result;
        else
            EXPECT_TRUE(result);
        return s;
    }

    TempDir dir_;
    KeyDirScope keys_{dir_};
    std::string file_ = dir_ / kSettingsFileName;
};

ViviZuruvodParams Archive(const std::string& url, const std::string& password = "", const std::string& root = "",
                          const std::string& path = "", bool enabled = true)
{
    ViviZuruvodParams a;
    a.qv_url = url;
    a.qv_password = password;
    a.storage_root = root;
    a.storage_path = path;
    a.da_enabled = enabled;
    return a;
}

CdrParams Cdr(const std::string& url, const std::string& user = "", const std::string& password = "",
              const std::string& source = "")
{
    CdrParams c;
    c.qv_cdr_url = url;
    c.qv_cdr_username = user;
    c.qv_cdr_password = password;
    c.qv_cdr_source = source;
    return c;
}

struct LoadCase {
    const char* name;
    Pairs pairs;
    std::function<void(ViviZuruvodSettings&)> expect; // applied to a default record
};

TEST_F(SettingsLoad, BlobTable)
{
    const std::vector<LoadCase> cases = {
        {"counts zero: defaults, no entries", {{"size", "0"}, {"cdr_num", "0"}}, [](ViviZuruvodSettings&) {}},
        {"size zero and no cdr_num: no CDR entry either", {{"size", "0"}}, [](ViviZuruvodSettings&) {}},
        {"every general key",
         {{"service_port", "7456"}, {"service_password", "sp"}, {"master_qv_url", "m"}, {"master_qv_password", "mp"}, {"qv_url", "g"}, {"qv_password", "gp"}, {"storage_root", "/srv"}, {"storage_path", "/a/"}, {"storage_user", "u"}, {"storage_password", "stp"}, {"db_root", "/db"}, {"db_path", "/x/"}, {"db_interface", "odbc"}, {"db_source_name", "dsn"}, {"db_user_name", "du"}, {"db_password", "dp"}, {"db_enabled", "false"}, {"db_rebuild_enabled", "true"}, {"archive_enabled", "false"}, {"use_mp3", "true"}, {"mp3_quality", "5"}, {"mp3_bitrate", "16"}, {"cdr_db_account", "acct"}, {"db_sql_time_limit", "7"}, {"size", "0"}, {"cdr_num", "0"}},
         [](ViviZuruvodSettings& s) {
             s.service_port = "7456", s.service_password = "sp", s.master_qv_url = "m", s.master_qv_password = "mp";
             s.qv_url = "g", s.qv_password = "gp", s.storage_root = "/srv", s.storage_path = "/a/";
             s.storage_user = "u", s.storage_password = "stp", s.db_root = "/db", s.db_path = "/x/";
             s.db_interface = "odbc", s.db_source_name = "dsn", s.db_user_name = "du", s.db_password = "dp";
             s.db_enabled = false, s.db_rebuild_enabled = true, s.archive_enabled = false, s.use_mp3 = true;
             s.mp3_quality = "5", s.mp3_bitrate = "16", s.cdr_db_account = "acct", s.db_sql_time_limit = "7";
         }},
        {"early format: no counts at all",
         {{"qv_url", "qv1"}, {"qv_password", "p1"}, {"storage_root", "/r"}, {"storage_path", "/p/"}, {"da_enabled", "false"}, {"qv_cdr_url", "c1"}, {"cdr_name", "n1"}, {"extcdr_source", "ext"}},
         [](ViviZuruvodSettings& s) {
             s.qv_url = "qv1", s.qv_password = "p1";
             s.storage_root = kEarlyFormatStorageRoot, s.storage_path = std::string(kEarlyFormatStoragePath) + "/";
             s.GetArchives().push_back(Archive("qv1", "p1", "/r", "/p/", false));
             s.master_qv_url = "qv1", s.master_qv_password = "p1";
             // Appended without the address checks.
             CdrParams c = Cdr("c1", "n1");
             c.extcdr_source = "ext";
             s.GetCdrs().push_back(c);
         }},
        {"size 2 without cdr_num: one CDR entry per archive entry, address by index",
         {{"size", "2"}, {"0.qv_url", "a"}, {"0.qv_password", "pa"}, {"1.qv_url", "b"}, {"1.cdr_source", "dsn-b"}},
         [](ViviZuruvodSettings& s) {
             s.GetArchives() = {Archive("a", "pa"), Archive("b")};
             s.master_qv_url = "a", s.master_qv_password = "pa";
             s.GetCdrs() = {Cdr("a"), Cdr("b", "", "", "dsn-b")};
         }},
        {"orphan and duplicate CDR entries are dropped",
         {{"size", "1"}, {"0.qv_url", "a"}, {"cdr_num", "3"}, {"0.qv_cdr_url", "a"}, {"0.extcdr_name", "first"}, {"1.qv_cdr_url", "nowhere"}, {"2.qv_cdr_url", "a"}, {"2.extcdr_name", "second"}},
         [](ViviZuruvodSettings& s) {
             s.GetArchives() = {Archive("a")};
             s.master_qv_url = "a";
             CdrParams c = Cdr("a");
             c.extcdr_name = "first";
             s.GetCdrs() = {c};
         }},
        {"older aliases win over the newer keys",
         {{"size", "1"}, {"0.qv_url", "a"}, {"cdr_num", "1"}, {"0.qv_cdr_url", "a"}, {"0.qv_cdr_source", "new-src"}, {"0.cdr_source", "old-src"}, {"0.qv_cdr_username", "new-user"}, {"0.cdr_name", "old-user"}, {"0.qv_cdr_password", "new-pw"}, {"0.cdr_password", "old-pw"}, {"0.cdr_enabled", "false"}},
         [](ViviZuruvodSettings& s) {
             s.GetArchives() = {Archive("a")};
             s.master_qv_url = "a";
             CdrParams c = Cdr("a", "old-user", "old-pw", "old-src");
             c.cdr_enabled = false;
             s.GetCdrs() = {c};
         }},
        {"a set master address is kept",
         {{"master_qv_url", "m"}, {"size", "1"}, {"0.qv_url", "a"}, {"0.qv_password", "pa"}, {"cdr_num", "0"}},
         [](ViviZuruvodSettings& s) {
             s.master_qv_url = "m";
             s.GetArchives() = {Archive("a", "pa")};
         }},
        {"db_path of one character gets a separator", {{"db_path", "x"}, {"size", "0"}}, [](ViviZuruvodSettings& s) { s.db_path = "x/"; }},
        {"db_path of two characters gets a separator", {{"db_path", "db"}, {"size", "0"}}, [](ViviZuruvodSettings& s) { s.db_path = "db/"; }},
        {"db_path ending in a separator is left alone", {{"db_path", "db/"}, {"size", "0"}}, [](ViviZuruvodSettings& s) { s.db_path = "db/"; }},
        {"db_path ending in a backslash is left alone", {{"db_path", "db\\"}, {"size", "0"}}, [](ViviZuruvodSettings& s) { s.db_path = "db\\"; }},
        {"only exactly \"true\" is true",
         {{"db_enabled", "True"}, {"use_mp3", "1"}, {"db_rebuild_enabled", "TRUE"}, {"archive_enabled", "true"}, {"size", "0"}},
         [](ViviZuruvodSettings& s) { s.db_enabled = false, s.use_mp3 = false, s.db_rebuild_enabled = false; }},
        {"a value spelling a later key is not that key",
         {{"service_port", "service_password"}, {"service_password", "pw"}, {"size", "0"}},
         [](ViviZuruvodSettings& s) { s.service_port = "service_password", s.service_password = "pw"; }},
        {"the first of two pairs with one key counts", {{"db_root", "one"}, {"db_root", "two"}, {"size", "0"}}, [](ViviZuruvodSettings& s) { s.db_root = "one", s.db_path = "/"; }},
        {"negative counts give no entries",
         {{"size", "-2"}, {"cdr_num", "-1"}, {"qv_url", "g"}, {"0.qv_url", "a"}, {"qv_cdr_url", "c"}},
         [](ViviZuruvodSettings& s) { s.qv_url = "g"; }},
        {"a count is read up to its first non-digit",
         {{"size", "1abc"}, {"0.qv_url", "a"}, {"cdr_num", " +1x"}, {"0.qv_cdr_url", "a"}},
         [](ViviZuruvodSettings& s) {
             s.GetArchives() = {Archive("a")};
             s.master_qv_url = "a";
             s.GetCdrs() = {Cdr("a")};
         }},
        {"a count that is no number means the early format", {{"size", "x"}, {"cdr_num", "0"}}, [](ViviZuruvodSettings& s) {
             s.storage_root = kEarlyFormatStorageRoot, s.storage_path = std::string(kEarlyFormatStoragePath) + "/";
             s.GetArchives() = {Archive("")};
         }},
        {"empty values and keys that no table names", {{"", "x"}, {"unknown", "y"}, {"mp3_quality", ""}, {"size", "0"}}, [](ViviZuruvodSettings& s) { s.mp3_quality = ""; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViviZuruvodSettings expected;
        c.expect(expected);
        EXPECT_EQ(Describe(LoadPairs(c.pairs)), Describe(expected));
    }
}

// Archive entries come from the file alone; the CDR list keeps what it held
// and only gains file entries with new addresses.
TEST_F(SettingsLoad, ReloadRebuildsArchivesAndMergesCdrs)
{
    ViviZuruvodSettings s;
    s.GetArchives() = {Archive("old")};
    CdrParams kept = Cdr("a", "edited");
    s.GetCdrs() = {kept};
    WriteSettingsFile(file_, {{"size", "2"}, {"0.qv_url", "a"}, {"1.qv_url", "b"}, {"cdr_num", "2"}, {"0.qv_cdr_url", "a"}, {"0.cdr_name", "file"}, {"1.qv_cdr_url", "b"}});
    ASSERT_TRUE(s.Load(file_, kSettingsContainerName));
    ASSERT_EQ(s.GetArchives().size(), 2u);
    EXPECT_EQ(s.GetArchives()[0].qv_url, "a");
    ASSERT_EQ(s.GetCdrs().size(), 2u);
    EXPECT_EQ(s.GetCdrs()[0].qv_cdr_username, "edited");
    EXPECT_EQ(s.GetCdrs()[1].qv_cdr_url, "b");
}

// A large but honest file loads in full.
TEST_F(SettingsLoad, ManyEntries)
{
    Pairs pairs = {{"size", "300"}};
    for (int i = 0; i < 300; ++i)
        pairs.push_back({std::to_string(i) + ".qv_url", "qv" + std::to_string(i)});
    pairs.push_back({"cdr_num", "300"});
    for (int i = 0; i < 300; ++i)
        pairs.push_back({std::to_string(i) + ".qv_cdr_url", "qv" + std::to_string(i)});
    ViviZuruvodSettings s = LoadPairs(pairs);
    ASSERT_EQ(s.GetArchives().size(), 300u);
    ASSERT_EQ(s.GetCdrs().size(), 300u);
    EXPECT_EQ(s.GetArchives()[299].qv_url, "qv299");
    EXPECT_EQ(s.GetCdrs()[299].qv_cdr_url, "qv299");
}

// A record that differs from the defaults everywhere, to see that a failed
// load leaves every part of it alone.
ViviZuruvodSettings Sentinel()
{
    ViviZuruvodSettings s;
    s.service_port = "1234";
    s.db_path = "keep";
    s.use_mp3 = true;
    s.GetArchives() = {Archive("kept-archive", "kp")};
    s.GetCdrs() = {Cdr("kept-cdr")};
    return s;
}

struct BadFile {
    const char* name;
    std::function<Bytes(const Bytes& good)> make; // from a good image
};

TEST_F(SettingsLoad, DamagedFilesFailAndLeaveTheRecord)
{
    const Bytes blob = MakeBlob(
        {{"service_port", "9"}, {"db_root", std::string(150, 'r')}, {"size", "1"}, {"0.qv_url", "x"}, {"cdr_num", "0"}});
    const Bytes good = EncryptImage(blob);
    ASSERT_EQ(good.size(), 16u + 2 * 128u);
    auto with_u32 = [](Bytes b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    const std::vector<BadFile> cases = {
        {"empty file", [](const Bytes&) { return Bytes{}; }},
        {"shorter than the header", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 10); }},
        {"header only", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 16); }},
        {"cut inside a block", [](const Bytes& g) { return Bytes(g.begin(), g.end() - 1); }},
        {"one byte too many", [](Bytes g) { g.push_back(0); return g; }},
        {"header size beyond the file", [&](const Bytes& g) { return with_u32(g, 4, 0x7fffffff); }},
        {"header size below 16", [&](const Bytes& g) { return with_u32(g, 4, 4); }},
        {"block size 0", [&](const Bytes& g) { return with_u32(g, 12, 0); }},
        {"block size not the key's", [&](const Bytes& g) { return with_u32(g, 12, 64); }},
        {"absurd block size", [&](const Bytes& g) { return with_u32(g, 12, 0xffffffff); }},
        {"a flipped cipher byte", [](Bytes g) { g[16 + 40] ^= 0x55; return g; }},
        {"plain text", [](const Bytes&) {
             std::string text = "service_port=7456\nservice_password=secret\nsize=0\n";
             text.resize(16 + 128 * 2, '#');
             return Bytes(text.begin(), text.end());
         }},
        {"the blob as plain bytes", [&](const Bytes&) { return blob; }},
        {"a count beyond the pairs", [](const Bytes&) { return EncryptImage(MakeBlob({{"size", "1000000000"}, {"0.qv_url", "a"}})); }},
        {"a huge count", [](const Bytes&) { return EncryptImage(MakeBlob({{"size", "99999999999999999999999"}})); }},
        {"a CDR count beyond the pairs", [](const Bytes&) { return EncryptImage(MakeBlob({{"size", "0"}, {"cdr_num", "4000000000"}})); }},
        {"an archive count just beyond the pairs", [](const Bytes&) { return EncryptImage(MakeBlob({{"size", "3"}, {"0.qv_url", "a"}})); }},
        {"a blob ending inside a pair", [](const Bytes&) {
             Bytes b = MakeBlob({{"size", "0"}});
             const std::string tail = "service_port";
             b.insert(b.end(), tail.begin(), tail.end());
             return EncryptImage(b);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(file_, c.make(good));
        ViviZuruvodSettings s = Sentinel();
        DebugCapture debug;
        EXPECT_FALSE(s.Load(file_, kSettingsContainerName));
        EXPECT_EQ(Describe(s), Describe(Sentinel()));
        EXPECT_NE(debug.text().find("[ViviZuruvodParams::"), std::string::npos) << debug.text();
    }
}

TEST_F(SettingsLoad, LongerHeaderIsSkipped)
{
    WriteBytes(file_, EncryptImage(MakeBlob({{"service_port", "20"}, {"size", "0"}}), kSettingsContainerName, 20));
    ViviZuruvodSettings s;
    ASSERT_TRUE(s.Load(file_, kSettingsContainerName));
    EXPECT_EQ(s.service_port, "20");
}

TEST_F(SettingsLoad, MissingFileOrContainerFails)
{
    ViviZuruvodSettings s = Sentinel();
    {
        DebugCapture debug;
        EXPECT_FALSE(s.Load(dir_ / "absent.bini", kSettingsContainerName));
        EXPECT_NE(debug.text().find("[ViviZuruvodParams::Load] Can't LoadFile: "), std::string::npos);
    }
    WriteSettingsFile(file_, {{"size", "0"}});
    {
        DebugCapture debug;
        EXPECT_FALSE(s.Load(file_, "OtherContainer"));
        EXPECT_NE(debug.text().find("[ViviZuruvodParams::CryptoOpenContainer]Can't CryptAcquireContext:"),
                  std::string::npos)
            << debug.text();
    }
    // Load never creates a container.
    EXPECT_FALSE(std::filesystem::exists(keys_.key_file("OtherContainer")));
    EXPECT_EQ(Describe(s), Describe(Sentinel()));
}

TEST_F(SettingsLoad, FileOfAnotherKeyFails)
{
    WriteSettingsFile(file_, {{"service_port", "1"}, {"size", "0"}});
    std::filesystem::remove(keys_.key_file());
    keys_.InstallKey();
    ViviZuruvodSettings s = Sentinel();
    DebugCapture debug;
    EXPECT_FALSE(s.Load(file_, kSettingsContainerName));
    EXPECT_NE(debug.text().find("[ViviZuruvodParams::CryptoDecodeVector] Can't CryptDecrypt: "), std::string::npos);
    EXPECT_EQ(Describe(s), Describe(Sentinel()));
}

} // namespace
