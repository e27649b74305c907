// The archiver's requests checked byte for byte by an independent peer:
// tests/peers/da_archive_peer.py (struct only) plays the archive
// application behind the simulated system controller and asserts the record
// marks, the call headers with their identifiers and hashes, the padded
// login strings, the data type word 7 and the one-way confirmation; its
// replies are built the same way, so the client's decoding is checked
// against them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "archiving_test_util.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "support/temp_dir.h"
#include "viz/viz_build_info.h"

extern char** environ;

using namespace archiving_test;

namespace {

// python3 with a pipe on its output; killed by its id when still running
// at the end.
class Python_Peer {
public:
    explicit Python_Peer(const std::vector<std::string>& args)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Python_Peer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Output until it holds `until` or the peer ends (30 s at most).
    std::string read_until(const std::string& until)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[512];
        while (output_.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            output_.append(buf, size_t(n));
        }
        return output_;
    }
    // The exit code, waiting up to 30 s.
    int wait()
    {
        read_until("\x01never");
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(100000);
        }
        return -1;
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

TEST_F(Archiving_Fixture, RequestsMatchTheIndependentPeerByteForByte)
{
    Temp_Folder folder("qva_wire");
    Python_Peer peer({"python3", QVA_SOURCE_DIR "/tests/peers/da_archive_peer.py", address_text(90),
                      "archive-account", stamp_info_version()});
    ASSERT_TRUE(peer.started()) << "python3 could not be started";
    const std::string out = peer.read_until("\n");
    int port = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "port %d", &port), 1) << out;

    Qv_System_Sim sim(address(90));
    sim.start();
    sim.set_entry(AT_VIVIZURUVOD, uint16_t(port));

    ViviZuruvodClient client(t_ip_address::v4(address(90)), 7, StoragePath(folder.path().c_str(), "/", ""));
    client.Connect();
    client.Login("archive-account");
    StoragePath file = client.DownloadData();
    EXPECT_THROW(client.DownloadData(), IDCNoData);

    EXPECT_EQ(peer.wait(), 0) << peer.read_until("");
    EXPECT_NE(peer.read_until("ok").find("ok"), std::string::npos);
    EXPECT_EQ(read_file(file.full_path().c_str()), "first block second block");
    EXPECT_EQ(read_file(std::string(file.full_path().c_str()) + ".tmpdescr"),
              "<?xml version=\"1.0\"?>\n<description/>\n");
}

} // namespace
