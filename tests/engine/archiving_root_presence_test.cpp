// Two archivers on one storage root: what one of them is writing (partial
// downloads, descriptions, temporaries of its counter and mark files) looks
// like what a killed run left, and the other's cleanup at its start or at
// the first record of a dated folder must keep it while the first one is
// there. The first archiver is a forked process present on the root.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "archiving_test_util.h"
#include "engine/storage/confirmation_note.h"
#include "engine/storage/record_files.h"
#include "engine/storage/root_presence.h"
#include "engine/storage/storage_env.h"
#include "engine/archiving/qv_system_lock.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine/context/engine_context.h"
#include "support/child_answer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using namespace archiving_test;

namespace {

// What an archiver has under way in a root, below it.
const char* const kPresenceInFlight[] = {
    "Download.counter.tmpQ7xK2p",
    "Download/.000000000005.part",
    "Download/000000000005",
    "Download/000000000005.download",
    "Download/.confirm-7f000002.new.tmpab12CD",
    "im/2015/01/02/.counter.tmpZZ09aa",
    "im/2015/01/02/.arcWav0aZ9bY",
};

bool PresenceFileExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A forked archiver present on a root with its in-flight files, from Start
// until Leave (or the object's end), as a killed one would go.
class Present_Archiver {
public:
    ~Present_Archiver() { Leave(); }

    // True once the other process is present and its files are written.
    bool Start(const std::string& root)
    {
        ::mkdir((root + "Download").c_str(), 0755);
        if (std::system(("mkdir -p '" + root + "im/2015/01/02'").c_str()) != 0)
            return false;
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return false;
        // Before the fork: the address is the test process's own.
        const uint32_t system_address = address(48);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(hold[1]);
            ::close(ready[0]);
            RootPresence::Enter(root, [] {});
            // It downloads from the QV system the checks below ask for.
            const auto system = QvSystemLock::ForRoot(root, t_ip_address::v4(system_address));
            if (!system->Take())
                ::_exit(3);
            for (const char* file : kPresenceInFlight)
                write_file(root + file, "x");
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(2);
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char byte = 0;
        const bool up = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        return up;
    }

    // Ends the other process; true when it exited cleanly.
    bool Leave()
    {
        if (hold_ >= 0)
            ::close(hold_);
        hold_ = -1;
        if (pid_ <= 0)
            return true;
        int status = 0;
        const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

TEST_F(Archiving_Fixture, CleanupKeepsWhatAnotherPresentArchiverWritesAndCleansOnceAlone)
{
    Temp_Folder folder("qva_presence");
    const std::string root = folder.path() + "/";
    Present_Archiver other;
    ASSERT_TRUE(other.Start(root));

    // This process starts while the other is there: neither the start's
    // cleanup nor a dated folder's runs.
    std::atomic<int> cleanups{0};
    auto clean = [&] {
        ++cleanups;
        ViviZuruvodClient::CleanDownloadFolder(root.c_str());
        remove_replace_temporaries(root + "im/2015/01/02/", ".counter");
        ::unlink((root + "im/2015/01/02/.arcWav0aZ9bY").c_str());
    };
    RootPresence::Enter(root, clean);
    EXPECT_FALSE(RootPresence::CleanIfAlone(root, clean));
    EXPECT_EQ(cleanups.load(), 0);
    for (const char* file : kPresenceInFlight)
        EXPECT_TRUE(PresenceFileExists(root + file)) << file;

    // The other one ends (as a killed one would): its leftovers are
    // cleaned once this process is alone on the root.
    ASSERT_TRUE(other.Leave());
    EXPECT_TRUE(RootPresence::CleanIfAlone(root, clean));
    EXPECT_EQ(cleanups.load(), 1);
    for (const char* file : kPresenceInFlight)
        EXPECT_FALSE(PresenceFileExists(root + file)) << file;
    RootPresence::LeaveAll();
}

// A record whose description rename a kill interrupted (its note written,
// its ".download" complete) while another archiver is present: the start's
// cleanup is left out, and the record's own archiver finishes it before its
// first download.
TEST_F(Archiving_Fixture, OwnNotedRecordIsFinishedWhileAnotherArchiverIsPresent)
{
    Temp_Folder folder("qva_presence");
    const std::string root = folder.path() + "/";
    Present_Archiver other;
    ASSERT_TRUE(other.Start(root));

    char note[32];
    std::snprintf(note, sizeof note, ".confirm-%08x", unsigned(address(48)));
    ASSERT_TRUE(ConfirmationNote(root + "Download/" + note).Write("000000000007 4 aa bb"));
    write_file(root + "Download/000000000007", "data");
    write_file(root + "Download/000000000007.download", "<description/>");
    RootPresence::Enter(root, [&] { ViviZuruvodClient::CleanDownloadFolder(root.c_str()); });
    EXPECT_FALSE(PresenceFileExists(root + "Download/000000000007.tmpdescr"));

    Qv qv(48);
    qv.serve();
    ViviZuruvodClient client(t_ip_address::v4(address(48)), 7, StoragePath(root.c_str(), "/", ""));
    client.Connect();
    client.Login("a");
    EXPECT_THROW(client.DownloadData(), IDCNoData);
    EXPECT_TRUE(PresenceFileExists(root + "Download/000000000007.tmpdescr"));
    EXPECT_FALSE(PresenceFileExists(root + "Download/000000000007.download"));
    // The other archiver's records are left as they were.
    for (const char* file : kPresenceInFlight)
        EXPECT_TRUE(PresenceFileExists(root + file)) << file;

    EXPECT_TRUE(other.Leave());
    RootPresence::LeaveAll();
}

// Two processes entering one root at once: one of them cleans, and the
// other one is present only once that cleanup is over. The cleanup is held
// until the other process has found the root taken and waits, so the two
// always overlap.
TEST_F(Archiving_Fixture, ArchiversEnteringTogetherCleanOnceAndWaitForTheCleanup)
{
    Temp_Folder folder("qva_presence");
    const std::string root = folder.path() + "/";
    const std::string log = root + "log";
    int entered[2], hold[2], release[2], waiting[2];
    ASSERT_EQ(::pipe(entered), 0);
    ASSERT_EQ(::pipe2(waiting, O_NONBLOCK), 0);
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < 2; ++n) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(hold[1]);
            ::close(release[1]);
            const std::string cleaning = log + ".cleaning" + std::to_string(n);
            // Tells the parent once this process waits for another's cleanup.
            std::thread([&] {
                while (!capture.contains("another archiver works on " + root))
                    ::usleep(5000);
                if (::write(waiting[1], "w", 1) != 1)
                    ::_exit(4);
            }).detach();
            RootPresence::Enter(root, [&] {
                write_file(cleaning, "");
                char go = 0;
                if (::read(release[0], &go, 1) != 1)
                    ::_exit(3);
                ::rename(cleaning.c_str(), (log + ".cleaned" + std::to_string(n)).c_str());
            });
            // Present: no cleanup is under way anywhere.
            char byte = PresenceFileExists(log + ".cleaning0") || PresenceFileExists(log + ".cleaning1") ? 'c' : 'e';
            if (::write(entered[1], &byte, 1) != 1)
                ::_exit(2);
            // Both stay present until both have entered.
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(entered[1]);
    ::close(hold[0]);
    ::close(release[0]);
    ::close(waiting[1]);
    // One child cleans; the other one finds the root taken and waits.
    bool other_waits = false;
    const bool overlap = wait_until(
        [&] {
            char w = 0;
            other_waits = other_waits || ::read(waiting[0], &w, 1) == 1;
            const bool cleaning = PresenceFileExists(log + ".cleaning0") || PresenceFileExists(log + ".cleaning1");
            return cleaning && other_waits;
        },
        std::chrono::seconds(60));
    ::close(waiting[0]);
    EXPECT_TRUE(overlap) << "the second archiver never waited for the cleanup";
    // Two bytes: a second cleanup, were there one, is not held forever.
    ASSERT_EQ(::write(release[1], "gg", 2), 2);
    ::close(release[1]);
    for (int n = 0; n < 2; ++n) {
        char byte = 0;
        ASSERT_EQ(::read(entered[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'e');
    }
    ::close(hold[1]);
    ::close(entered[0]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_NE(PresenceFileExists(log + ".cleaned0"), PresenceFileExists(log + ".cleaned1"));
}

// Entering a root while another process cleans it (holds its lock
// exclusively): the entry waits for the lock, runs no cleanup of its own,
// and holds the root shared once the other process lets go.
TEST_F(Archiving_Fixture, EnterWaitsWhileAnotherProcessCleansTheRoot)
{
    Temp_Folder folder("qva_presence");
    const std::string root = folder.path() + "/";
    const std::string lock = root + "Download.lock";
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        char byte = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0 ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1 || byte == 0)
            ::_exit(1);
        while (::read(hold[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 1);

    std::atomic<bool> entered{false};
    std::atomic<int> cleanups{0};
    std::thread entering([&] {
        RootPresence::Enter(root, [&] { ++cleanups; });
        entered = true;
    });
    EXPECT_TRUE(wait_until([&] { return capture.contains("another archiver works on " + root); },
                           std::chrono::seconds(60)))
        << "the entry never found the root taken";
    EXPECT_FALSE(entered.load());
    ::close(hold[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(wait_until([&] { return entered.load(); }, std::chrono::seconds(60)));
    entering.join();
    EXPECT_EQ(cleanups.load(), 0);

    // This process is present: its shared lock keeps another cleanup out.
    const int probe = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(probe, F_OFD_GETLK, &whole), 0);
    EXPECT_EQ(whole.l_type, F_RDLCK);
    RootPresence::LeaveAll();
    whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(probe, F_OFD_GETLK, &whole), 0);
    EXPECT_EQ(whole.l_type, F_UNLCK);
    ::close(probe);
}

// While another process cleans a root (it holds the root's lock
// exclusively), entering that root waits without holding up work on other
// roots, and a stop of the engine ends the wait.
TEST_F(Archiving_Fixture, EnteringARootBeingCleanedWaitsAloneAndEndsOnAStop)
{
    Temp_Folder folder("qva_presence");
    const std::string a = folder.path() + "/a/";
    const std::string b = folder.path() + "/b/";
    ::mkdir(a.c_str(), 0755);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t cleaner = ::fork();
    ASSERT_GE(cleaner, 0);
    if (cleaner == 0) {
        ::close(hold[1]);
        const int fd = ::open((a + "Download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        char byte = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0 ? 'l' : 'x';
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(2);
        while (::read(hold[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'l');

    std::atomic<bool> entered{false}, cleaned_a{false};
    std::thread enter([&] {
        RootPresence::Enter(a, [&] { cleaned_a = true; });
        entered = true;
    });
    ASSERT_TRUE(wait_until([&] { return capture.contains("another archiver works on " + a); }));
    std::atomic<bool> alone_done{false}, cleaned_b{false};
    std::thread alone([&] {
        RootPresence::CleanIfAlone(b, [&] { cleaned_b = true; });
        alone_done = true;
    });
    const bool other_root_went_on = wait_until([&] { return alone_done.load(); });
    EXPECT_TRUE(other_root_went_on) << "work on another root waited for the cleaner";
    EXPECT_FALSE(entered.load());

    EngineContext::instance()->Stop();
    const bool stopped = wait_until([&] { return entered.load(); });
    EXPECT_TRUE(stopped) << "the wait did not end on the stop";
    ::close(hold[1]);
    alone.join();
    enter.join();
    int status = 0;
    ASSERT_EQ(::waitpid(cleaner, &status, 0), cleaner);
    EXPECT_TRUE(cleaned_b.load());
    EXPECT_FALSE(cleaned_a.load());
    RootPresence::LeaveAll();
}


// A lock file that this process cannot open (or only read) while another
// archiver holds it is never taken for "no other archiver": no cleanup
// runs, the QV system is not taken, and a failure shows in the status
// with the file and its reason. Each row spoils the checking process's
// view of the lock files while a forked archiver holds them.
struct Unopenable_Lock_Row {
    const char* name;
    // Run before the checking process starts (in this process).
    void (*prepare)(const std::string& root);
    // Run in the checking process before it checks; false: cannot be made.
    bool (*spoil)();
    // What the status and the QV system's failure name ("": nothing
    // failed, the holder is named).
    const char* reason;
};

void PrintTo(const Unopenable_Lock_Row& row, std::ostream* out) { *out << row.name; }

const char* const kUnopenableLockFiles[] = {"Download.lock", "Download/.confirm-%08x.lock"};

// The name of a lock file below root; the QV system's address is the test
// process's, also in a forked process.
std::string UnopenableLockFile(const std::string& root, const char* form)
{
    char name[64];
    std::snprintf(name, sizeof name, form, unsigned(address(48)));
    return root + name;
}

// Moves the lock files the other archiver holds aside and puts what make
// makes at their names (as root: another account's, the folders open).
void PutAtTheNames(const std::string& root, void (*make)(const std::string& file))
{
    ::chmod(root.c_str(), 0755);
    for (const char* form : kUnopenableLockFiles) {
        const std::string file = UnopenableLockFile(root, form);
        ::rename(file.c_str(), (file + ".held").c_str());
        make(file);
        ::lchown(file.c_str(), 65534, 65534);
    }
}

const Unopenable_Lock_Row kUnopenableLockRows[] = {
    // Made by another account: readable, not writable. As root the
    // checking process becomes an unprivileged account; otherwise the
    // files lose their write access.
    {"OtherAccount",
     [](const std::string& root) {
         ::chmod(root.c_str(), 0755);
         if (::geteuid() != 0)
             for (const char* form : kUnopenableLockFiles)
                 ::chmod(UnopenableLockFile(root, form).c_str(), 0444);
     },
     [] { return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0); }, ""},
    {"DescriptorsUsedUp", [](const std::string&) {},
     [] {
         rlimit few{64, 64};
         if (::setrlimit(RLIMIT_NOFILE, &few) != 0)
             return false;
         while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
         }
         return errno == EMFILE;
     },
     "Too many open files"},
    {"DanglingLinkAtTheName",
     [](const std::string& root) {
         PutAtTheNames(root, [](const std::string& file) { ::symlink("nowhere", file.c_str()); });
     },
     [] { return true; }, "not a regular file: a symbolic link (never followed)"},
    // As an account of the group, which may read and not write it: a FIFO
    // has no writer to wait for.
    {"FifoAtTheName",
     [](const std::string& root) {
         PutAtTheNames(root, [](const std::string& file) { ::mkfifo(file.c_str(), 0644); });
     },
     [] { return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65533) == 0); },
     "not a regular file: a FIFO"},
    {"FolderAtTheName",
     [](const std::string& root) {
         PutAtTheNames(root, [](const std::string& file) { ::mkdir(file.c_str(), 0755); });
     },
     [] { return true; }, "not a regular file: a folder"},
};

class UnopenableLock : public Archiving_Fixture, public ::testing::WithParamInterface<Unopenable_Lock_Row> {};

TEST_P(UnopenableLock, IsNeverTakenForAloneWhileAnotherArchiverHoldsIt)
{
    const Unopenable_Lock_Row& row = GetParam();
    Temp_Folder folder("qva_presence");
    const std::string root = folder.path() + "/";
    Present_Archiver other;
    ASSERT_TRUE(other.Start(root));
    row.prepare(root);

    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const uint32_t system_address = address(48);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(answer[0]);
        engine_test::Fake_Host host;
        EngineContext::instance()->SetHost(&host);
        EngineContext::instance()->SetStatus(kStatusReady);
        // Made and asked first: nothing but the checks below needs a
        // descriptor (a sanitizer's type checks may, at a first use; the
        // storage env's calls are virtual, so one is made here too).
        const auto system = QvSystemLock::ForRoot(root, t_ip_address::v4(system_address));
        StorageFs().Unlink((root + "never-made").c_str());
        std::string out = system->Where().empty() || !system->Holder().empty() || !system->Failure().empty()
            ? "not new"
            : "spoiled";
        if (!row.spoil())
            out = "cannot spoil";
        int cleanups = 0;
        const auto clean = [&] {
            ++cleanups;
            ViviZuruvodClient::CleanDownloadFolder(root.c_str());
        };
        const bool alone = RootPresence::CleanIfAlone(root, clean);
        RootPresence::Enter(root, clean);
        const bool taken = system->Take();
        std::string status;
        for (const auto& v : host.values())
            if (v.section == "status" && v.key == "service")
                status = v.value;
        out += "\nalone " + std::to_string(alone) + " cleanups " + std::to_string(cleanups) + " taken " +
            std::to_string(taken) + "\nholder " + system->Holder() + "\nfailure " + system->Failure() + "\nstatus " +
            status + "\n";
        const bool told = ::write(answer[1], out.data(), out.size()) == ssize_t(out.size());
        ::_exit(told ? 0 : 1);
    }
    const ChildAnswer answered = AwaitChildAnswer(answer, pid);
    const std::string& got = answered.text;
    ASSERT_FALSE(answered.hung) << "the checks did not answer: " << got;
    EXPECT_TRUE(answered.ok) << answered.status;
    ASSERT_EQ(got.rfind("spoiled\n", 0), 0u) << got;

    EXPECT_NE(got.find("alone 0 cleanups 0 taken 0\n"), std::string::npos) << got;
    for (const char* file : kPresenceInFlight)
        EXPECT_TRUE(PresenceFileExists(root + file)) << file;
    if (row.reason[0]) {
        EXPECT_NE(got.find("failure cannot open " + UnopenableLockFile(root, kUnopenableLockFiles[1]) + ": " +
                           row.reason + "\n"),
                  std::string::npos)
            << got;
        EXPECT_NE(got.find("status Data Archive Status: Error on " + root + "Download.lock: "), std::string::npos)
            << got;
        EXPECT_NE(got.find(row.reason, got.find("status ")), std::string::npos) << got;
    } else {
        EXPECT_NE(got.find("holder process "), std::string::npos) << got;
        EXPECT_NE(got.find("status Data Archive Status: Ready\n"), std::string::npos) << got;
    }
    EXPECT_TRUE(other.Leave());
}

INSTANTIATE_TEST_SUITE_P(Rows, UnopenableLock, ::testing::ValuesIn(kUnopenableLockRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock files are open to the group: an archiver of another account of
// the same group locks them for writing.
TEST_F(Archiving_Fixture, LockFilesAreWritableByTheGroup)
{
    Temp_Folder folder("qva_presence");
    const std::string root = folder.path() + "/";
    const mode_t mask = ::umask(022);
    RootPresence::Enter(root, [] {});
    const auto system = QvSystemLock::ForRoot(root, t_ip_address::v4(address(48)));
    EXPECT_TRUE(system->Take());
    ::umask(mask);
    for (const char* form : kUnopenableLockFiles) {
        struct stat st;
        ASSERT_EQ(::stat(UnopenableLockFile(root, form).c_str(), &st), 0) << form;
        EXPECT_EQ(st.st_mode & 0777, 0664u) << form;
    }
    RootPresence::LeaveAll();
}

} // namespace
