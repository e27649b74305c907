// Waiting in tests for what another thread or process does. The machines
// that run the tests are shared and loaded, so a test never asserts at once
// on the outcome of work elsewhere: it waits for the condition with a
// generous deadline, which costs nothing when the condition comes quickly.
#pragma once

#include <chrono>
#include <thread>

// Long enough for any thread of a test to get its turn on a busy machine.
constexpr std::chrono::milliseconds kGenerousDeadline{20000};

// The upper bound for "at once" where the alternative is a wait of a minute
// or more (a stop that cuts a long wait short): a loaded sanitizer build
// meets it with a wide margin, and it still tells the two apart.
constexpr std::chrono::milliseconds kAtOnce{20000};

// Between two checks that each start a process (a database client, a
// shell command): one start costs tens of milliseconds of CPU time, which
// the work waited for needs on a loaded machine, and checking every few
// milliseconds would start hundreds of them a second. Checks that read
// memory or a file keep the default, so they still see a short-lived state.
constexpr std::chrono::milliseconds kProcessPoll{100};

// Checks pred every few milliseconds (every `every`) until it holds or the
// deadline has passed; returns its last result.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds deadline = kGenerousDeadline,
                std::chrono::milliseconds every = std::chrono::milliseconds(2))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(every);
    }
}

// CTest's time-out for one test of this build (the test presets'): the
// sanitizer builds run several times slower and get twice the time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kCtestTimeout{600};
#else
constexpr std::chrono::seconds kCtestTimeout{300};
#endif

// One bound for all the waits of a test: a wait that fails reports what it
// saw before CTest's time-out (kCtestTimeout) ends the test without a word.
// Give it far more than a loaded machine's minute and well under the
// time-out.
class Wait_Budget {
public:
    explicit Wait_Budget(std::chrono::seconds total) : end_(std::chrono::steady_clock::now() + total) {}
    // What is left, in ms (at least 1, so that a wait still looks once).
    int left_ms() const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return left.count() > 1 ? int(left.count()) : 1;
    }

private:
    std::chrono::steady_clock::time_point end_;
};
