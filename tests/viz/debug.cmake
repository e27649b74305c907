# The log tests run a demo program (with a settings file of its own) and a
# library that carries a second runtime.
add_executable(viz_log_demo ${CMAKE_CURRENT_LIST_DIR}/log_demo.cpp)
target_link_libraries(viz_log_demo PRIVATE viz)
add_library(viz_log_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/log_probe.cpp)
target_link_libraries(viz_log_probe PRIVATE viz)
add_dependencies(viz_debug_test viz_log_demo viz_log_probe)
