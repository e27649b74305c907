// The entry points of libVelmora.so, the only symbols it exports. The host
// loads the library for one run, calls InitEngineEx, RunEngineEx (blocking
// until the run ends; StopEngineEx from another thread ends it) and
// DoneEngineEx, then unloads it. The entry points without "Ex" serve an
// older host; the version entry points need no runtime; the two debug entry
// points decode a call recording outside any run.
#include "engine/run/engine_run.h"
#include "engine/decoding/call_recording_decoder.h"
#include "engine/decoding/data_encoding_thread.h"
#include "viz/lib_c_global.h"
#include "viz/viz_build_info.h"
#include "viz/viz_string.h"

#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

VELMORA_EXPORT bool InitEngineEx(ServiceControlInterfaceEx*)
{
    LibCGlobalInit();
    return true;
}

VELMORA_EXPORT bool RunEngineEx(ServiceControlInterfaceEx* host) { return EngineRun::Run(host); }

VELMORA_EXPORT bool StopEngineEx(ServiceControlInterfaceEx*) { return EngineRun::Stop(); }

// Destroys every singleton of the run (context, pool, database manager, log
// groups) in reverse order of creation.
VELMORA_EXPORT bool DoneEngineEx(void*)
{
    LibCGlobalDone();
    return true;
}

VELMORA_EXPORT const char* GetEngineVersionEx() { return stamp_info_version(); }

VELMORA_EXPORT const char* GetEngineVersion() { return stamp_info_version(); }

VELMORA_EXPORT bool InitEngine(void*)
{
    LibCGlobalInit();
    return true;
}

VELMORA_EXPORT bool RunEngine(ServiceControlInterface* host) { return EngineRun::RunCompatible(host); }

VELMORA_EXPORT bool StopEngine(void*) { return EngineRun::StopCompatible(); }

VELMORA_EXPORT bool DoneEngine(void*)
{
    LibCGlobalDone();
    return true;
}

VELMORA_EXPORT void DebugEngine()
{
    LibCGlobalInit();
    try {
        DecodeTestCapture();
    } catch (...) {
        // A developer's decode: its result is not reported.
    }
    LibCGlobalDone();
}

VELMORA_EXPORT void DebugCallRecDecoding(const char* source, const char* destination)
{
    LibCGlobalInit();
    try {
        DataEncodingThread::DecodeCallRecording(VIZ_String(source), VIZ_String(destination), false, 3, 8);
    } catch (...) {
        // The result of the decode is not reported.
    }
    LibCGlobalDone();
}
