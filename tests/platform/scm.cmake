# The probe service driven by scm_test: built from the layer's own sources
# (as vizscm is) so that it does not depend on anything else being built.
add_executable(scm_probe ${CMAKE_CURRENT_LIST_DIR}/scm_probe.cpp)
target_link_libraries(scm_probe PRIVATE platform_scm_own)
if(TARGET platform_scm_test)
  add_dependencies(platform_scm_test scm_probe vizscm)
endif()
if(TARGET platform_scm_cli_config_test)
  add_dependencies(platform_scm_cli_config_test vizscm scm_probe)
endif()
if(TARGET platform_hand_over_crash_test)
  add_dependencies(platform_hand_over_crash_test scm_probe vizscm)
endif()
