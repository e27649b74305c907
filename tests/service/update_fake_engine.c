/* A stand-in engine library for the update tests. FAKE_VERSION is the
 * version it reports; FAKE_NO_VERSION leaves GetEngineVersion out,
 * FAKE_NO_STOP leaves StopEngineEx out. A fault, one at most:
 * FAKE_CTOR_CRASH / FAKE_CTOR_HANG (its constructor crashes or never
 * returns), FAKE_VERSION_CRASH (GetEngineVersion crashes),
 * FAKE_INIT_CRASH / FAKE_INIT_HANG (InitEngineEx crashes or never
 * returns). */
#include <signal.h>
#include <stdbool.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

#if defined(FAKE_CTOR_CRASH) || defined(FAKE_CTOR_HANG)
__attribute__((constructor)) static void fake_constructor(void)
{
#ifdef FAKE_CTOR_CRASH
    raise(SIGSEGV);
#else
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
