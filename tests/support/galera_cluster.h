// The three-node Galera cluster that scripts/servers.sh starts in the
// background (QVA_GALERA_DIR): a test waits until it is one cluster, then
// holds it alone for its whole run (the tests share its one database
// "qvgalera", and CTest runs the test programs at once), and reads each node
// with the independent mariadb command.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/mariadb_session.h"
#include "support/wait_until.h"

namespace galera_test {

class Cluster {
public:
    Cluster() = default;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;
    ~Cluster()
    {
        if (lock_ >= 0)
            ::close(lock_);
    }

    // "" once the cluster is ready and this test holds it (the lock goes
    // with the object); else why the test cannot run.
    std::string Open()
    {
        const char* folder = getenv("QVA_GALERA_DIR");
        if (!folder)
            return "no Galera cluster: QVA_GALERA_DIR is set by scripts/servers.sh (servers_start)";
        dir = folder;
        std::string state;
        wait_until(
            [&] {
                state = file_text(dir + "/state");
                return !state.empty() && state.back() == '\n';
            },
            std::chrono::minutes(3), kProcessPoll);
        if (state != "ready\n")
            return "no Galera cluster: " + (state.empty() ? std::string("not started within 180 s\n") : state);
        lock_ = ::open((dir + "/tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0)
            return "no Galera cluster: " + dir + "/tests.lock cannot be locked";
        return "";
    }

    // The mariadb command on node n (1 to 3) in database qvgalera (none when
    // in_database is false): the rows, tab-separated, then any error.
    std::string Sql(int node, const std::string& sql, bool in_database = true)
    {
        std::unique_ptr<Mariadb_Session>& session = sessions_[size_t(node - 1)];
        if (!session)
            session = std::make_unique<Mariadb_Session>(std::vector<std::string>{
                "mariadb", "--defaults-extra-file=" + dir + "/node" + std::to_string(node) + "/client.cnf", "-N",
                "-B"});
        std::string out, err;
        if (!session->Run(in_database ? "qvgalera" : "", sql, &out, &err))
            session.reset();
        return out + err;
    }

    std::string dir;

private:
    int lock_ = -1;
    std::unique_ptr<Mariadb_Session> sessions_[3];
};

} // namespace galera_test
