# The configuration library's tests: stand-in engine libraries stamped with
# a version, the library and front end they drive, and the ctypes test.
if(TARGET quillet_probe_same)
  return()
endif()

set(_probe_dir ${CMAKE_CURRENT_BINARY_DIR}/quillet_probes)
# variant: stamped version (the project's own or another), without the
# version entry point or not.
function(_quillet_probe name version kind)
  set(t quillet_probe_${name})
  add_library(${t} MODULE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/probe_engine.cpp)
  target_link_libraries(${t} PRIVATE viz)
  if(kind STREQUAL "noversion")
    target_compile_definitions(${t} PRIVATE PROBE_NO_VERSION)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${t} PRIVATE -fno-gnu-unique)
  endif()
  set_target_properties(${t} PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ".so"
                        LIBRARY_OUTPUT_DIRECTORY ${_probe_dir})
  # The stamp takes the project version; a function scope changes it here.
  set(PROJECT_VERSION ${version})
  qva_stamp_build_info(${t} NAME libVelmora.so)
endfunction()
_quillet_probe(same "${PROJECT_VERSION}" version)
_quillet_probe(other "${PROJECT_VERSION}.1" version)
_quillet_probe(noversion "${PROJECT_VERSION}" noversion)
set(_probes quillet_probe_same quillet_probe_other quillet_probe_noversion)

foreach(t api_quillet_api_test api_quillet_cli_test api_quillet_cli_admin_test api_quillet_cli_service_test
          api_quillet_service_account_test)
  if(TARGET ${t})
    add_dependencies(${t} Quillet quillet-cli ${_probes})
  endif()
endforeach()
# The real engine library, once the tree builds it.
if(TARGET Velmora AND TARGET api_quillet_api_test)
  add_dependencies(api_quillet_api_test Velmora)
endif()

# The C interface through python's ctypes, as a configuration program in
# another language calls it. In the AddressSanitizer build the interpreter
# gets the sanitizer runtimes preloaded (its own leaks are not ours); the
# ThreadSanitizer build leaves the test out.
set(_ctypes_env "")
set(_ctypes_ok ${QVA_PYTHON})
if(QVA_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE _ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_ctypes_env "LD_PRELOAD=${_asan}:${_ubsan};ASAN_OPTIONS=detect_leaks=0")
elseif(NOT QVA_SANITIZE STREQUAL "")
  set(_ctypes_ok FALSE)
endif()
if(_ctypes_ok)
  add_test(NAME api.quillet_ctypes
    COMMAND ${QVA_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/quillet_ctypes_test.py
            $<TARGET_FILE:Quillet> ${_probe_dir}/other.so)
  set_tests_properties(api.quillet_ctypes PROPERTIES LABELS api TIMEOUT 120 ENVIRONMENT "${_ctypes_env}")
endif()

# The service exports against a private service-control root, with the
# probe service of the service-control tests.
if(TARGET api_quillet_service_test)
  target_link_libraries(api_quillet_service_test PRIVATE platform_scm)
  add_dependencies(api_quillet_service_test Quillet scm_probe vizscm)
endif()

foreach(t api_quillet_cli_service_test api_quillet_service_account_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE platform_scm)
    add_dependencies(${t} scm_probe vizscm)
  endif()
endforeach()
# The real Sorvald with a fake engine, on a taken port.
if(TARGET api_quillet_cli_service_test)
  add_dependencies(api_quillet_cli_service_test Sorvald fake_engine_v1 fake_engine_initfail)
  # The status of the real Sorvald, asked through its status port.
  target_link_libraries(api_quillet_cli_service_test PRIVATE service)
endif()

# The queries to the running service: the real Sorvald in the console with
# a fake engine, and the python stand-in of the database server.
if(TARGET api_quillet_status_test)
  target_link_libraries(api_quillet_status_test PRIVATE vuro_ipc)
  add_dependencies(api_quillet_status_test Quillet Sorvald vizscm fake_engine_v1)
endif()
