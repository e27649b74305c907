// Where a test finds this clone's sources and build, the shared captures,
// the Python interpreter and the programs and libraries the build makes.
//
// Every path that names the clone is in one file that CMake generates
// (qva_test_paths.cpp in the test support library); the tests' own sources
// and their compile commands name none. So a test's object file is the same
// in every clone, and a compiler cache made in one clone serves another
// clone at another path. The answers are fixed at build time and stay valid
// for the whole process.
#pragma once

#include <string>
#include <string_view>

namespace test_paths {

// The clone's top folder.
const char* source_dir();
// A file or folder of the clone: source_dir() + "/" + relative.
std::string source(std::string_view relative);
// The build folder.
const char* binary_dir();
// The shared folder with the recorded captures, as the build was configured
// (the tests' environment variable QVA_SHARED_DIR names another).
const char* shared_dir();
// The Python interpreter the build resolved: tests never look python3 up in
// the PATH.
const char* python();

// Whether this build makes the CMake target (a program or a shared
// library).
bool has(std::string_view target);
// The file the build makes for the target; throws std::logic_error when
// the build has no such target.
const char* built(std::string_view target);
// The folder of built(target).
std::string built_dir(std::string_view target);

}
