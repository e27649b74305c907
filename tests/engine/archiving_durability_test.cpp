// Durability of the download: the engine runs as a process of its own
// (archiving_engine_run) and is killed with SIGKILL at random points of a
// long download run, then started again, until the simulated system has
// seen every record confirmed. Every confirmation was checked on disk by the
// system when it arrived; at the end every confirmed record must still be
// present and complete, and no number may hold anything but one whole
// record (its data and its description belong together).
//
// A SIGKILL keeps what reached the page cache, so this shows the order of
// the steps (data, description, rename, confirmation) and the atomic small
// files; it cannot show the flushes, which only a power cut tests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "archiving_test_util.h"
#include "support/regex_match.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

extern char** environ;

using namespace archiving_test;

namespace {

pid_t start_engine(const std::string& address, const std::string& root)
{
    const char* argv[] = {test_paths::built("archiving_engine_run"), address.c_str(), root.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, test_paths::built("archiving_engine_run"), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    return pid;
}

void kill_engine(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST_F(Archiving_Fixture, EveryConfirmedRecordSurvivesKillsOfTheEngine)
{
    Temp_Folder folder("qva_durable");
    const std::string root = folder.path() + "/";
    constexpr size_t kRecords = 120;
    std::vector<Qv_Archive_App::Record> records;
    Qv qv(100);
    for (size_t i = 0; i < kRecords; ++i) {
        // Sizes from a few bytes to several blocks, so kills land inside
        // records as well as between them.
        const size_t size = (i % 5 == 0) ? 150000 + i * 1000 : 10 + i * 97;
        records.push_back(Qv_Archive_App::make_record(i, size, 40000));
        qv.app.add_record(records.back());
    }
    qv.app.set_download_folder(root + "Download");
    qv.serve();

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_ms(5, 120);
    int kills = 0;
    // Random kills first; then one engine runs to the end of the run (a
    // loaded machine or a sanitizer build may need long for it).
    while (kills < 60 && qv.app.next_record() < kRecords) {
        const pid_t pid = start_engine(address_text(100), root);
        ASSERT_GT(pid, 0);
        // Mostly short lives; now and then a long one so the run advances.
        const int life = kills % 8 == 7 ? 1500 : pause_ms(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(life));
        kill_engine(pid);
        ++kills;
    }
    const pid_t last = start_engine(address_text(100), root);
    ASSERT_GT(last, 0);
    // Each record flushed to disk takes what a loaded disk gives it: the run
    // is waited for as long as it advances, and ends as stuck after 90 s
    // without a new confirmation.
    size_t progress = qv.app.next_record();
    auto last_progress = std::chrono::steady_clock::now();
    while (qv.app.next_record() < kRecords &&
           std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(90)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (qv.app.next_record() != progress) {
            progress = qv.app.next_record();
            last_progress = std::chrono::steady_clock::now();
        }
    }
    kill_engine(last);
    ASSERT_EQ(qv.app.next_record(), kRecords) << "the run stopped advancing after " << kills << " kills";

    // Every confirmation found the record complete on disk when it came.
    std::set<size_t> confirmed;
    for (const auto& c : qv.app.confirmations()) {
        EXPECT_TRUE(c.on_disk) << "record " << c.record;
        confirmed.insert(c.record);
    }
    EXPECT_EQ(confirmed.size(), kRecords);

    // On disk now: each finished number holds one whole record, and every
    // confirmed record is there.
    std::map<size_t, int> copies;
    const Compiled_Regex descr("<description record=\"([0-9]+)\"/>\n");
    const auto names = list_folder(root + "Download");
    for (const std::string& name : names) {
        if (name.size() != 12 + 9 || name.substr(12) != ".tmpdescr")
            continue;
        const std::string number = name.substr(0, 12);
        std::vector<std::string> m;
        const std::string text = read_file(root + "Download/" + name);
        ASSERT_TRUE(descr.full_match(text, &m)) << name << ": " << text;
        const size_t index = std::stoul(m[1]);
        ASSERT_LT(index, kRecords);
        EXPECT_EQ(read_file(root + "Download/" + number), records[index].data()) << number;
        ++copies[index];
    }
    for (size_t i = 0; i < kRecords; ++i)
        EXPECT_GE(copies[i], 1) << "record " << i << " confirmed but not on disk";
    // The counter is a whole value at or past every number in use.
    const long counter = read_counter(root + "Download.counter");
    for (const std::string& name : names) {
        if (name.size() >= 12 && name.find_first_not_of("0123456789") >= 12) {
            EXPECT_LE(std::stol(name.substr(0, 12)), counter) << name;
        }
    }
    RecordProperty("kills", kills);
    std::printf("kills %d, records stored more than once %zu\n", kills,
                size_t(std::count_if(copies.begin(), copies.end(), [](const auto& c) { return c.second > 1; })));
}

} // namespace
