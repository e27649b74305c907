// VIZ_Thread_Random: 64 pseudo-random bits from a generator of the calling
// thread's own, seeded once per thread from the kernel's randomness, the
// process id, the thread and the library's load address. For names and
// salts that another process or a sender must not guess or repeat; not for
// keys.
//
// Threads: any; each thread has its own generator, so no call waits.
// Failures: none after the first call of a thread (std::random_device may
// throw there if the kernel gives no randomness).
#pragma once

#include <cstdint>

uint64_t VIZ_Thread_Random();
