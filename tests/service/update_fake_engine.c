/* A stand-in engine library for the update tests. FAKE_VERSION is the
 * version it reports; FAKE_NO_VERSION leaves GetEngineVersion out. */
#include <stdbool.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT bool InitEngineEx(void* host)
{
    (void)host;
    return true;
}
EXPORT bool RunEngineEx(void* host)
{
    (void)host;
    return true;
}
EXPORT bool StopEngineEx(void* host)
{
    (void)host;
    return true;
}
EXPORT bool DoneEngineEx(void* host)
{
    (void)host;
    return true;
}
#ifndef FAKE_NO_VERSION
EXPORT const char* GetEngineVersion(void)
{
    return FAKE_VERSION;
}
#endif
