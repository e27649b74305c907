// The version text of an engine library, as its GetEngineVersionEx entry
// point reports it.
//
// The library is loaded for the call only (RTLD_LOCAL, so nothing of it
// binds to the caller's symbols) and unloaded again; the text is copied
// before that.
//
// Threads: any. Failures: none raised; a library that does not load or has
// no such entry point gives `fallback`, and so does, for a root process, one
// that another account may change (platform/trust/trusted_file.h).
#pragma once

#include <string>

std::string ReadEngineVersion(const std::string& engine_path, const std::string& fallback);
