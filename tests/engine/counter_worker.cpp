// counter_worker: one of several archivers on one storage root, as a
// process of its own, for the test of the counter and mark files across
// processes.
//
//   counter_worker FOLDER CALLS FRESH
//
// Waits (up to 120 s) for FOLDER/go, which the test makes once every worker
// runs, then takes one number from each of FRESH counters that every worker
// finds missing at once (FOLDER/fresh/freshN), and CALLS times a number
// from the download counter (FOLDER/Download) and from a dated folder's
// counter (FOLDER/Dated/), each time rewriting the mark file
// FOLDER/shared.savedescr with a text naming this process. Prints one line
// per number, "number KIND NAME" (KIND: freshN, download or dated), then
// "worker done", or "worker failed TEXT" when a call threw. Exit code 0;
// 1 when "go" never came; 2 for bad arguments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <thread>

#include "engine/storage/record_files.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "viz/lib_c_global.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: counter_worker FOLDER CALLS FRESH\n");
        return 2;
    }
    const std::string root = std::string(argv[1]) + "/";
    const int calls = std::atoi(argv[2]);
    const int fresh_files = std::atoi(argv[3]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::access((root + "go").c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    LibCGlobalInit();
    StoragePath download(root.c_str(), "Download", "");
    StoragePath dated(root.c_str(), "Dated/", "");
    const std::string own = "text of process " + std::to_string(::getpid());
    const VIZ_String mark((root + "shared.savedescr").c_str());
    std::ostringstream out;
    try {
        for (int f = 0; f < fresh_files; ++f) {
            const std::string kind = "fresh" + std::to_string(f);
            StoragePath fresh(root.c_str(), ("fresh/" + kind).c_str(), "");
            out << "number " << kind << " " << GetRecordFileName(fresh).c_str() << "\n";
        }
        for (int i = 0; i < calls; ++i) {
            out << "number download " << GetRecordFileName(download).c_str() << "\n";
            out << "number dated " << GetRecordFileName(dated).c_str() << "\n";
            ViviZuruvodClient::SaveSaveDescription(mark, VIZ_String(own.c_str()));
        }
        out << "worker done\n";
    } catch (const std::exception& e) {
        out << "worker failed " << e.what() << "\n";
    }
    std::fputs(out.str().c_str(), stdout);
    std::fflush(stdout);
    LibCGlobalDone();
    return 0;
}
