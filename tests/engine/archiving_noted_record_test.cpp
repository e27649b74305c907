// A record stored and noted but not confirmed, served again to the next
// connection after the post-processing may have taken it on from Download:
// it is confirmed without a second copy only while it is kept whole, in
// Download or where it went (its dated folder, or the place its save
// descriptor names); otherwise it is stored again. One table of what the
// archive root holds of the noted record when it comes back.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "archiving_test_util.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine/storage/record_store.h"
#include "support/record_description.h"
#include "support/temp_dir.h"

using namespace archiving_test;
using Record = Qv_Archive_App::Record;

namespace {

namespace fs = std::filesystem;

const char kDated[] = "im/2026/12/15/";

struct Noted_Row {
    const char* name;
    // What became of the noted record Download/000000000005 (with its
    // description) before it is served again; root ends in '/'.
    std::function<void(const std::string& root)> then;
    bool stored_again;
};

// The post-processing's move into the dated folder, as number there.
void file_as(const std::string& root, const std::string& number)
{
    fs::create_directories(root + kDated);
    fs::rename(root + "Download/" + twelve(5), root + kDated + number + ".txt");
    fs::rename(root + "Download/" + twelve(5) + ".tmpdescr", root + kDated + number + ".descr");
}

const Noted_Row kRows[] = {
    {"kept in Download", [](const std::string&) {}, false},
    {"filed whole in its dated folder",
     [](const std::string& root) {
         // Another record of the same day beside it.
         fs::create_directories(root + kDated);
         write_file(root + kDated + twelve(1) + ".descr", "<description/>\n");
         write_file(root + kDated + twelve(1) + ".txt", "other");
         file_as(root, twelve(2));
     },
     false},
    {"on its way: its save descriptor names where its data is",
     [](const std::string& root) {
         fs::create_directories(root + kDated);
         write_file(root + "Download/" + twelve(5) + ".savedescr", root + kDated + twelve(3));
         fs::rename(root + "Download/" + twelve(5), root + kDated + twelve(3) + ".txt");
     },
     false},
    {"gone from Download and from its dated folder",
     [](const std::string& root) {
         ::unlink((root + "Download/" + twelve(5)).c_str());
         ::unlink((root + "Download/" + twelve(5) + ".tmpdescr").c_str());
     },
     true},
    {"filed with its data cut short",
     [](const std::string& root) {
         file_as(root, twelve(2));
         fs::resize_file(root + kDated + twelve(2) + ".txt", 100);
     },
     true},
    {"filed with its data gone",
     [](const std::string& root) {
         file_as(root, twelve(2));
         ::unlink((root + kDated + twelve(2) + ".txt").c_str());
     },
     true},
    {"filed with a link for its data",
     [](const std::string& root) {
         file_as(root, twelve(2));
         fs::rename(root + kDated + twelve(2) + ".txt", root + kDated + "elsewhere");
         fs::create_symlink(root + kDated + "elsewhere", root + kDated + twelve(2) + ".txt");
     },
     true},
    {"filed with another description",
     [](const std::string& root) {
         file_as(root, twelve(2));
         write_file(root + kDated + twelve(2) + ".descr", RecordDescription("im", 2026, 12, 15, "\t\t<info/>\n"));
     },
     true},
    {"save descriptor naming a place without its data",
     [](const std::string& root) {
         fs::create_directories(root + kDated);
         write_file(root + "Download/" + twelve(5) + ".savedescr", root + kDated + twelve(3));
         ::unlink((root + "Download/" + twelve(5)).c_str());
     },
     true},
};

class Noted_Record : public Archiving_Fixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(Noted_Record, ServedAgain)
{
    const Noted_Row& row = kRows[GetParam()];
    Temp_Folder folder("qva_noted_filed");
    const std::string root = folder.path() + "/";
    const int n = 140 + int(GetParam());
    Record r = Qv_Archive_App::make_record(3, 1234);
    r.description = RecordDescription("im", 2026, 12, 15);
    ASSERT_EQ(r.blocks.size(), 1u);

    // What a run leaves when its confirmation was lost: every step of the
    // record store but the confirmation, the record stored as
    // Download/000000000005 (its folder's counter stood at 4).
    ::mkdir((root + "Download").c_str(), 0755);
    write_file(root + "Download.counter", std::string("\x04\0\0\0", 4));
    RecordStore first(StoragePath(root.c_str(), "/", ""), t_ip_address::v4(address(n)));
    const std::string& data = r.blocks[0].data;
    RecordStore::Record stored;
    first.Begin(stored, r.type);
    first.Append(stored, data.data(), data.size());
    first.SealData(stored, r.description.data(), r.description.size());
    first.PlaceData(stored);
    first.Describe(stored, r.description.data(), r.description.size());
    first.Note(stored);
    ASSERT_EQ(std::string(stored.file.name().c_str()), twelve(5));
    row.then(root);
    if (HasFatalFailure())
        return;

    // The next connection is served that record first, then another.
    const Record other = Qv_Archive_App::make_record(4, 99);
    Qv qv(n);
    qv.app.add_record(r);
    qv.app.add_record(other);
    qv.serve();
    ViviZuruvodClient next(t_ip_address::v4(address(n)), 7, StoragePath(root.c_str(), "/", ""));
    next.Connect();
    next.Login("a");
    next.DownloadData();
    next.DownloadData();
    ASSERT_TRUE(qv.app.wait_confirmations(2, 20000));
    std::vector<size_t> confirmed;
    for (const auto& c : qv.app.confirmations())
        confirmed.push_back(c.record);
    EXPECT_EQ(confirmed, (std::vector<size_t>{0, 1}));

    // New copies in Download: the other record, and the noted one when it
    // was not kept.
    size_t copies = 0, others = 0;
    for (const auto& e : fs::directory_iterator(root + "Download")) {
        const std::string name = e.path().filename().string();
        if (name.size() != 12 || name == twelve(5))
            continue;
        copies += read_file(e.path().string()) == r.data();
        others += read_file(e.path().string()) == other.data();
        EXPECT_TRUE(fs::exists(e.path().string() + ".tmpdescr")) << name;
    }
    EXPECT_EQ(copies, row.stored_again ? 1u : 0u);
    EXPECT_EQ(others, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Noted_Record, ::testing::Range<size_t>(0, std::size(kRows)), [](const auto& info) {
    std::string s = kRows[info.param].name;
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
});

} // namespace
