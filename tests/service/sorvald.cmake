# Sorvald's own tests: the fake engine libraries they load beside the
# program and the service control layer's front end.
set(_fake_dir ${CMAKE_CURRENT_BINARY_DIR}/fake_engines)
set(_fake_variants
  "v1|FAKE_GOOD|11.0.2"
  "v2|FAKE_GOOD|11.0.3"
  "norun|FAKE_NO_RUN|11.0.2"
  "initfail|FAKE_INIT_FAILS|11.0.2"
  "throws|FAKE_THROWS|11.0.2"
  "returns|FAKE_RETURNS|11.0.2"
  "initthrows|FAKE_INIT_THROWS|11.0.2"
  "donethrows|FAKE_DONE_THROWS|11.0.2"
  "crashes|FAKE_CRASHES|11.0.2"
  "runcrash|FAKE_RUN_CRASHES|11.0.3"
  "noready|FAKE_NO_READY|11.0.3"
  "v1unique|FAKE_UNIQUE|11.0.2")
set(_fake_targets "")
foreach(v ${_fake_variants})
  string(REPLACE "|" ";" parts "${v}")
  list(GET parts 0 name)
  list(GET parts 1 kind)
  list(GET parts 2 version)
  set(t fake_engine_${name})
  add_library(${t} MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_engines/fake_engine.cpp)
  target_include_directories(${t} PRIVATE ${QVA_SOURCE_ROOT})
  target_compile_definitions(${t} PRIVATE ${kind} FAKE_NAME="${name}" FAKE_VERSION="${version}")
  # As the real engine: no unique symbols, so that dlclose really unloads
  # (but for the one that shows what happens when it does not).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    if(name STREQUAL "v1unique")
      target_compile_options(${t} PRIVATE -fgnu-unique)
    else()
      target_compile_options(${t} PRIVATE -fno-gnu-unique)
    endif()
  endif()
  target_link_libraries(${t} PRIVATE Threads::Threads)
  set_target_properties(${t} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${_fake_dir} PREFIX "lib")
  list(APPEND _fake_targets ${t})
endforeach()
# The throwing engines raise the runtime's own exception, so they carry a
# runtime of their own, as the real engine does.
foreach(t fake_engine_throws fake_engine_initthrows fake_engine_donethrows)
  target_link_libraries(${t} PRIVATE viz)
endforeach()

# The Sorvald and engine-runner tests are among the folder's plain tests,
# in its shared program.
add_dependencies(service_tests Sorvald vizscm ${_fake_targets})
