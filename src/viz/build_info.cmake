# Stamping the build-information block into a deliverable.
#
# qva_stamp_build_info(<target> [NAME <file name>])
# Generates a C source that defines the target's block (version from the
# project version, build number, build date, build host) and adds it to the
# target. The block replaces the unstamped default of the viz library, so
# call this for every deliverable (executable or shared library) that links
# viz. NAME defaults to the target's output file name.
#
# The build number comes from the cache variable QVA_BUILD_NUMBER (default:
# the environment variable BUILD_NUMBER when configured, else 1, the build
# number of this release). The date is taken when CMake configures and
# honours SOURCE_DATE_EPOCH, so reproducible builds stay reproducible.

if(NOT DEFINED QVA_BUILD_NUMBER)
  if(DEFINED ENV{BUILD_NUMBER})
    set(QVA_BUILD_NUMBER "$ENV{BUILD_NUMBER}" CACHE STRING "Build number stamped into the deliverables")
  else()
    set(QVA_BUILD_NUMBER "1" CACHE STRING "Build number stamped into the deliverables")
  endif()
endif()
set(QVA_RELEASE_VERSION "${PROJECT_VERSION}" CACHE STRING "Release version stamped into the deliverables")

# A text that fits a field of `size` bytes with its NUL, as a C literal body.
function(_qva_stamp_field out text size)
  math(EXPR max "${size} - 1")
  string(SUBSTRING "${text}" 0 ${max} text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  if(text STREQUAL "")
    set(text "*")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(qva_stamp_build_info target)
  cmake_parse_arguments(A "" "NAME" "" ${ARGN})
  if(NOT A_NAME)
    get_target_property(type ${target} TYPE)
    get_target_property(out_name ${target} OUTPUT_NAME)
    if(NOT out_name)
      set(out_name ${target})
    endif()
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      set(A_NAME "${CMAKE_SHARED_LIBRARY_PREFIX}${out_name}${CMAKE_SHARED_LIBRARY_SUFFIX}")
    else()
      set(A_NAME "${out_name}${CMAKE_EXECUTABLE_SUFFIX}")
    endif()
  endif()
  string(TIMESTAMP stamp_date "%Y/%m/%d %H:%M:%S")
  cmake_host_system_information(RESULT stamp_host QUERY HOSTNAME)

  _qva_stamp_field(STAMP_NAME "${A_NAME}" 52)
  _qva_stamp_field(STAMP_VERSION "${PROJECT_VERSION}" 12)
  _qva_stamp_field(STAMP_NUMBER "${QVA_BUILD_NUMBER}" 8)
  _qva_stamp_field(STAMP_DATE "${stamp_date}" 24)
  _qva_stamp_field(STAMP_HOST "${stamp_host}" 32)
  _qva_stamp_field(STAMP_RELEASE "${QVA_RELEASE_VERSION}" 12)

  set(src ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_info.c)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_info.c.in ${src} @ONLY)
  target_sources(${target} PRIVATE ${src})
endfunction()
