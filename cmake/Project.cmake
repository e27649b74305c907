# Build rules shared by every subsystem.
#
# Each folder under src/ is one static library that globs its own sources,
# so adding a file never means editing a shared list. A folder that needs
# extra link dependencies or generated code puts them in a *.cmake file of
# its own beside the sources; every such file is included after the library
# target exists.

add_compile_options(-Wall -Wextra -Wformat=2 -Werror=format)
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

# qva_gtests(LABEL label DIR tests-folder LIBS lib...)
# One test program per *_test.cpp of the folder, each case its own ctest
# test, labelled with the subsystem so one subsystem can be run alone
# (ctest -L viz). Files named *.cmake in the folder are included for tests
# that need more than this.
function(qva_gtests)
  cmake_parse_arguments(A "" "LABEL;DIR" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(target ${A_LABEL}_${base})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main qva_test_support)
    # Where the tests find the sources, the build and the shared captures
    # (compiled in: ctest passes only one environment variable per test
    # through gtest_discover_tests).
    target_compile_definitions(${target} PRIVATE
      QVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QVA_BINARY_DIR="${CMAKE_BINARY_DIR}" QVA_SHARED_DIR="${QVA_SHARED_DIR}")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${A_LABEL} ENVIRONMENT "QVA_SHARED_DIR=${QVA_SHARED_DIR}")
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS ${A_DIR}/*.cmake)
  # fuzz.cmake is included once for every build by tests/CMakeLists.txt.
  list(FILTER extras EXCLUDE REGEX "/fuzz\\.cmake$")
  foreach(extra ${extras})
    include(${extra})
  endforeach()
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
  set(target fuzz_${name})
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
