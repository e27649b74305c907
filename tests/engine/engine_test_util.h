// Shared pieces of the engine tests: a host that records everything the
// engine tells it, and a fixture that runs the engine's runtime for one test
// with the engine's log lines on the captured debugger output.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service_control_interface.h"
#include "support/keep_odbc_loaded.h"
#include "support/debug_capture.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"

namespace engine_test {

using test_support::KeepOdbcLoaded;

// The host side of the callback interface. Every value and flag the engine
// sets is recorded in order; on_value, when set, runs inside DoSetValue on
// the engine's thread, so a test can act at an exact point of a run.
class Fake_Host final : public ServiceControlInterfaceEx {
public:
    struct Value {
        std::string section, key, value;
        bool operator==(const Value&) const = default;
    };
    // Called with the value and how many equal values (this one included)
    // the host has received.
    std::function<void(const Value&, int)> on_value;

    bool DoRegisterModule(const vuro_module_def*) override { return false; }
    bool DoGetFlag(const std::string& name) override
    {
        std::lock_guard<std::mutex> g(lock_);
        const auto it = flags_.find(name);
        return it != flags_.end() && it->second;
    }
    void DoSetFlag(const std::string& name, bool value) override
    {
        std::lock_guard<std::mutex> g(lock_);
        flags_[name] = value;
        flag_log_.push_back(name + "=" + (value ? "true" : "false"));
    }
    void DoSetValue(const std::string& section, const std::string& key, const std::string& value) override
    {
        const Value v{section, key, value};
        int seen;
        {
            std::lock_guard<std::mutex> g(lock_);
            values_.push_back(v);
            seen = int(std::count(values_.begin(), values_.end(), v));
        }
        cv_.notify_all();
        if (on_value)
            on_value(v, seen);
    }
    const char* DoGetValue(const std::string& section, const std::string& key) override
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = values_.rbegin(); it != values_.rend(); ++it)
            if (it->section == section && it->key == key)
                return it->value.c_str();
        return "";
    }

    // Every value received, in order.
    std::vector<Value> values()
    {
        std::lock_guard<std::mutex> g(lock_);
        return values_;
    }
    // The "status"."service" texts, in order.
    std::vector<std::string> statuses()
    {
        std::vector<std::string> out;
        for (const Value& v : values())
            if (v.section == "status" && v.key == "service")
                out.push_back(v.value);
        return out;
    }
    // Every flag set, as "name=true|false", in order.
    std::vector<std::string> flag_log()
    {
        std::lock_guard<std::mutex> g(lock_);
        return flag_log_;
    }
    void SetFlag(const std::string& name, bool value)
    {
        std::lock_guard<std::mutex> g(lock_);
        flags_[name] = value;
    }
    // Waits up to timeout_ms for the status text to have arrived count times.
    bool WaitForStatus(const std::string& text, int count = 1, int timeout_ms = 20000)
    {
        std::unique_lock<std::mutex> g(lock_);
        const Value v{"status", "service", text};
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [&] { return std::count(values_.begin(), values_.end(), v) >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Value> values_;
    std::map<std::string, bool> flags_;
    std::vector<std::string> flag_log_;
};

// The engine's runtime for one test; the lines of the engine's log groups
// up to level 2, without prefix, go to the captured debugger output.
class Engine_Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        VIZ_Debug_Settings s;
        s.max_level = 2;
        s.flags = 0;
        VIZ_Debug_Manager::instance()->set_group_settings("context", s, true);
        capture.clear();
    }
    void TearDown() override { LibCGlobalDone(); }

    // The debugger-output messages since the set-up, without the empty
    // prefix message of each log line.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (std::string& m : capture.messages())
            if (!m.empty())
                out.push_back(std::move(m));
        return out;
    }

    Debug_Capture capture;
};

} // namespace engine_test
