# Stand-in engine libraries for the update tests, and where the tests find
# them and the signing tool.
if(TARGET update_fake_v1)
  return()
endif()
foreach(v v1:11.0.2 v2:11.0.3 old:11.0.1 noversion:11.0.3)
  string(REPLACE ":" ";" parts ${v})
  list(GET parts 0 tag)
  list(GET parts 1 version)
  add_library(update_fake_${tag} MODULE ${CMAKE_CURRENT_LIST_DIR}/update_fake_engine.c)
  target_compile_definitions(update_fake_${tag} PRIVATE FAKE_VERSION="${version}")
  set_target_properties(update_fake_${tag} PROPERTIES PREFIX "" OUTPUT_NAME update_fake_${tag}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/update_fakes)
endforeach()
target_compile_definitions(update_fake_noversion PRIVATE FAKE_NO_VERSION)

if(TARGET service_update_engine_test)
  add_dependencies(service_update_engine_test update_fake_v1 update_fake_v2 update_fake_old update_fake_noversion)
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
  add_dependencies(service_update_sorvald_test Sorvald fake_engine_v1 fake_engine_v2)
endif()
