#include "api/engine_version.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/trust/trusted_file.h"

std::string ReadEngineVersion(const std::string& engine_path, const std::string& fallback)
{
    std::string version = fallback;
    // Root's configuration programs read the version of an engine that
    // root alone may change, or none.
    // It is loaded through the descriptor checked.
    std::string untrusted;
    const int checked = OpenTrustedForRoot(engine_path, &untrusted);
    if (checked < 0)
        return version;
    void* library = LoadDescriptor(checked, RTLD_NOW | RTLD_LOCAL);
    ::close(checked);
    if (!library)
        return version;
    using GetVersion = const char* (*)();
    if (auto get = reinterpret_cast<GetVersion>(dlsym(library, "GetEngineVersionEx"))) {
        // The text belongs to the engine and goes away with it.
        if (const char* text = get())
            version = text;
    }
    dlclose(library);
    return version;
}
