// velmora_host: a host of the engine library for the life-cycle tests, as a
// program of its own, so that the engine finds the "config.bini" of the
// test beside it.
//
//   velmora_host LIBRARY CYCLES [KEY | text:PREFIX | compat | stop-at-entry:N]
//
// Each cycle loads LIBRARY (RTLD_NOW | RTLD_LOCAL), calls InitEngineEx and
// RunEngineEx on a thread of its own with a recording host, waits until the
// run publishes "Data Archive Status: Ready" or a failed storage connection
// (and, with KEY, until it has set the host value "section.key" KEY; with
// text:PREFIX, until it has set a value that begins with PREFIX), calls
// StopEngineEx, joins the run, calls DoneEngineEx and unloads the
// library. Lines on standard output:
//   baseline threads=T fds=F
//   cycle N threads=T fds=F unloaded=0|1 stop_ms=M statuses=S1|S2|...
//   fd TARGET               (each open descriptor, when they are not as before)
//   keys K1|K2|...          (the host value keys the last run set)
//   fork W                  (after the last cycle: the wait status of a
//                            forked child, which runs the process's fork
//                            handlers; 0 when none of the engine was left)
// Exit code 0, 2 for bad arguments or a library that does not load.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>

#include "engine/run/engine_run.h"
#include "engine_test_util.h"
#include "support/proc_counts.h"

namespace {

using EngineProc = bool (*)(ServiceControlInterfaceEx*);
using Old_Engine_Proc = bool (*)(void*);
using Old_Run_Proc = bool (*)(ServiceControlInterface*);

class Old_Host final : public ServiceControlInterface {
public:
    void Reserved0() override {}
    void Reserved1() override {}
    void Reserved2() override {}
    void Reserved3() override {}
    void Reserved4() override {}
    void Reserved5() override {}
    void Reserved6() override {}
    const char* GetMasterUrl() override
    {
        ++master_calls;
        return "127.0.0.1";
    }
    void Reserved8() override {}
    void Reserved9() override {}
    void Reserved10() override {}
    void Reserved11() override {}
    void Reserved12() override {}
    void Reserved13() override {}
    void Reserved14() override {}
    void SetStatusText(const char* text) override
    {
        std::lock_guard<std::mutex> g(lock);
        texts.push_back(text);
    }

    bool Has(const char* text)
    {
        std::lock_guard<std::mutex> g(lock);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    std::atomic<int> master_calls{0};
    std::mutex lock;
    std::vector<std::string> texts;
};

// The recording host, which can stop the run from inside it.
class Stopping_Host final : public ServiceControlInterfaceEx {
public:
    bool DoRegisterModule(const vuro_module_def* def) override { return inner.DoRegisterModule(def); }
    bool DoGetFlag(const std::string& name) override { return inner.DoGetFlag(name); }
    void DoSetFlag(const std::string& name, bool value) override { inner.DoSetFlag(name, value); }
    void DoSetValue(const std::string& section, const std::string& key, const std::string& value) override
    {
        inner.DoSetValue(section, key, value);
    }
    const char* DoGetValue(const std::string& section, const std::string& key) override
    {
        if (section == "params" && key == "master.url" && ++asked == stop_at && stop)
            stop(this);
        return inner.DoGetValue(section, key);
    }

    engine_test::Fake_Host inner;
    int stop_at = 0;
    int asked = 0;
    EngineProc stop = nullptr;
};

// One run for an older host; the texts it showed.
std::vector<std::string> RunCompatible(void* engine)
{
    Old_Host host;
    auto init = reinterpret_cast<Old_Engine_Proc>(::dlsym(engine, "InitEngine"));
    auto run = reinterpret_cast<Old_Run_Proc>(::dlsym(engine, "RunEngine"));
    auto stop = reinterpret_cast<Old_Engine_Proc>(::dlsym(engine, "StopEngine"));
    auto done = reinterpret_cast<Old_Engine_Proc>(::dlsym(engine, "DoneEngine"));
    init(nullptr);
    std::thread runner([&] { run(&host); });
    const auto started = std::chrono::steady_clock::now();
    // Until its threads start or the run shows that it starts none.
    while (host.master_calls == 0 && !host.Has(kStatusDisabled) &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop(nullptr);
    runner.join();
    done(nullptr);
    return host.texts;
}

std::string Joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts)
        out += (out.empty() ? "" : "|") + t;
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    const std::string wanted_key = argc == 4 ? argv[3] : "";
    const bool compat = wanted_key == "compat";
    const std::string stop_prefix = "stop-at-entry:";
    const int stop_at = wanted_key.rfind(stop_prefix, 0) == 0 ? std::atoi(wanted_key.c_str() + stop_prefix.size()) : 0;
    const std::string library = argv[1];
    const int cycles = std::atoi(argv[2]);
    engine_test::KeepOdbcLoaded();
    const int baseline = proc_threads_baseline();
    const int baseline_fds = proc_open_fds();
    std::printf("baseline threads=%d fds=%d\n", baseline, baseline_fds);
    std::fflush(stdout);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        Stopping_Host host;
        host.stop_at = stop_at;
        void* engine = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!engine) {
            std::fprintf(stderr, "velmora_host: %s\n", ::dlerror());
            return 2;
        }
        if (compat) {
            const std::vector<std::string> texts = RunCompatible(engine);
            ::dlclose(engine);
            void* again = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
            if (again)
                ::dlclose(again);
            std::printf("cycle %d threads=%d fds=%d unloaded=%d stop_ms=0 statuses=%s\n", cycle,
                        proc_threads_settle(baseline, 5000), proc_open_fds(), again ? 0 : 1, Joined(texts).c_str());
            std::fflush(stdout);
            continue;
        }
        auto init = reinterpret_cast<EngineProc>(::dlsym(engine, "InitEngineEx"));
        auto run = reinterpret_cast<EngineProc>(::dlsym(engine, "RunEngineEx"));
        auto stop = reinterpret_cast<EngineProc>(::dlsym(engine, "StopEngineEx"));
        auto done = reinterpret_cast<EngineProc>(::dlsym(engine, "DoneEngineEx"));
        host.stop = stop;
        init(&host);
        std::thread runner([&] { run(&host); });
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
            const std::vector<std::string> s = host.inner.statuses();
            bool keyed = wanted_key.empty() || stop_at > 0;
            for (const auto& v : host.inner.values())
                keyed = keyed || v.section + "." + v.key == wanted_key ||
                    (wanted_key.rfind("text:", 0) == 0 && v.value.rfind(wanted_key.substr(5), 0) == 0);
            if (keyed && !s.empty() &&
                (std::find(s.begin(), s.end(), "Data Archive Status: Ready") != s.end() ||
                 s.back() == "Data Archive Status: Can't connect to the network storage."))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto stopping = std::chrono::steady_clock::now();
        stop(&host);
        runner.join();
        const long stop_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - stopping)
                                      .count());
        done(&host);
        ::dlclose(engine);
        void* again = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (again)
            ::dlclose(again);
        std::printf("cycle %d threads=%d fds=%d unloaded=%d stop_ms=%ld statuses=%s\n", cycle,
                    proc_threads_settle(baseline, 5000),
                    proc_open_fds(), again ? 0 : 1, stop_ms, Joined(host.inner.statuses()).c_str());
        if (proc_open_fds() != baseline_fds)
            for (const std::string& fd : proc_fd_targets())
                std::printf("fd %s\n", fd.c_str());
        std::vector<std::string> keys;
        for (const auto& v : host.inner.values())
            keys.push_back(v.section + "." + v.key);
        std::printf("keys %s\n", Joined(keys).c_str());
        std::fflush(stdout);
    }
    // A fork handler the engine left behind would call into unloaded code.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = -1;
    ::waitpid(child, &status, 0);
    std::printf("fork %d\n", status);
    return 0;
}
