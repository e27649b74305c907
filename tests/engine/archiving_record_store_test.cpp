// The record store's steps on their own (no QV system): what a store that
// keeps its folder, counter and note open does when they change under it,
// and that a record larger than a writeback step is stored byte for byte
// with the digests its note gives (checked with sha256sum).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/storage/confirmation_note.h"
#include "engine/storage/record_store.h"
#include "engine_test_util.h"
#include "support/temp_dir.h"

namespace {

std::string read_whole(const std::string& path)
{
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

std::string sha256sum(const std::string& path)
{
    std::string out;
    if (FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, pipe))
            out = line;
        ::pclose(pipe);
    }
    return out.substr(0, out.find(' '));
}

// Every step of the store but the confirmation; the record's number.
std::string store(RecordStore& s, const std::string& data, const std::string& description)
{
    RecordStore::Record r;
    s.FinishNotedRecord();
    s.Begin(r, 0);
    // In pieces as a QV system sends them.
    for (size_t at = 0; at < data.size(); at += 100000)
        s.Append(r, data.data() + at, std::min<size_t>(100000, data.size() - at));
    s.SealData(r, description.data(), description.size());
    s.PlaceData(r);
    s.Describe(r, description.data(), description.size());
    s.Note(r);
    return r.file.name().c_str();
}

class RecordStoreTest : public engine_test::Engine_Fixture {};

// The folder, the counter and the note are held open between records; each
// removed under the store is made again.
TEST_F(RecordStoreTest, WhatIsRemovedUnderTheStoreIsMadeAgain)
{
    Temp_Folder folder("qva_store");
    const std::string root = folder.path() + "/";
    RecordStore s(StoragePath(root.c_str(), "/", ""), t_ip_address::v4(0x7f000001));
    EXPECT_EQ(store(s, "first", "<d/>"), "000000000000");
    s.Confirmed();

    std::error_code ec;
    std::filesystem::remove_all(root + "Download", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(store(s, "second", "<d2/>"), "000000000002");
    EXPECT_EQ(read_whole(root + "Download/000000000002"), "second");
    EXPECT_EQ(read_whole(root + "Download/000000000002.tmpdescr"), "<d2/>");
    EXPECT_EQ(ConfirmationNote::Read(root + "Download/.confirm-7f000001").substr(0, 14), "000000000002 6");

    // A counter removed under the store is made again and starts over; a
    // name still present would be passed over (the download table shows
    // that), here the first one is free again.
    ASSERT_EQ(::unlink((root + "Download.counter").c_str()), 0);
    EXPECT_EQ(store(s, "third", "<d3/>"), "000000000000");
    EXPECT_EQ(read_whole(root + "Download/000000000000"), "third");
    s.Confirmed();
    EXPECT_EQ(ConfirmationNote::Read(root + "Download/.confirm-7f000001"), "");
}

// A record of several writeback steps: its file holds every byte, and the
// note's size and digests are those of the data and the description.
TEST_F(RecordStoreTest, ALargeRecordIsStoredWholeWithTheDigestsOfItsNote)
{
    if (std::system("command -v sha256sum >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sha256sum is not installed";
    Temp_Folder folder("qva_store");
    const std::string root = folder.path() + "/";
    std::string data(size_t(2.5 * double(RecordStore::kWritebackStep)) + 12345, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 131) >> 7);
    const std::string description = "<description/>";
    RecordStore s(StoragePath(root.c_str(), "/", ""), t_ip_address::v4(0x7f000001));
    const std::string number = store(s, data, description);
    const std::string file = root + "Download/" + number;
    EXPECT_EQ(read_whole(file), data);
    EXPECT_EQ(ConfirmationNote::Read(root + "Download/.confirm-7f000001"),
              number + " " + std::to_string(data.size()) + " " + sha256sum(file) + " " +
                  sha256sum(file + ".tmpdescr"));
}

} // namespace
