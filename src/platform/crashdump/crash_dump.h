// Crash dumps: when a fatal signal reaches the process (a fault in any
// thread, also inside the engine library; an abort, also from an uncaught
// C++ exception through std::terminate), the filter writes the whole
// process memory as an ELF core file that gdb opens together with the
// program, then lets the signal end the process as it would have without
// the filter.
//
// The file is "./dump-YYYY_MM_DD-hh_mm_ss_mmm.dmp" in local time, relative
// to the current directory (for a service, its working folder). A dump in
// the same millisecond replaces the earlier file. It is always created anew
// and owner-only (0600), never written through an existing link: it holds
// every secret the process held.
//
// Contents: the memory of every readable mapping (pages never touched and
// pages the kernel was told not to dump are left out as holes), the
// registers of the crashing thread (the other threads' stacks are in the
// memory, their registers are not), the signal (only when exception
// information was given), the auxiliary vector and the program's name.
//
// How: the handler takes a frozen copy-on-write snapshot of the process
// with a raw fork (no fork handlers, no allocator locks) and the child
// writes the file with system calls only; the crashed process waits for it.
// Everything on this path is async-signal-safe.
//
// Threads: install and restore from the main thread at start and end.
// A thread that crashes while another one is writing a dump waits for the
// process to end. A thread needs an alternate signal stack
// (PrepareThreadForCrashDump) for a stack overflow to be dumped; every
// other crash is dumped without one. Linux x86-64 only.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace platform::crashdump {

// Installs top_level_exception_filter for SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT and SIGSYS, keeping the previous actions, gives the calling
// thread an alternate signal stack and takes the local time offset
// (RefreshLocalTimeOffset).
// False when an action could not be set (the others stay set).
bool InstallCrashFilter();
// Puts the previous actions back.
void RestoreCrashFilter();
// Gives the calling thread an alternate signal stack (kept for the thread's
// life; once per thread). False when none could be made.
bool PrepareThreadForCrashDump();
// Takes the difference of local time to UTC now, together with the next
// change of it within the following two days (to or from daylight saving
// time), so that the handler names a dump in the local time of the crash
// without calling into the C library's time zone code. InstallCrashFilter
// takes it once; the service's monitoring thread refreshes it about once a
// minute, which also follows a change of the system's time zone. Any
// thread; not from a signal handler.
void RefreshLocalTimeOffset();
// The same for a given moment (UTC seconds).
void RefreshLocalTimeOffset(int64_t now_utc);
// The local time offset in seconds at a moment (UTC seconds), from what the
// last refresh took. Async-signal-safe.
int64_t LocalTimeOffsetAt(int64_t utc_seconds);
// The dump name for a time: UTC seconds and milliseconds plus the offset
// in seconds. Writes at most size bytes with the terminating NUL.
void FormatDumpName(char* buffer, size_t size, int64_t utc_seconds, unsigned milliseconds,
                    int64_t offset_seconds);

// A note the handler writes before the dump, so that the next start knows
// the process crashed: the text (at most 1024 bytes) at offset 0 of the
// open file fd, flushed, at the first fatal signal. fd -1 withdraws it.
// The caller keeps fd open while the note is set. Any thread; one note at
// a time.
void SetCrashNote(int fd, const char* text, size_t size);

// CreateMiniDump's writer under a given file name.
bool WriteDumpFile(const char* name, const siginfo_t* info, const ucontext_t* context);

} // namespace platform::crashdump

// The signal handler: writes "Vectored crash exception" to the debugger
// output, writes the dump and ends the process by the same signal.
void top_level_exception_filter(int signal, siginfo_t* info, void* context);

// Writes a dump of the running process. With info and context (from a
// signal handler), the dump carries that signal and the registers at the
// fault; without, the registers of the calling thread here and no signal.
// Failure is written to the debugger output ("CreateFile failed.",
// "MiniDumpWriteDump failed."); returns whether the dump was written.
bool CreateMiniDump(const siginfo_t* info, const ucontext_t* context);
