// Several archivers that a test or benchmark runs side by side. One
// ServedArchiver is an archiver's folder with its Sorvald (ArchiverFolder)
// and the simulated QV system in this process that serves it, with the
// archive application on it. MakeSystem() sets the system up in state 9
// with no records; the caller adds records to `app`, then StartSystem()
// lets it serve. End() stops Sorvald (SIGKILL, reaped) before the system it
// talks to goes; the destructor does the same.
//
// The simulated systems run on the runtime's threads: ServedArchivers holds
// the archivers of a test together with the runtime. Begin() starts the
// runtime; the destructor ends every archiver and then the runtime, so a
// fixture that holds one needs no teardown of its own. The test's thread
// uses the objects.
#pragma once

#include <array>
#include <cstddef>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "support/archiver_folder.h"
#include "viz/lib_c_global.h"

struct ServedArchiver {
    ServedArchiver() = default;
    ServedArchiver(const ServedArchiver&) = delete;
    ServedArchiver& operator=(const ServedArchiver&) = delete;
    ~ServedArchiver() { End(); }

    // The QV system on address (its port 7100), logged in, nothing to serve.
    void MakeSystem(uint32_t address)
    {
        sim = std::make_unique<Qv_System_Sim>(address);
        sim->set_state(9);
        app = std::make_unique<Qv_Archive_App>(*sim);
    }
    void StartSystem()
    {
        sim->start();
        app->serve();
    }
    void End()
    {
        folder.reset();
        app.reset();
        sim.reset();
    }

    std::string home;
    std::string storage; // the storage root, whole
    std::unique_ptr<Qv_System_Sim> sim;
    std::unique_ptr<Qv_Archive_App> app;
    std::unique_ptr<ArchiverFolder> folder; // with its Sorvald
    std::set<std::string> served;           // the data of every record served
};

// Archiver: ServedArchiver, or a type derived from it with what a test adds.
template <class Archiver, size_t N>
class ServedArchivers {
public:
    ServedArchivers() = default;
    ServedArchivers(const ServedArchivers&) = delete;
    ServedArchivers& operator=(const ServedArchivers&) = delete;
    ~ServedArchivers()
    {
        for (Archiver& a : archivers_)
            a.End();
        if (runtime_)
            LibCGlobalDone();
    }

    void Begin()
    {
        LibCGlobalInit();
        runtime_ = true;
    }

    Archiver& operator[](size_t n) { return archivers_[n]; }
    auto begin() { return archivers_.begin(); }
    auto end() { return archivers_.end(); }
    auto begin() const { return archivers_.begin(); }
    auto end() const { return archivers_.end(); }

private:
    std::array<Archiver, N> archivers_;
    bool runtime_ = false;
};
