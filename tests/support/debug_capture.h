// Test helpers that capture the runtime's debugger output and its failed
// assertions.
//
// Debug_Capture installs itself as the debugger-output sink for its lifetime
// and restores the previous sink when destroyed. A thread of the runtime may
// still be inside the sink at that moment (it read the sink before the
// restore), so the sink and its lock are never freed: a destroyed capture
// leaves them behind, emptied, and ignores what still arrives. Assert_Capture answers every
// failed assertion with a fixed answer (Ignore by default) and records the
// texts, so a test can expect an assertion without the process acting on it.
// Only one Assert_Capture may exist at a time. Both are thread-safe: the
// runtime may write from any thread while the test reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "viz/viz_exception.h"

class Debug_Capture {
public:
    Debug_Capture();
    ~Debug_Capture();
    Debug_Capture(const Debug_Capture&) = delete;
    Debug_Capture& operator=(const Debug_Capture&) = delete;

    // Everything written so far, concatenated.
    std::string text() const;
    // Each message as the sink received it.
    std::vector<std::string> messages() const;
    bool contains(const std::string& part) const;
    // How many times part occurs in the text.
    size_t count(const std::string& part) const;
    void clear();

private:
    struct State;
    static void write(void* context, const char* text, size_t length);

    State* state_;
    const VIZ_Debug_Output* previous_;
};

class Assert_Capture {
public:
    explicit Assert_Capture(int answer = VIZ_ASSERT_IGNORE);
    ~Assert_Capture();
    Assert_Capture(const Assert_Capture&) = delete;
    Assert_Capture& operator=(const Assert_Capture&) = delete;

    int count() const;
    std::vector<std::string> texts() const;
    // The text of the last failed assertion ("" when none).
    std::string last_text() const;
    // True when some assertion's condition text was exactly condition.
    bool has_condition(const std::string& condition) const;
    // Kernel thread id on which the answer was asked for the last time.
    uint32_t last_thread() const;
    void clear();

private:
    VIZ_Assert_Answer_Provider previous_;
};
