# vizscm: the per-service supervisor that StartService launches, and the
# administration command line. It is built from the layer's own objects
# (not linked against platform_scm) so that platform_scm can depend on it:
# whatever links the layer gets a supervisor built beside it.
# The layer's sources are compiled once (platform_scm_own), for vizscm, the
# tests' probe service and the library itself.
get_target_property(_scm_sources platform_scm SOURCES)
add_library(platform_scm_own OBJECT ${_scm_sources})
target_include_directories(platform_scm_own PUBLIC ${QVA_SOURCE_ROOT})
target_link_libraries(platform_scm_own PUBLIC Threads::Threads)
set_property(TARGET platform_scm PROPERTY SOURCES $<TARGET_OBJECTS:platform_scm_own>)
add_executable(vizscm ${CMAKE_CURRENT_LIST_DIR}/tool/vizscm_main.cpp)
target_link_libraries(vizscm PRIVATE platform_scm_own)
set_target_properties(vizscm PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(platform_scm vizscm)
# Last place StartService looks for the supervisor (after $VIZ_SCM_SUPERVISOR
# and a "vizscm" beside the running program): the one of this build. The
# supervisor itself always finds itself beside it first.
target_compile_definitions(platform_scm_own PRIVATE VIZ_SCM_SUPERVISOR_DEFAULT="$<TARGET_FILE:vizscm>")
