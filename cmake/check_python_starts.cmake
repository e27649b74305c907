# Fails when a test, benchmark, script or build file starts Python by its
# bare name, to be looked up in the PATH when it runs: a quoted program name
# ("python3" as an argument vector's first word) or a command line that
# starts python3 with an option or a script. Tests use test_paths::python()
# (tests/support/test_paths.h), the interpreter the configuration resolved
# (QVA_PYTHON, cmake/Project.cmake); the scripts resolve one once at their
# start.
#   cmake -DROOT=<source folder> -P cmake/check_python_starts.cmake
if(NOT ROOT)
  message(FATAL_ERROR "check_python_starts: ROOT is not set")
endif()
file(GLOB_RECURSE files RELATIVE ${ROOT}
     ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/tests/*.c ${ROOT}/tests/*.cmake ${ROOT}/tests/*.sh
     ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h ${ROOT}/bench/*.cmake
     ${ROOT}/scripts/*.sh ${ROOT}/cmake/*.cmake)
list(APPEND files CMakeLists.txt tests/CMakeLists.txt bench/CMakeLists.txt)
list(REMOVE_ITEM files cmake/check_python_starts.cmake)
set(name "python3")
set(quoted "\"${name}\"")
# Not after a folder or as part of a longer word; then an option or a
# script.
set(started "(^|[^/A-Za-z0-9_.-])${name}[ \t]+(-[A-Za-z]|[^ \t\"']*\\.py)")
set(found "")
foreach(f ${files})
  if(NOT EXISTS ${ROOT}/${f})
    continue()
  endif()
  file(STRINGS ${ROOT}/${f} lines REGEX "${name}")
  foreach(line IN LISTS lines)
    string(FIND "${line}" "${quoted}" at)
    if(at GREATER -1 OR line MATCHES "${started}")
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${f}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Python started by its bare name (use test_paths::python() in a test, "
                      "QVA_PYTHON in a build file, or the interpreter the script resolved):${found}")
endif()
