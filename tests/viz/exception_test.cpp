// Exceptions, assertions, the debugger-output sink and critical sections.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/debug_capture.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_errno_text.h"
#include "viz/viz_exception.h"

namespace {

class ExceptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The string manager is started only if it is not running, and the fixture never stops it,
        // so later tests in the same process find it active.
        if (!VIZ_String::manager_active())
            VIZ_String::manager_startup();
    }
};

// The kernel's thread id, in the form that the debug functions report, so the two can be compared
// directly.
uint32_t tid() { return (uint32_t)syscall(SYS_gettid); }

TEST_F(ExceptionTest, FormatsMessageAndCopiesShareIt)
{
    try {
        throw VIZ_Exception("unable to open file '%s' (%d)", "a.txt", 5);
    } catch (const VIZ_Exception& e) {
        EXPECT_STREQ(e.what(), "unable to open file 'a.txt' (5)");
        VIZ_Exception copy(e);
        // EXPECT_EQ on two char pointers compares addresses, not text, so this passes only if the
        // copy uses the same buffer.
        EXPECT_EQ(copy.message().c_str(), e.message().c_str());
    }
    // EXPECT_STREQ tells null from an empty string, so what() must return a real string even when
    // no message was given.
    EXPECT_STREQ(VIZ_Exception().what(), "");
    EXPECT_STREQ(VIZ_Out_Of_Memory().what(), "");
    // Generic handlers see the text too.
    try {
        throw VIZ_Exception("%s", "generic");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "generic");
    }
}

TEST_F(ExceptionTest, Win32ErrorTakesErrnoFirstAndAddsSystemText)
{
    // A known code adds " - " and the system text after the number; 12345 has no text of its own,
    // so the message stops at the number.
    struct Case {
        int error;
        std::string want;
    } cases[] = {
        {ENOENT, std::string("open failed, 2 - ") + strerror(ENOENT)},
        {EACCES, std::string("open failed, 13 - ") + strerror(EACCES)},
        {12345, "open failed, 12345"},
    };
    for (const Case& c : cases) {
        // The constructor picks up errno itself, so nothing that might change errno may come
        // between this line and the next.
        errno = c.error;
        VIZ_Win32_Error e("open %s", "failed");
        EXPECT_EQ(e.error, c.error);
        EXPECT_STREQ(e.what(), c.want.c_str());
    }
    // The tag selects the form that takes the code as an argument, so the value left in errno by
    // the loop plays no part.
    VIZ_Win32_Error explicit_code(VIZ_Win32_Error::With_Code{}, EPIPE, "send");
    EXPECT_EQ(explicit_code.error, EPIPE);
    EXPECT_EQ(std::string(explicit_code.what()), std::string("send, 32 - ") + strerror(EPIPE));
}

TEST(ErrnoText, SystemTextOrGenericText)
{
    // For an unknown code this function returns a generic text, whereas the exception above leaves
    // the text out.
    struct Case {
        int error;
        const char* want;
    } cases[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {4321, "Unknown error 4321"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrnoText(c.error), c.want);
}

TEST_F(ExceptionTest, AssertionTextGoesToTheSink)
{
    Debug_Capture capture;
    Assert_Capture asserts;
    // The expected line is this one plus one, so the assertion must stay directly below.
    int line = __LINE__ + 1;
    VIZ_ASSERT(1 + 1 == 3);
    ASSERT_EQ(asserts.count(), 1);
    std::string want = std::string("Assertion failed:\nfile '") + __FILE__ + "'\nline " +
        std::to_string(line) + "\nCondition: '1 + 1 == 3'";
    EXPECT_EQ(asserts.last_text(), want);
    // The sink receives the assertion text with a newline added; the assertion capture holds it
    // without one.
    EXPECT_EQ(capture.text(), want + "\n");
    VIZ_ASSERT(2 > 1);
    EXPECT_EQ(asserts.count(), 1);
}

TEST_F(ExceptionTest, DebugInfoHookAppendsToAssertionAndPrints)
{
    Debug_Capture capture;
    VIZ_Print_Debug_Info();
    EXPECT_EQ(capture.text(), "");
    // The hook writes its text into the caller's buffer and must keep within size. The same hook
    // serves the direct print and the end of an assertion's text.
    VIZ_Set_Debug_Info_Hook([](char* buf, size_t size) { snprintf(buf, size, " [info]"); });
    VIZ_Print_Debug_Info();
    EXPECT_EQ(capture.text(), " [info]");
    Assert_Capture asserts;
    VIZ_ASSERT(false);
    // The hook is global, so it is removed before the check; the captured text already contains
    // what it added.
    VIZ_Set_Debug_Info_Hook(nullptr);
    EXPECT_NE(asserts.last_text().find("Condition: 'false' [info]"), std::string::npos);
}

TEST_F(ExceptionTest, MainThreadAssertionIsAnsweredOnAnotherThread)
{
    Assert_Capture asserts;
    // Turning the option on records the calling thread as the main thread. Only that thread's
    // assertions are then answered elsewhere, and setting the option back to 0 brings them home
    // again.
    VIZ_Set_Debug_Options(1);
    EXPECT_EQ(VIZ_Get_Debug_Main_Thread(), tid());
    VIZ_ASSERT(false);
    EXPECT_NE(asserts.last_thread(), 0u);
    EXPECT_NE(asserts.last_thread(), tid());

    // Another thread's assertion is answered on that thread.
    uint32_t other = 0;
    // The temporary thread is joined in the same statement, so other and the captured thread id
    // are settled before they are read.
    std::thread([&] {
        other = tid();
        VIZ_ASSERT(false);
    }).join();
    EXPECT_EQ(asserts.last_thread(), other);

    VIZ_Set_Debug_Options(0);
    VIZ_ASSERT(false);
    EXPECT_EQ(asserts.last_thread(), tid());
    EXPECT_EQ(asserts.count(), 3);
}

TEST_F(ExceptionTest, RetryAnswerBreaksOnlyUnderADebugger)
{
    Assert_Capture asserts(VIZ_ASSERT_RETRY);
    // Called directly, the function shows its result: true stands for the retry answer.
    EXPECT_TRUE(VIZ_Assert_Failed("f.cpp", 1, "x"));
    VIZ_ASSERT(false); // no debugger attached: VIZ_Debug_Break does nothing
    EXPECT_EQ(asserts.count(), 2);
}

TEST_F(ExceptionTest, AbortActionEndsTheProcess)
{
    // The threadsafe style runs the child by starting the test program afresh, so threads in this
    // process cannot upset it. The setenv call takes effect in the child only.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("VIZ_ASSERT_ACTION", "abort", 1);
            VIZ_ASSERT(0 == 1);
        },
        "");
    // The default answer is to ignore and go on.
    unsetenv("VIZ_ASSERT_ACTION");
    // Must return normally here; if it ended the process, the rest of the test run would be lost.
    VIZ_ASSERT(0 == 1);
    SUCCEED();
}

TEST_F(ExceptionTest, DebugPrintIsCutAndNotFormattedWithoutListener)
{
    const VIZ_Debug_Output* previous = VIZ_Set_Debug_Output(nullptr);
    int n = -1;
    // %n stores the number of characters formatted so far, so n reveals whether formatting ran: it
    // stays -1 without a listener and becomes 3 after "abc" with one.
    VIZ_OS_Debug_Print("abc%n", &n);
    EXPECT_EQ(n, -1); // nobody listens: not even formatted
    {
        Debug_Capture capture;
        EXPECT_TRUE(VIZ_Debug_Output_Active());
        VIZ_OS_Debug_Print("abc%n", &n);
        EXPECT_EQ(n, 3);
        capture.clear();
        // Of 3000 characters only the first 1023 reach the sink; the rest is dropped without an
        // error.
        std::string big(3000, 'z');
        VIZ_OS_Debug_Print("%s", big.c_str());
        EXPECT_EQ(capture.text(), std::string(1023, 'z'));
    }
    VIZ_Set_Debug_Output(previous);
}

TEST_F(ExceptionTest, HooksAndOptionsAreStored)
{
    // Expects the setting to be on at the start, so it is switched back on below for any test that
    // follows.
    EXPECT_TRUE(VIZ_Get_Load_Debug_Settings());
    VIZ_Set_Load_Debug_Settings(false);
    EXPECT_FALSE(VIZ_Get_Load_Debug_Settings());
    VIZ_Set_Load_Debug_Settings(true);
    VIZ_Device_Factory f = [](const char*) -> VIZ_Debug_Device* { return nullptr; };
    VIZ_Set_Device_Factory(f);
    EXPECT_EQ(VIZ_Get_Device_Factory(), f);
    VIZ_Set_Device_Factory(nullptr);
    // A lambda without captures can become a plain function pointer but cannot reach locals; a
    // static variable is open to it.
    static std::string* logged = new std::string;
    VIZ_Assert_Log_Hook old = VIZ_Set_Assert_Log_Hook([](const char* t) { *logged = t; });
    Assert_Capture asserts;
    VIZ_ASSERT(!"logged");
    VIZ_Set_Assert_Log_Hook(old);
    EXPECT_NE(logged->find("Condition: '!\"logged\"'"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Critical sections

TEST(CriticalSection, RecursiveForItsOwner)
{
    VIZ_Critical_Section cs;
    // The attempt has to come from another thread, since the owner's own try_lock would succeed by
    // recursion. The helper leaves again itself, because ownership belongs to the thread that
    // entered.
    auto other_can_enter = [&] {
        bool entered = false;
        std::thread([&] {
            entered = cs.try_lock();
            if (entered)
                cs.unlock();
        }).join();
        return entered;
    };
    {
        VIZ_Guard outer(cs);
        {
            VIZ_Critical_Section_Guard inner(cs);
            EXPECT_FALSE(other_can_enter());
        }
        EXPECT_FALSE(other_can_enter()); // one leave is not enough
    }
    EXPECT_TRUE(other_can_enter());
}

TEST(CriticalSection, ReverseGuardLeavesForItsScope)
{
    VIZ_Critical_Section cs;
    std::atomic<int> counter{0};
    VIZ_Guard guard(cs);
    {
        // The helper blocks until it can enter, so if the section were still held here, the join
        // would never return.
        VIZ_Reverse_Guard unlocked(cs);
        std::thread([&] {
            VIZ_Guard g(cs);
            ++counter;
        }).join();
    }
    EXPECT_EQ(counter.load(), 1);
    bool entered = true;
    std::thread([&] {
        entered = cs.try_lock();
        if (entered)
            cs.unlock();
    }).join();
    EXPECT_FALSE(entered); // held again after the reverse guard
    // Uses the named calls instead of guards; the object is given up through destroy() after its
    // one acquire has been released.
    VIZ_Critical_Section* heap = new VIZ_Critical_Section;
    heap->acquire();
    heap->release();
    heap->destroy();
}

} // namespace
