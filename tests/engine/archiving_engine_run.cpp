// archiving_engine_run: one archiving thread as a process of its own, for
// the test that kills the engine at random points of a download run.
//
//   archiving_engine_run ADDRESS ROOT
//
// Archives the QV system at ADDRESS into the archive root ROOT (a folder
// path ending with "/") with short waits, until it is killed; it is killed
// with its parent too.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "engine/archiving/diruzidhiving_thread.h"
#include "viz/lib_c_global.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: archiving_engine_run ADDRESS ROOT\n");
        return 2;
    }
    // Never outlive the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1;
    LibCGlobalInit();
    DiruZidhivingThread::SetWaits(ArchivingWaits{50, 100, 10});
    DiruZidhivingThread thread(argv[1], "account", kArchivedDataType, StoragePath(argv[2], "", ""), false);
    thread.start();
    for (;;)
        ::pause();
}
