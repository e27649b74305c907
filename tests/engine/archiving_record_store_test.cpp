// The record store's steps on their own (no QV system): what a store that
// keeps its folder, counter and note open does when they change under it,
// and that a record larger than a writeback step is stored byte for byte
// with the digests its note gives (checked with sha256sum). Then its
// writing thread: the blocks of a record of several blocks are handed on
// with more set and written while the caller fetches the next one into the
// other of two buffers it takes in turn; every byte lands in order (a block
// overwritten while it was still being written would show in the file and
// in the note's digest), and a block that fails to be written (the
// file-size limit refuses it) is thrown by the record's next step, a
// storage crisis, and the dropped record leaves no file behind.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/context/engine_context.h"
#include "engine/storage/confirmation_note.h"
#include "engine/storage/da_client_errors.h"
#include "engine/storage/record_store.h"
#include "engine_test_util.h"
#include "support/temp_dir.h"
#include "support/failing_flushes.h"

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
    std::string data(size_t(2.5 * double(RecordStore::kFlushStep)) + 12345, '\0');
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

constexpr size_t kBlock = 100000;

// The data as blocks, each copied into one of two buffers in turn, the
// way the download fetches them; the buffer of the block before is filled
// anew as soon as Append returns. The buffers stay until the record's seal.
void append_in_turn(RecordStore& s, RecordStore::Record& r, const std::string& data, std::string (&buffers)[RecordStore::kBlockBuffers])
{
    size_t n = 0;
    for (size_t at = 0; at < data.size(); at += kBlock, ++n) {
        std::string& buffer = buffers[n % RecordStore::kBlockBuffers];
        buffer.assign(data, at, kBlock);
        s.Append(r, buffer.data(), buffer.size(), at + kBlock < data.size());
    }
}

std::string data_of(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 131) >> 7 ^ i / kBlock);
    return data;
}

TEST_F(RecordStoreTest, BlocksHandedOnInTurnAreStoredInOrderWithTheDigestsOfTheNote)
{
    if (std::system("command -v sha256sum >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sha256sum is not installed";
    Temp_Folder folder("qva_writer");
    const std::string root = folder.path() + "/";
    const std::string description = "<description/>";
    RecordStore s(StoragePath(root.c_str(), "/", ""), t_ip_address::v4(0x7f000001));
    // Two records: the thread serves the second one as well.
    for (const size_t size : {size_t(RecordStore::kFlushStep) + 3 * kBlock + 777, 5 * kBlock}) {
        const std::string data = data_of(size);
        RecordStore::Record r;
        s.FinishNotedRecord();
        s.Begin(r, 0);
        std::string buffers[RecordStore::kBlockBuffers];
        append_in_turn(s, r, data, buffers);
        s.SealData(r, description.data(), description.size());
        s.PlaceData(r);
        s.Describe(r, description.data(), description.size());
        s.Note(r);
        const std::string file = r.file.full_path().c_str();
        EXPECT_EQ(r.size, data.size());
        EXPECT_TRUE(read_whole(file) == data) << file;
        EXPECT_EQ(ConfirmationNote::Read(root + "Download/.confirm-7f000001"),
                  r.file.name().c_str() + std::string(" ") + std::to_string(data.size()) + " " + sha256sum(file) +
                      " " + sha256sum(file + ".tmpdescr"));
        s.Confirmed();
    }
}

// A record whose data failed with error: the failure names the data file
// and the reason, the storage is in crisis, and the dropped record leaves
// nothing but the note.
void expect_failed_and_dropped(RecordStore& s, RecordStore::Record& r, const std::string& root,
                               const std::string& thrown, int error)
{
    EXPECT_NE(thrown.find("Can't write file " + std::string(r.file.full_path().c_str()) + ": " +
                          std::strerror(error)),
              std::string::npos)
        << thrown;
    EXPECT_TRUE(EngineContext::instance()->IsCrisis());
    EngineContext::instance()->SetCrisisFlag(false);
    s.Drop(r);
    for (const auto& entry : std::filesystem::directory_iterator(root + "Download"))
        EXPECT_EQ(entry.path().filename().string().rfind(".confirm-", 0), 0u) << entry.path();
}

// A flush of the flushing thread that fails fails the record, even when
// the record's own flush at its seal would succeed: a failed flush may be
// the only one to hear of the error.
TEST_F(RecordStoreTest, AFlushThatFailsWhileTheRecordArrivesFailsTheRecord)
{
    Temp_Folder folder("qva_flusher");
    const std::string root = folder.path() + "/";
    RecordStore s(StoragePath(root.c_str(), "/", ""), t_ip_address::v4(0x7f000001));
    RecordStore::Record r;
    s.Begin(r, 0);
    EngineContext::instance()->SetCrisisFlag(false);
    std::atomic<int> failed{0};
    const int fd = r.fd;
    auto flush_failure = std::make_unique<FailingFlushes>([&failed, fd](int flushed) {
        char name[16] = "";
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        return flushed == fd && std::strcmp(name, "record-flusher") == 0 && failed.fetch_add(1) == 0;
    });
    std::string thrown;
    std::string buffers[RecordStore::kBlockBuffers];
    try {
        append_in_turn(s, r, data_of(size_t(2 * RecordStore::kFlushStep) + 3 * kBlock + 777), buffers);
        s.SealData(r, "<d/>", 4);
    } catch (const DAStorageFailed& e) {
        thrown = e.what();
    }
    EXPECT_GE(failed.load(), 1);
    // A failure thrown by Append may leave the writing thread on a block
    // still in flight; the flushes keep failing until the drop has waited
    // for it.
    expect_failed_and_dropped(s, r, root, thrown, EIO);
    flush_failure.reset();
}

struct Failed_Block {
    const char* name;
    size_t size;           // the record's bytes
    rlim_t limit;          // the largest file the process may write
    bool thrown_by_append; // else by SealData
};

void PrintTo(const Failed_Block& row, std::ostream* out) { *out << row.name; }

class RecordWriterFailure : public RecordStoreTest, public ::testing::WithParamInterface<Failed_Block> {};

TEST_P(RecordWriterFailure, IsThrownByTheNextStepAndTheDroppedRecordLeavesNothing)
{
    const Failed_Block& row = GetParam();
    Temp_Folder folder("qva_writer");
    const std::string root = folder.path() + "/";
    RecordStore s(StoragePath(root.c_str(), "/", ""), t_ip_address::v4(0x7f000001));
    RecordStore::Record r;
    s.Begin(r, 0);
    EngineContext::instance()->SetCrisisFlag(false);

    // A write beyond the limit fails with EFBIG (the signal it would raise
    // is ignored) in the writing thread.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit limited = saved;
    limited.rlim_cur = row.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    std::string thrown;
    bool by_append = true;
    std::string buffers[RecordStore::kBlockBuffers];
    try {
        append_in_turn(s, r, data_of(row.size), buffers);
        by_append = false;
        s.SealData(r, "<d/>", 4);
    } catch (const DAStorageFailed& e) {
        thrown = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_EQ(by_append, row.thrown_by_append);
    expect_failed_and_dropped(s, r, root, thrown, EFBIG);
}

const Failed_Block kFailedBlocks[] = {
    // The third block fails while later ones are fetched: the Append of
    // one of the blocks queued behind it throws.
    {"AMiddleBlock", 8 * kBlock, 2 * kBlock + 10, true},
    // Only the last block fails: nothing but the seal is left to throw it.
    {"TheLastBlock", 4 * kBlock + 5, 4 * kBlock, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, RecordWriterFailure, ::testing::ValuesIn(kFailedBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
