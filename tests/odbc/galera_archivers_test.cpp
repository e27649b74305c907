// Three real Sorvald processes keep their index on a three-node MariaDB
// Galera cluster, each archiver on a node of its own, each served 2,000
// instant messages by a simulated QV system of its own. Every message names
// a user of its own, the same users in the same order for the three
// archivers, so the nodes race to add each of them (certification failures
// and aborts of whole record groups, which the archivers add together in
// one transaction each). The node of the second archiver is killed
// (SIGKILL) while that archiver still has records to index; once the other
// two have dropped it from the cluster it starts again and takes what it
// missed by the incremental transfer. At the end every record served is
// stored once and indexed once, on every node: no record without its
// participants, no participant without its record or its user, every user
// once; no archiver's status names an index error any more, and none showed
// one that the kill does not explain (by the times of its debug log): the
// archivers whose nodes stayed never did, the second only from the kill
// until shortly after its node was back. A session lost or a statement
// left waiting until the session's bound anywhere else fails the test.
// Skipped with the reason when scripts/servers.sh could not start the
// cluster.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "engine/context/engine_context.h"
#include "engine/database/database_manager.h"
#include "odbc/mariadb_fixture.h"
#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "service/sorvald_test_util.h"
#include "support/galera_cluster.h"
#include "support/loopback.h"
#include "support/served_archiver.h"
#include "support/record_description.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

constexpr int kRecordsPerSystem = 2000;
constexpr int kArchivers = 3;
// Each wait's bound: far beyond a loaded machine's minute, and short enough
// that a wait that fails reports what it saw before CTest's time-out ends
// the test without a word.
constexpr int kDeadlineMs = 180000;
// How long after its node is back an archiver may still show the index
// error of its node's absence (a reconnect that met the node still
// joining), far short of the index session's bound.
constexpr int kAfterReturnSeconds = 30;

struct Archiver : ServedArchiver {
    int node = 0; // 1 to 3
};

class GaleraArchivers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cluster starts in the background while the tests run; this
        // test holds it alone.
        const std::string unusable = cluster_.Open();
        if (!unusable.empty())
            GTEST_SKIP() << unusable;
        galera_ = cluster_.dir;
        std::string why;
        if (!odbc_test::ReadAccount(account_, why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(NodeUp(1) && NodeUp(2) && NodeUp(3)) << "a node of the cluster is down";
        Sql(1, "drop database if exists qvgalera; create database qvgalera character set utf8mb4;", "");
        archivers_.Begin();
    }

    // The mariadb command on node n.
    std::string Sql(int node, const std::string& sql, const std::string& database = "qvgalera")
    {
        const std::string script = dir_.path() + "/node.sql";
        std::ofstream(script) << sql << "\n";
        std::string command = "mariadb --defaults-extra-file='" + galera_ + "/node" + std::to_string(node) +
            "/client.cnf' -N -B";
        if (database.empty())
            command += " --database=information_schema";
        return RunText(command + " < '" + script + "' 2>&1");
    }
    static std::string RunText(const std::string& command)
    {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
                out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    }
    // Whether node n is synced with the cluster within ms: a node started
    // again takes what it missed from a donor first.
    bool NodeUp(int node, int ms = 120000)
    {
        return WaitFor([&] { return Synced(node); }, ms, kProcessPoll);
    }
    bool Synced(int node)
    {
        return Sql(node, "show status like 'wsrep_local_state_comment';", "") ==
            "wsrep_local_state_comment\tSynced\n";
    }
    // The number of members of the cluster as node n sees it; 0 while it
    // does not answer.
    int ClusterSize(int node)
    {
        const std::string out = Sql(node, "show status like 'wsrep_cluster_size';", "");
        const size_t tab = out.find('\t');
        return tab == std::string::npos ? 0 : std::atoi(out.c_str() + tab + 1);
    }
    // The server of node n, as its start script or the server itself last
    // named it.
    pid_t NodePid(int node)
    {
        return pid_t(std::atoi(Slurp(galera_ + "/node" + std::to_string(node) + "/mariadbd.pid").c_str()));
    }
    // Whether the process is there and has not ended (a zombie has).
    static bool Running(pid_t pid)
    {
        const std::string stat = pid > 0 ? Slurp("/proc/" + std::to_string(pid) + "/stat") : "";
        const size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    }
    std::string ErrorLogEnd(int node)
    {
        const std::string log = Slurp(galera_ + "/node" + std::to_string(node) + "/error.log");
        return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    int Count(int node)
    {
        const std::string out = Sql(node, "select count(*) from media;");
        return out.empty() || out[0] < '0' || out[0] > '9' ? -1 : std::atoi(out.c_str());
    }

    void Prepare(int n, int node)
    {
        Archiver& a = archivers_[n];
        a.node = node;
        a.home = dir_ / ("archiver" + std::to_string(n));
        a.folder = std::make_unique<ArchiverFolder>(a.home);
        a.storage = dir_.path() + "/storage" + std::to_string(n) + "/";
        ASSERT_EQ(a.folder->Make(test_paths::built("Sorvald"), test_paths::built("Velmora"), fixed_port_address(0, 51, uint8_t(20 + n))), "");
        a.MakeSystem(process_fixed_port_address(7100, 51, uint8_t(1 + n)));
        for (int i = 0; i < kRecordsPerSystem; ++i) {
            std::string description = RecordDescription("im", 2015, 1, 1 + i % 28);
            // Record i of every system names user i, new to the index.
            const std::string user = "dbId=\"34\" name=\"Anna\"";
            description.replace(description.find(user), user.size(),
                                "dbId=\"" + std::to_string(1000 + i) + "\" name=\"User " + std::to_string(i) + "\"");
            Qv_Archive_App::Record r;
            r.type = 0;
            r.description = description;
            Qv_Archive_App::Block b;
            b.data = "system " + std::to_string(n) + " message " + std::to_string(i) + "\n";
            a.served.insert(b.data);
            r.blocks.push_back(std::move(b));
            a.app->add_record(std::move(r));
        }
        a.StartSystem();

        ASSERT_TRUE(a.folder->Save(a.folder->Settings({.password = "galera",
                                                       .qv_url = address_text(a.sim->address()),
                                                       .storage_root = dir_.path(),
                                                       .storage_path = "/storage" + std::to_string(n) + "/",
                                                       .odbc_source = "qvgalera" + std::to_string(node),
                                                       .odbc_user = account_.user,
                                                       .odbc_password = account_.password})));
    }
    void Start(int n) { archivers_[n].folder->Start(); }

    // The data files stored below a root, outside "Download".
    std::vector<std::string> Stored(const std::string& root)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().string();
            if (it->is_regular_file(ec) && path.find("/Download/") == std::string::npos &&
                it->path().extension() == ".txt")
                out.push_back(path);
        }
        return out;
    }

    std::string Diagnostics()
    {
        std::string text;
        for (int node = 1; node <= 3; ++node)
            text += "node " + std::to_string(node) + ": " + Sql(node, "select count(*), count(distinct FILENAME) from media;");
        for (Archiver& a : archivers_) {
            const std::string log = Slurp(a.home + "/debug.log");
            text += a.home + ": " + std::to_string(a.app->confirmations().size()) + " of " +
                std::to_string(a.served.size()) + " confirmed, " + std::to_string(Stored(a.storage).size()) +
                " filed, rows on node 1: " +
                Sql(1, "select count(*) from media where FILENAME like '" + a.storage + "%';") + "status '" +
                LastStatus(a, "service") + "', index '" + LastStatus(a, "db") + "'\nlog (its end):\n" +
                log.substr(log.size() > 4000 ? log.size() - 4000 : 0) + "\n";
        }
        return text;
    }

    // How far archiver a's debug log has been written.
    static size_t LogSize(const Archiver& a)
    {
        std::error_code ec;
        const uintmax_t size = fs::file_size(a.home + "/debug.log", ec);
        return ec ? 0 : size_t(size);
    }

    // Archiver a's last value of the host's status key ("service" or "db"),
    // from its debug log (each value set is logged there).
    static std::string LastStatus(const Archiver& a, const std::string& key)
    {
        const std::string log = Slurp(a.home + "/debug.log");
        const std::string line = "[ServiceContext::DoSetValue] status." + key + " : '";
        const size_t at = log.rfind(line);
        if (at == std::string::npos)
            return "";
        const size_t from = at + line.size();
        const size_t end = log.find("'\n", from);
        return log.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }

    Temp_Dir dir_;
    galera_test::Cluster cluster_;
    std::string galera_;
    odbc_test::Account account_;
    ServedArchivers<Archiver, kArchivers> archivers_;
};

TEST_F(GaleraArchivers, ThreeArchiversOnThreeNodesWhileANodeIsKilledAndRestarted)
{
    for (int n = 0; n < kArchivers; ++n)
        Prepare(n, n + 1);
    for (int n = 0; n < kArchivers; ++n)
        Start(n);
    const size_t total = size_t(kArchivers) * kRecordsPerSystem;
    // A third of the way, the second archiver's node goes (kill -9) and
    // comes back.
    ASSERT_TRUE(WaitFor([&] { return Count(1) >= int(total / 3); }, kDeadlineMs, kProcessPoll)) << Diagnostics();
    const std::string node2 = galera_ + "/node2/";
    const pid_t pid = NodePid(2);
    ASSERT_GT(pid, 0);
    // Where each debug log stood at the kill, and where it stood
    // kAfterReturnSeconds after node 2 was back: the second archiver's
    // index errors are explained by the kill between the two.
    std::vector<size_t> at_kill, after_return;
    for (const Archiver& a : archivers_)
        at_kill.push_back(LogSize(a));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !Running(pid); }, 60000));
    // The kill came while the second archiver was still indexing: rows of
    // its records were missing from the cluster once its node was gone.
    const std::string second_rows =
        Sql(1, "select count(*) from media where FILENAME like '" + archivers_[1].storage + "%';");
    EXPECT_LT(std::atoi(second_rows.c_str()), kRecordsPerSystem) << second_rows;
    // Meanwhile the position its storage reached is read (a pass of the
    // server that never joins the cluster).
    std::future<int> recovered =
        std::async(std::launch::async, [&] { return std::system(("sh '" + node2 + "start.sh' recover").c_str()); });
    // The other two nodes have dropped it: they go on as a cluster of two.
    ASSERT_TRUE(WaitFor([&] { return ClusterSize(1) == 2 && ClusterSize(3) == 2; }, kDeadlineMs, kProcessPoll))
        << "the cluster did not drop the killed node\n"
        << ErrorLogEnd(1);
    ASSERT_EQ(recovered.get(), 0);
    // Started again on its own data folder from that position: it takes
    // what it missed by an incremental transfer from another node (not the
    // whole state), or its server ends and the wait with it.
    const size_t log_before = Slurp(node2 + "error.log").size();
    ASSERT_EQ(std::system(("sh '" + node2 + "start.sh' again").c_str()), 0);
    const pid_t again = NodePid(2);
    ASSERT_NE(again, pid);
    ASSERT_TRUE(WaitFor([&] { return !Running(again) || Synced(2); }, kDeadlineMs, kProcessPoll) &&
                Running(again) && ClusterSize(1) == 3)
        << "node 2 did not come back\n"
        << ErrorLogEnd(2);
    const auto back = std::chrono::steady_clock::now();
    const auto note_return_end = [&] {
        if (after_return.empty() && std::chrono::steady_clock::now() >= back + std::chrono::seconds(kAfterReturnSeconds))
            for (const Archiver& a : archivers_)
                after_return.push_back(LogSize(a));
    };
    EXPECT_NE(Slurp(node2 + "error.log").find("incremental transfer only", log_before), std::string::npos)
        << "node 2 took the whole state, not what it missed";

    // Everything confirmed and indexed, and every archiver's status back
    // to "Ready" (an error shown while its node was gone has cleared).
    const bool settled = WaitFor(
        [&] {
            note_return_end();
            for (const Archiver& a : archivers_)
                if (a.app->confirmations().size() < a.served.size() ||
                    LastStatus(a, "service") != kStatusReady || LastStatus(a, "db") != kDbStatusReady)
                    return false;
            for (int node = 1; node <= 3; ++node)
                if (Count(node) < int(total))
                    return false;
            return true;
        },
        kDeadlineMs, kProcessPoll);
    ASSERT_TRUE(settled) << Diagnostics();

    std::set<std::string> served, stored, files;
    for (const Archiver& a : archivers_) {
        served.insert(a.served.begin(), a.served.end());
        for (const std::string& path : Stored(a.storage)) {
            stored.insert(Slurp(path));
            files.insert(path);
        }
    }
    EXPECT_EQ(files.size(), total);
    EXPECT_EQ(stored, served);
    const std::string users = std::to_string(kRecordsPerSystem);
    for (int node = 1; node <= 3; ++node) {
        SCOPED_TRACE("node " + std::to_string(node));
        // A causal read: the node first applies every write the cluster
        // committed before it. Then: every record once; no record without
        // its participants; no participant without its record (what a
        // group cut short leaves) or without its user; every user once.
        EXPECT_EQ(Sql(node, "set session wsrep_sync_wait = 1; select count(*), count(distinct FILENAME) from media; "
                            "select count(*) from media where MEDIA_ID not in (select MEDIA_ID from participants); "
                            "select count(*) from participants where MEDIA_ID not in (select MEDIA_ID from media); "
                            "select count(*) from participants where USER_ID is not null and USER_ID not in (select "
                            "USER_ID from users); select count(*), count(distinct UNIQUE_ID) from users;"),
                  std::to_string(total) + "\t" + std::to_string(total) + "\n0\n0\n0\n" + users + "\t" + users + "\n");
    }
    std::istringstream names(Sql(1, "select FILENAME from media;"));
    std::set<std::string> indexed;
    for (std::string name; std::getline(names, name);)
        indexed.insert(name);
    EXPECT_EQ(indexed, files);
    for (Archiver& a : archivers_)
        EXPECT_EQ(a.folder->Sorvald().Wait(0), -1) << a.home << ": the archiver ended";
    // The only index errors allowed are those of the second archiver while
    // its node was gone: anything else (a lost session, a statement that
    // waited until the session's bound) is the engine's or a node's fault.
    // Settled earlier, every log line so far came before the window's end.
    note_return_end();
    for (const Archiver& a : archivers_)
        if (after_return.size() < size_t(kArchivers))
            after_return.push_back(LogSize(a));
    for (size_t n = 0; n < size_t(kArchivers); ++n) {
        const Archiver& a = archivers_[n];
        std::istringstream log(Slurp(a.home + "/debug.log"));
        size_t at = 0;
        for (std::string line; std::getline(log, line); at += line.size() + 1) {
            if (line.find(kDbStatusError) == std::string::npos)
                continue;
            const bool explained = a.node == 2 && at >= at_kill[n] && at < after_return[n];
            EXPECT_TRUE(explained) << a.home << ": an index error that the kill of node 2 does not explain (at byte "
                                   << at << " of its log; the kill at " << at_kill[n] << ", "
                                   << kAfterReturnSeconds << " s after the node's return at " << after_return[n]
                                   << "): " << line;
            std::printf("archiver on node %d: %s\n", a.node, line.c_str());
        }
    }
}

} // namespace
