// unixODBC, which the engine library loads with it, keeps a few small blocks
// of its own start-up in its statics; once the engine unloads it, the leak
// checker of an AddressSanitizer build counts them as leaked. A host that
// loads the engine in such a build keeps the library loaded itself, so that
// the check sees only what the engine leaves behind.
#pragma once

#include <dlfcn.h>

namespace test_support {

inline void KeepOdbcLoaded()
{
#if defined(__SANITIZE_ADDRESS__)
    ::dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
#endif
}

} // namespace test_support
