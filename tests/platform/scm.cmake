# The probe service driven by scm_test: built from the layer's own sources
# so that it does not depend on anything else being built.
get_target_property(_scm_sources platform_scm SOURCES)
add_executable(scm_probe ${CMAKE_CURRENT_LIST_DIR}/scm_probe.cpp ${_scm_sources})
target_include_directories(scm_probe PRIVATE ${QVA_SOURCE_ROOT})
target_link_libraries(scm_probe PRIVATE Threads::Threads)
if(TARGET platform_scm_test)
  add_dependencies(platform_scm_test scm_probe vizscm)
  target_compile_definitions(platform_scm_test PRIVATE
    SCM_PROBE_PATH="$<TARGET_FILE:scm_probe>" SCM_VIZSCM_PATH="$<TARGET_FILE:vizscm>")
endif()
