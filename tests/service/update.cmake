# Stand-in engine libraries for the update tests, and where the tests find
# them and the signing tool.
if(TARGET update_fake_v1)
  return()
endif()
# tag:version:variant (FAKE_<variant>, or none).
set(_update_fakes v1:11.0.2: v2:11.0.3: old:11.0.1: old4:1.0.0.0: noversion:11.0.3:NO_VERSION nostop:11.0.3:NO_STOP
    ctorcrash:11.0.3:CTOR_CRASH ctorhang:11.0.3:CTOR_HANG vercrash:11.0.3:VERSION_CRASH
    initcrash:11.0.3:INIT_CRASH inithang:11.0.3:INIT_HANG ctorclosehang:11.0.3:CTOR_CLOSE_HANG
    initspawn:11.0.3:INIT_SPAWN)
set(_update_fake_targets "")
foreach(v ${_update_fakes})
  string(REPLACE ":" ";" parts "${v}")
  list(GET parts 0 tag)
  list(GET parts 1 version)
  list(LENGTH parts n)
  add_library(update_fake_${tag} MODULE ${CMAKE_CURRENT_LIST_DIR}/update_fake_engine.c)
  target_compile_definitions(update_fake_${tag} PRIVATE FAKE_VERSION="${version}")
  if(n GREATER 2)
    list(GET parts 2 variant)
    if(variant)
      target_compile_definitions(update_fake_${tag} PRIVATE FAKE_${variant})
    endif()
  endif()
  set_target_properties(update_fake_${tag} PROPERTIES PREFIX "" OUTPUT_NAME update_fake_${tag}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/update_fakes)
  list(APPEND _update_fake_targets update_fake_${tag})
endforeach()

if(TARGET service_update_engine_test)
  add_dependencies(service_update_engine_test ${_update_fake_targets})
  # The version floor is the stamped one, as in Sorvald.
  qva_stamp_build_info(service_update_engine_test NAME Sorvald)
endif()

# The program that crashes on purpose for the crash dump tests.
add_executable(crashdump_helper ${CMAKE_CURRENT_LIST_DIR}/crashdump_helper.cpp)
target_link_libraries(crashdump_helper PRIVATE platform_crashdump)
if(TARGET service_crashdump_test)
  add_dependencies(service_crashdump_test crashdump_helper)
endif()

# The update through the whole program, with Sorvald's fake engines.
if(TARGET service_update_sorvald_test AND TARGET fake_engine_v1 AND TARGET Sorvald)
  add_dependencies(service_update_sorvald_test Sorvald fake_engine_v1 fake_engine_v2 fake_engine_runcrash fake_engine_noready
                   fake_engine_returns fake_engine_v1unique update_fake_ctorhang update_fake_ctorclosehang)
endif()
