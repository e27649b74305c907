# Build rules shared by every subsystem.
#
# Each folder under src/ is one static library that globs its own sources,
# so adding a file never means editing a shared list. A folder that needs
# extra link dependencies or generated code puts them in a *.cmake file of
# its own beside the sources; every such file is included after the library
# target exists.

add_compile_options(-Wall -Wextra -Wformat=2 -Werror=format)
# The test command turns every warning into an error, so that none comes in
# unnoticed; a developer's own build only shows them.
option(QVA_WERROR "Fail the build on any compiler warning" OFF)
if(QVA_WERROR)
  add_compile_options(-Werror)
endif()
# Hides the static libraries' symbols from the deliverables' exports. Not in
# the fuzz build: clang links its sanitizer runtime as a static library, and
# hiding its malloc/free would leave the program on glibc's allocator.
if(NOT QVA_FUZZ)
  add_link_options(-Wl,--exclude-libs,ALL)
endif()
# No STB_GNU_UNIQUE symbols: one of them keeps a dlopen'ed library (the
# engine) loaded after dlclose, so an updated engine would never take effect.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
endif()

if(QVA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QVA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(QVA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Debug information: full (the build type's own) or lines (line tables only:
# every sanitizer report and backtrace still names file and line, but a
# debugger sees no variables). Full is the default and what every preset
# asks for; the test command builds with lines, which compiles and links
# faster.
set(QVA_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
set_property(CACHE QVA_DEBUG_INFO PROPERTY STRINGS full lines)
if(QVA_DEBUG_INFO STREQUAL "lines")
  # After the build type's -g on the command line, so it wins.
  add_compile_options(-g1)
elseif(NOT QVA_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QVA_DEBUG_INFO must be full or lines, not '${QVA_DEBUG_INFO}'")
endif()
# The debug information and __FILE__ name the clone's files from its top
# folder ("./src/...", "./build/default/..."), not by the clone's own path:
# a compiler cache hashes the working folder of every compile that carries
# debug information, mapped through this, and the text of every unity
# source (which includes its files by their full names, so an assertion's
# __FILE__ named the clone); without it no such object of one clone would
# serve another. Debuggers and sanitizer reports started in the clone's top
# folder find the files as before.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)

# Linking: the many test programs each link the static libraries with their
# debug information, which the default linker does slowly. lld when the
# compiler can use it (QVA_LINKER=default keeps the system's). Not mold: the
# Debian 12 one lays out some ThreadSanitizer programs so that the loader
# cannot start them.
set(QVA_LINKER "auto" CACHE STRING "Linker: auto (lld if usable, else the default), lld, bfd, gold or default")
if(QVA_LINKER STREQUAL "auto")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QVA_HAVE_LD_LLD)
  if(QVA_HAVE_LD_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
elseif(NOT QVA_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${QVA_LINKER})
endif()

# Unity builds (QVA_UNITY): each target's sources are compiled as one
# translation unit, which saves parsing the same headers and instantiating
# the same templates over and over. The files of a target then share one
# scope, so two of them defining the same name in an anonymous namespace or
# as a static function, or one leaving a macro defined, clash; and a file
# whose definitions a program replaces with its own (a default, or units a
# deliverable compiles itself) must stay an object file of its own. A file
# that cannot share the unit is compiled alone after
#   qva_unity_exclude(FILE...)
# and a whole target after
#   set_target_properties(TARGET PROPERTIES UNITY_BUILD OFF)
# (both in the folder's *.cmake file).
if(QVA_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
endif()

# qva_unity_exclude(file...): files (relative to the calling list file) that
# every target compiles on their own. Applied to every folder at the end of
# the configure (qva_unity_apply), so a source that several folders' targets
# compile is excluded in all of them.
function(qva_unity_exclude)
  foreach(f ${ARGN})
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_LIST_DIR})
    set_property(GLOBAL APPEND PROPERTY QVA_UNITY_EXCLUDED ${f})
  endforeach()
endfunction()
function(_qva_dirs_below dir out)
  set(all ${dir})
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subs})
    _qva_dirs_below(${sub} below)
    list(APPEND all ${below})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
function(qva_unity_apply)
  get_property(files GLOBAL PROPERTY QVA_UNITY_EXCLUDED)
  if(files)
    _qva_dirs_below(${CMAKE_SOURCE_DIR} dirs)
    set_source_files_properties(${files} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

set(QVA_SOURCE_ROOT ${CMAKE_SOURCE_DIR}/src)
set(QVA_SHARED_DIR ${CMAKE_SOURCE_DIR}/../shared CACHE PATH "The shared folder with the RTP captures")

# qva_library(NAME folder-relative-to-src [DEPS lib...])
# A static library of every *.cpp in the folder (not recursive).
function(qva_library name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${QVA_SOURCE_ROOT}/${dir}/*.cpp ${QVA_SOURCE_ROOT}/${dir}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${QVA_SOURCE_ROOT} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${QVA_SOURCE_ROOT} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
  endif()
  file(GLOB extras CONFIGURE_DEPENDS ${QVA_SOURCE_ROOT}/${dir}/*.cmake)
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endfunction()

# Test labels this build leaves out: neither their programs nor their tests
# exist in it. The ThreadSanitizer build names the subsystems without
# threads, so that every new label is built and run there by default.
set(QVA_SKIP_TEST_LABELS "" CACHE STRING "Test labels (;-list) not built nor run in this build")

# Every test program, so that a build can make only what its tests need
# (target qva_tests, made by qva_test_aggregate()).
function(_qva_test_target target)
  set_property(GLOBAL APPEND PROPERTY QVA_TEST_TARGETS ${target})
endfunction()
function(qva_test_aggregate)
  get_property(targets GLOBAL PROPERTY QVA_TEST_TARGETS)
  add_custom_target(qva_tests)
  add_dependencies(qva_tests qva_python_starts)
  if(targets)
    add_dependencies(qva_tests ${targets})
  endif()
endfunction()

# The test programs share one precompiled header (the test framework and the
# standard headers most of them include), compiled once by the otherwise
# empty program qva_gtest_pch. A test program that cannot use it sets
#   set_target_properties(TARGET PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
# in its folder's *.cmake file. QVA_PCH=OFF turns it off for the build.
option(QVA_PCH "Precompile the test framework's headers for the test programs" ON)

# The tests' Python: Debian's interpreter when there is one, else the first
# python3 on the PATH, resolved once here to an absolute path that the tests
# get compiled in (QVA_PYTHON). A test never looks python3 up in the PATH
# itself: there a version-manager shim may come first, which takes seconds
# to start each interpreter on a loaded machine. The build fails when a
# bare start comes back (cmake/check_python_starts.cmake).
find_program(QVA_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH DOC "The tests' Python interpreter")
if(NOT QVA_PYTHON)
  find_program(QVA_PYTHON NAMES python3 DOC "The tests' Python interpreter")
endif()
if(NOT QVA_PYTHON)
  message(WARNING "No python3: the tests that need it fail to start their peers")
  set(QVA_PYTHON /usr/bin/python3)
endif()
file(GLOB_RECURSE _qva_python_starts_files CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/tests/*.h ${CMAKE_SOURCE_DIR}/tests/*.c
     ${CMAKE_SOURCE_DIR}/tests/*.cmake ${CMAKE_SOURCE_DIR}/tests/*.sh
     ${CMAKE_SOURCE_DIR}/bench/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.h ${CMAKE_SOURCE_DIR}/bench/*.cmake
     ${CMAKE_SOURCE_DIR}/scripts/*.sh ${CMAKE_SOURCE_DIR}/cmake/*.cmake ${CMAKE_SOURCE_DIR}/CMakeLists.txt
     ${CMAKE_SOURCE_DIR}/tests/CMakeLists.txt ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
set(_qva_python_starts_stamp ${CMAKE_BINARY_DIR}/python_starts.stamp)
add_custom_command(OUTPUT ${_qva_python_starts_stamp}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/check_python_starts.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${_qva_python_starts_stamp}
  DEPENDS ${_qva_python_starts_files}
  COMMENT "Checking that tests, benchmarks and scripts start Python by its resolved path"
  VERBATIM)
add_custom_target(qva_python_starts ALL DEPENDS ${_qva_python_starts_stamp})
function(_qva_gtest_common target)
  # Batched only where qva_gtests asks for it (a folder's plain tests); a
  # test with sources of its own (generated code, oracles) keeps them apart.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  # The tests' own code is compiled for debugging even in an optimised
  # build: it needs no speed, and at -O2 it took most of the build's time.
  # The code under test, in the libraries, keeps the build type's level.
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  # Where the tests find the sources, the build, the shared captures, Python
  # and the programs the build makes: tests/support/test_paths.h, answered
  # by the one generated file that names the clone (qva_test_paths_generate).
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main qva_test_support)
  if(NOT QVA_PCH)
    return()
  endif()
  if(NOT TARGET qva_gtest_pch)
    # A C source too: a test program with a C source (a stamped build
    # information block) reuses the C header, which is empty.
    set(srcs ${CMAKE_BINARY_DIR}/qva_gtest_pch.cpp ${CMAKE_BINARY_DIR}/qva_gtest_pch_c.c)
    foreach(src ${srcs})
      file(CONFIGURE OUTPUT ${src} CONTENT "/* Holds the test programs' precompiled header. */\n")
    endforeach()
    add_executable(qva_gtest_pch ${srcs})
    _qva_gtest_common(qva_gtest_pch)
    set(header ${CMAKE_BINARY_DIR}/qva_gtest_pch.h)
    set(lines "")
    foreach(h gtest/gtest.h string vector memory functional thread chrono atomic cstring)
      string(APPEND lines "#include <${h}>\n")
    endforeach()
    file(CONFIGURE OUTPUT ${header} CONTENT "#ifdef __cplusplus\n${lines}#endif\n")
    target_precompile_headers(qva_gtest_pch PRIVATE ${header})
  endif()
  if(NOT target STREQUAL "qva_gtest_pch")
    target_precompile_headers(${target} REUSE_FROM qva_gtest_pch)
  endif()
endfunction()

# The test support library's one source that names this clone: the source,
# build and shared folders, Python, and the file of every program and shared
# library the build makes (tests/support/test_paths.h). Called once every
# target exists. The tests' own compile commands carry no path of the clone,
# so a compiler cache serves their objects from one clone to another.
set(QVA_TEST_PATHS_SOURCE ${CMAKE_BINARY_DIR}/generated/qva_test_paths.cpp)
function(_qva_built_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(all "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND all ${t})
    endif()
  endforeach()
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subs})
    _qva_built_targets(${sub} below)
    list(APPEND all ${below})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
function(qva_test_paths_generate)
  _qva_built_targets(${CMAKE_SOURCE_DIR} targets)
  list(SORT targets)
  set(QVA_TEST_PATHS_BUILT "")
  foreach(t ${targets})
    string(APPEND QVA_TEST_PATHS_BUILT "    {\"${t}\", \"$<TARGET_FILE:${t}>\"},\n")
  endforeach()
  file(READ ${CMAKE_SOURCE_DIR}/cmake/test_paths.cpp.in text)
  string(CONFIGURE "${text}" text @ONLY)
  file(GENERATE OUTPUT ${QVA_TEST_PATHS_SOURCE} CONTENT "${text}")
endfunction()

# qva_gtests(LABEL label DIR tests-folder LIBS lib...)
# The tests of one folder (*_test.cpp), each case its own ctest test,
# labelled with the subsystem so one subsystem can be run alone
# (ctest -L viz). Files named *.cmake in the folder are included for tests
# that need more than this: a test whose program such a file names
# (<label>_<file name without .cpp>, e.g. viz_debug_test) gets a program of
# its own; the folder's other tests share one program, <label>_tests,
# compiled as one unit when QVA_UNITY is on. The tests of a shared program
# share its scope there, so their file-local names must differ (shared
# helpers belong in tests/support).
function(qva_gtests)
  cmake_parse_arguments(A "" "LABEL;DIR" "LIBS" ${ARGN})
  if(A_LABEL IN_LIST QVA_SKIP_TEST_LABELS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  file(GLOB extras CONFIGURE_DEPENDS ${A_DIR}/*.cmake)
  # fuzz.cmake is included once for every build by tests/CMakeLists.txt.
  list(FILTER extras EXCLUDE REGEX "/fuzz\\.cmake$")
  set(extras_text "")
  foreach(extra ${extras})
    file(READ ${extra} text)
    string(APPEND extras_text "${text}")
  endforeach()
  set(shared "")
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(target ${A_LABEL}_${base})
    string(REGEX MATCH "[^A-Za-z0-9_]${target}[^A-Za-z0-9_]" named "${extras_text}")
    if(named)
      _qva_gtest_program(${target} ${A_LABEL} ${t} LIBS ${A_LIBS})
    else()
      list(APPEND shared ${t})
    endif()
  endforeach()
  if(shared)
    _qva_gtest_program(${A_LABEL}_tests ${A_LABEL} ${shared} LIBS ${A_LIBS})
    if(QVA_UNITY)
      # One unit for the whole folder: the tests share most of what they
      # instantiate (the test framework, strings, containers), and a name
      # clash shows whatever the folder's files are.
      set_target_properties(${A_LABEL}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      # A fixture in a file's anonymous namespace is meant to stay there;
      # GCC warns about one once the file sits inside the unit.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${A_LABEL}_tests PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  endif()
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endfunction()
function(_qva_gtest_program target label)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_executable(${target} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  _qva_gtest_common(${target})
  _qva_test_target(${target})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} ENVIRONMENT "QVA_SHARED_DIR=${QVA_SHARED_DIR}")
endfunction()

# qva_fuzzer(NAME source LIBS lib... [SEEDS dir])
# With QVA_FUZZ the target is a libFuzzer program and a ctest test runs it
# for a bounded time. Otherwise the same entry point is linked with a replay
# driver that feeds it the seeds and a fixed number of pseudo-random inputs,
# so the normal and sanitizer builds exercise it too.
function(qva_fuzzer name src)
  cmake_parse_arguments(A "" "SEEDS;LABEL" "LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL fuzz)
  endif()
  if(A_LABEL IN_LIST QVA_SKIP_TEST_LABELS)
    return()
  endif()
  set(target fuzz_${name})
  _qva_test_target(${target})
  if(QVA_FUZZ)
    add_executable(${target} ${src})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${A_LIBS})
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              sh -c "mkdir -p '${corpus}' && exec \"$0\" -max_total_time=20 -rss_limit_mb=2048 -timeout=10 '${corpus}' ${A_SEEDS}" $<TARGET_FILE:${target}>)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;${A_LABEL}")
  else()
    add_executable(${target} ${src} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
    target_link_libraries(${target} PRIVATE ${A_LIBS})
    add_test(NAME fuzz.${name} COMMAND ${target} ${A_SEEDS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;${A_LABEL}")
  endif()
endfunction()
