// A lock that another program holds: a child process takes it the way that
// program would and holds it until the object ends (or Kill), when the
// child is killed with SIGKILL and reaped, so the lock goes with it as it
// goes with a killed program. `take` runs in the child right after fork
// (async-signal-safe work only: open, fcntl, the project's lock calls) and
// answers whether the lock is held. One test thread owns an object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

class LockHeldElsewhere {
public:
    explicit LockHeldElsewhere(const std::function<bool()>& take)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const char taken = take() ? 'y' : 'n';
            (void)!::write(ready[1], &taken, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char taken = 0;
        held_ = pid_ > 0 && ::read(ready[0], &taken, 1) == 1 && taken == 'y';
        ::close(ready[0]);
    }
    ~LockHeldElsewhere() { Kill(); }
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

    bool held() const { return held_; }
    void Kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};
