/* A stand-in engine library for the update tests. FAKE_VERSION is the
 * version it reports; FAKE_NO_VERSION leaves GetEngineVersion out,
 * FAKE_NO_STOP leaves StopEngineEx out. A fault, one at most:
 * FAKE_CTOR_CRASH / FAKE_CTOR_HANG (its constructor crashes or never
 * returns), FAKE_VERSION_CRASH (GetEngineVersion crashes),
 * FAKE_INIT_CRASH / FAKE_INIT_HANG (InitEngineEx crashes or never
 * returns), FAKE_CTOR_CLOSE_HANG (its constructor closes every descriptor
 * it inherited, then never returns), FAKE_INIT_SPAWN (InitEngineEx starts
 * a process that stays, and writes its id to the file named by
 * $UPDATE_FAKE_HELPER_PID). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

#if defined(FAKE_CTOR_CRASH) || defined(FAKE_CTOR_HANG) || defined(FAKE_CTOR_CLOSE_HANG)
__attribute__((constructor)) static void fake_constructor(void)
{
#ifdef FAKE_CTOR_CRASH
    raise(SIGSEGV);
#else
#ifdef FAKE_CTOR_CLOSE_HANG
    close_range(3, ~0u, 0);
#endif
    for (;;)
        pause();
#endif
}
#endif

EXPORT bool InitEngineEx(void* host)
{
    (void)host;
#if defined(FAKE_INIT_CRASH)
    raise(SIGSEGV);
#elif defined(FAKE_INIT_HANG)
    for (;;)
        pause();
#elif defined(FAKE_INIT_SPAWN)
    const pid_t helper = fork();
    if (helper == 0) {
        for (;;)
            pause();
    }
    const char* file = getenv("UPDATE_FAKE_HELPER_PID");
    if (helper > 0 && file) {
        char text[32];
        const int n = snprintf(text, sizeof text, "%d\n", (int)helper);
        const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, text, (size_t)n);
            close(fd);
        }
    }
#endif
    return true;
}
EXPORT bool RunEngineEx(void* host)
{
    (void)host;
    return true;
}
#ifndef FAKE_NO_STOP
EXPORT bool StopEngineEx(void* host)
{
    (void)host;
    return true;
}
#endif
EXPORT bool DoneEngineEx(void* host)
{
    (void)host;
    return true;
}
#ifndef FAKE_NO_VERSION
EXPORT const char* GetEngineVersion(void)
{
#ifdef FAKE_VERSION_CRASH
    raise(SIGSEGV);
#endif
    return FAKE_VERSION;
}
#endif
