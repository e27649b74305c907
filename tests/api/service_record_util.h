// The service record of the archiver's name in a test's private
// service-control root (VIZ_SCM_ROOT): installing a program under it,
// setting an environment entry of the record, and ending whatever its
// supervisor and service left running, for tests that drive the service
// through quillet-cli or the library. Any test thread; each failure is a
// test failure of the caller.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "support/wait_until.h"

namespace service_record {

// Installs `program` as the service `name`, started on demand.
inline void Install(const char* name, const std::string& program)
{
    scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr) << scm::GetLastError();
    const std::string path = "\"" + program + "\"";
    scm::SC_HANDLE s = scm::CreateService(m, name, "Probe", scm::SERVICE_ALL_ACCESS, scm::SERVICE_WIN32_OWN_PROCESS,
                                          scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(s, nullptr) << scm::GetLastError();
    if (s)
        scm::CloseServiceHandle(s);
    scm::CloseServiceHandle(m);
}

// Sets (an empty value removes) an environment entry of the record.
inline void SetEnv(const char* name, const char* variable, const char* value)
{
    scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr) << scm::GetLastError();
    scm::SC_HANDLE s = scm::OpenService(m, name, scm::SERVICE_ALL_ACCESS);
    EXPECT_TRUE(s && scm::ChangeServiceEnvironment(s, variable, value)) << scm::GetLastError();
    if (s)
        scm::CloseServiceHandle(s);
    scm::CloseServiceHandle(m);
}

// Kills the service's supervisor and process, if any, and waits (up to
// 30 s) until no child of the test process is left.
inline void EndProcesses(const char* name)
{
    scm::detail::ServiceRuntime rt;
    if (scm::detail::LoadRuntime(name, &rt)) {
        if (scm::detail::SupervisorAlive(name) && rt.supervisor_pid > 0)
            ::kill(rt.supervisor_pid, SIGKILL);
        if (rt.pid > 0)
            ::kill(rt.pid, SIGKILL);
    }
    EXPECT_TRUE(wait_until(
        [] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        },
        std::chrono::seconds(30)))
        << "a process started by the test is still running";
}

} // namespace service_record
