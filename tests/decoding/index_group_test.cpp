// The decode workers' group commit into the index (IndexGroup), with a fake
// of the database manager's AddFiles: records that come together are added
// as one group, a record's failure reaches that record alone, after a
// failure of the whole add each record is added alone (and only the one
// that fails then fails), and a record that comes while a group is being
// added is added in the next one. A folder that records of a group name
// is flushed once for all of them, before their rows, and one that cannot
// be flushed fails only its own records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database/description_parser.h"
#include "engine/decoding/index_group.h"
#include "engine/storage/record_files.h"
#include "engine/odbc/db_exception.h"
#include "decoding_test_util.h"
#include "support/thrown_text.h"
#include "support/wait_until.h"
#include "support/failing_flushes.h"

namespace {

// The groups the fake was handed, as their paths; a path starting with
// "bad" fails alone, a group holding "throw" fails whole.
struct Fake_Index {
    std::mutex lock;
    std::vector<std::vector<std::string>> groups;
    // While set, an add waits until it is cleared.
    bool hold = false;
    std::condition_variable released;

    IndexGroup::AddFiles Adder()
    {
        return [this](const std::vector<IndexGroup::FileToAdd>& files, std::vector<std::exception_ptr>& failures) {
            std::unique_lock<std::mutex> guard(lock);
            std::vector<std::string> paths;
            for (const auto& f : files)
                paths.emplace_back(f.path.c_str());
            groups.push_back(paths);
            released.wait(guard, [&] { return !hold; });
            failures.assign(files.size(), nullptr);
            for (size_t i = 0; i < paths.size(); ++i) {
                if (paths[i] == "throw")
                    throw DB_Exception(1, "Database is not connected");
                if (paths[i].rfind("bad", 0) == 0)
                    failures[i] = std::make_exception_ptr(DB_Exception(2, "refused"));
            }
        };
    }
    size_t Groups()
    {
        std::lock_guard<std::mutex> guard(lock);
        return groups.size();
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            hold = false;
        }
        released.notify_all();
    }
};

// Adds each path on a thread of its own; the text each Add threw ("" when
// it returned).
std::vector<std::string> AddTogether(IndexGroup& group, const std::vector<std::string>& paths)
{
    std::vector<std::string> thrown(paths.size());
    DescriptionParser description("unused.descr");
    std::vector<std::thread> threads;
    for (size_t i = 0; i < paths.size(); ++i)
        threads.emplace_back([&, i] {
            thrown[i] = thrown_text<DB_Exception>([&] { group.Add(paths[i].c_str(), description); }, "");
        });
    for (auto& t : threads)
        t.join();
    return thrown;
}

// Gathering is cut short only by a full group: a group of four is one add.
IndexGroup::Gather Long()
{
    return [] { return std::chrono::milliseconds(kGenerousDeadline); };
}

TEST(IndexGroup, RecordsThatComeTogetherAreOneGroupAndFailAlone)
{
    struct Row {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> thrown;
        // The adds after the group's own: each record alone once the
        // group's add failed as a whole.
        size_t adds;
    } rows[] = {
        {"all_added", {"a", "b", "c", "d"}, {"", "", "", ""}, 1},
        {"one_refused", {"a", "bad", "c", "d"}, {"", "refused", "", ""}, 1},
        {"the_add_fails", {"a", "b", "throw", "d"}, {"", "", "Database is not connected", ""}, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake_Index index;
        IndexGroup group(index.Adder(), Long(), 4);
        EXPECT_EQ(AddTogether(group, row.paths), row.thrown);
        ASSERT_EQ(index.groups.size(), row.adds);
        for (size_t i = 1; i < index.groups.size(); ++i)
            EXPECT_EQ(index.groups[i].size(), 1u);
        std::vector<std::string> added = index.groups[0];
        std::sort(added.begin(), added.end());
        std::vector<std::string> expected = row.paths;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(added, expected);
    }
}

TEST(IndexGroup, ARecordThatComesDuringAnAddIsAddedInTheNextGroup)
{
    Fake_Index index;
    index.hold = true;
    IndexGroup group(
        index.Adder(), [] { return std::chrono::milliseconds(0); }, 4);
    DescriptionParser description("unused.descr");
    std::thread first([&] { group.Add("first", description); });
    ASSERT_TRUE(wait_until([&] { return index.Groups() == 1; }));
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        group.Add("second", description);
        second_done = true;
    });
    // The second record waits for the add of the first group, whose records
    // are fixed already: it queues for the next group, and no add of its
    // own starts meanwhile.
    ASSERT_TRUE(wait_until([&] { return group.Queued() == 1; }));
    EXPECT_FALSE(second_done);
    EXPECT_EQ(index.Groups(), 1u);
    index.Release();
    first.join();
    second.join();
    ASSERT_EQ(index.groups.size(), 2u);
    EXPECT_EQ(index.groups[0], std::vector<std::string>{"first"});
    EXPECT_EQ(index.groups[1], std::vector<std::string>{"second"});
}


TEST(IndexGroup, AFolderIsFlushedOnceForItsGroupBeforeTheRowsAndAFailedFlushFailsItsRecordsAlone)
{
    decoding_test::TempDir dir;
    const std::string kept = dir.File("kept/"), failing = dir.File("failing/");
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(failing.c_str(), 0755), 0);
    Fake_Index index;
    // Each flush of a folder, with the adds made before it; "failing"
    // cannot be flushed.
    std::mutex lock;
    std::vector<std::pair<std::string, size_t>> flushes;
    auto flush_failure = std::make_unique<FailingFlushes>([&](int fd) {
        char link[64], name[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const std::string path(name, size_t(std::max<ssize_t>(0, ::readlink(link, name, sizeof name - 1))));
        const size_t adds = index.Groups();
        std::lock_guard<std::mutex> guard(lock);
        flushes.emplace_back(path + "/", adds);
        return path + "/" == failing;
    });
    IndexGroup group(index.Adder(), Long(), 4);
    const std::vector<std::pair<std::string, std::string>> records = {
        {"a", kept}, {"b", kept}, {"c", failing}, {"d", ""}};
    std::vector<std::string> thrown(records.size());
    DescriptionParser description("unused.descr");
    std::vector<std::thread> threads;
    for (size_t i = 0; i < records.size(); ++i)
        threads.emplace_back([&, i] {
            thrown[i] = thrown_text<VIZ_Exception>(
                [&] { group.Add(records[i].first.c_str(), description, records[i].second.c_str()); }, "");
        });
    for (auto& t : threads)
        t.join();
    flush_failure.reset();

    std::sort(flushes.begin(), flushes.end());
    EXPECT_EQ(flushes, (std::vector<std::pair<std::string, size_t>>{{failing, 0}, {kept, 0}}));
    EXPECT_EQ(thrown[0], "");
    EXPECT_EQ(thrown[1], "");
    EXPECT_EQ(thrown[2], "Can't flush folder " + failing + ": " + std::strerror(EIO));
    EXPECT_EQ(thrown[3], "");
    ASSERT_EQ(index.groups.size(), 1u);
    std::vector<std::string> added = index.groups[0];
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<std::string>{"a", "b", "d"}));
}

} // namespace
