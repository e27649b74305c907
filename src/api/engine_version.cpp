#include "api/engine_version.h"

#include <dlfcn.h>

#include "platform/trust/trusted_file.h"

std::string ReadEngineVersion(const std::string& engine_path, const std::string& fallback)
{
    std::string version = fallback;
    // Root's configuration programs read the version of an engine that
    // root alone may change, or none.
    if (!UntrustedForRootReason(engine_path).empty())
        return version;
    void* library = dlopen(engine_path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
