// Pieces shared by Sorvald's tests: a temporary folder, the fake engines,
// the call journal they write, child processes started and ended by id, the
// settings file and status queries over the status port.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "settings/settings.h"
#include "service/service_test_util.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/test_paths.h"
#include "support/wait_until.h"
#include "vuro/ipc/ipc_da_status.h"

namespace sorvald_test {

inline std::string Slurp(const std::string& path) { return file_text(path); }

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        out.push_back(l);
    return out;
}

inline bool WaitFor(const std::function<bool()>& pred, int ms = 20000,
                    std::chrono::milliseconds every = std::chrono::milliseconds(2))
{
    return wait_until(pred, std::chrono::milliseconds(ms), every);
}

inline void CopyFile(const std::string& from, const std::string& to)
{
    const std::string tmp = to + ".copying";
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(tmp, std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod(tmp.c_str(), 0755);
    ASSERT_EQ(::rename(tmp.c_str(), to.c_str()), 0) << to;
}

inline std::string FakeEngine(const std::string& variant)
{
    return test_paths::built_dir("fake_engine_v1") + "/libfake_engine_" + variant + ".so";
}

// A private folder, removed with everything in it.
class Temp_Dir {
public:
    Temp_Dir()
    {
        char tmpl[] = "/tmp/sorvald_test_XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path_ = p ? p : "/tmp";
    }
    ~Temp_Dir() { Remove(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    static void Remove(const std::string& path)
    {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = ::opendir(path.c_str())) {
                while (dirent* e = ::readdir(d)) {
                    const std::string n = e->d_name;
                    if (n != "." && n != "..")
                        Remove(path + "/" + n);
                }
                ::closedir(d);
            }
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    }

private:
    std::string path_;
};

// ChildProcess that fails the current test when the program cannot start.
class Child : public ChildProcess {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& out_file, const std::string& err_file)
        : ChildProcess(argv, env, out_file, err_file)
    {
        EXPECT_GT(pid(), 0) << argv[0];
    }
};

// Runs the program to its end; returns the exit code and fills the outputs.
inline int RunToEnd(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, const Temp_Dir& dir,
                    std::string* out, std::string* err = nullptr, int timeout_ms = 30000)
{
    Child c(argv, env, dir / "run.out", dir / "run.err");
    const int code = c.Wait(timeout_ms);
    if (code < 0)
        c.Kill();
    *out = Slurp(dir / "run.out");
    if (err)
        *err = Slurp(dir / "run.err");
    return code;
}

// Writes the settings file with the service port (and password) given.
inline void WriteSettings(const std::string& file, const std::string& port,
                          const std::string& password = "")
{
    ViviZuruvodSettings s;
    s.service_port = port;
    s.service_password = password;
    ASSERT_TRUE(s.Save(file, kSettingsContainerName)) << file;
}

// "status"."service" as the status interface reports it; "" when the port
// does not answer.
inline std::string CurrentStatus(uint32_t address, uint16_t port)
{
    try {
        Vuro_Client client(address, port);
        IPC_DA_Status::Status_client_stub status(client.connection());
        IPC_DA_Status::t_status res{};
        status.getCurrentStatus(&res);
        std::string text = res.text ? res.text : "";
        IPC_DA_Status::t_status_Free(&res);
        return text;
    } catch (const VIZ_Exception&) {
        return "";
    }
}

// A value read through the control interface ("" when absent or no answer).
inline std::string ControlValue(uint32_t address, uint16_t port, const std::string& section,
                                const std::string& key)
{
    try {
        Vuro_Client client(address, port);
        IPC_DA_Status::Control_client_stub control(client.connection());
        IPC_DA_Status::t_get_req req{const_cast<char*>(section.c_str()),
                                     const_cast<char*>(key.c_str())};
        IPC_DA_Status::t_get_res res{};
        control.get(&res, &req);
        std::string text = res.value ? res.value : "";
        IPC_DA_Status::t_get_res_Free(&res);
        return text;
    } catch (const VIZ_Exception&) {
        return "";
    }
}

// A free TCP port on the address (bound and released at once).
inline uint16_t FreePort(uint32_t address) { return free_port(address); }

} // namespace sorvald_test
