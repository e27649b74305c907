# vizscm: the per-service supervisor that StartService launches, and the
# administration command line. It is built from the library's own sources
# (not linked against platform_scm) so that platform_scm can depend on it:
# whatever links the layer gets a supervisor built beside it.
# The layer's sources without the library's build path, compiled once for
# vizscm and the tests' probe service (platform_scm_own).
get_target_property(_scm_sources platform_scm SOURCES)
add_library(platform_scm_own OBJECT ${_scm_sources})
target_include_directories(platform_scm_own PUBLIC ${QVA_SOURCE_ROOT})
target_link_libraries(platform_scm_own PUBLIC Threads::Threads)
add_executable(vizscm ${CMAKE_CURRENT_LIST_DIR}/tool/vizscm_main.cpp)
target_link_libraries(vizscm PRIVATE platform_scm_own)
set_target_properties(vizscm PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(platform_scm vizscm)
# Last place StartService looks for the supervisor (after $VIZ_SCM_SUPERVISOR
# and a "vizscm" beside the running program): the one of this build.
target_compile_definitions(platform_scm PRIVATE VIZ_SCM_SUPERVISOR_DEFAULT="$<TARGET_FILE:vizscm>")
