# The runtime tests load, run and unload a library that carries a runtime of
# its own, as the service does with the engine.
add_library(viz_runtime_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/runtime_probe.cpp)
target_link_libraries(viz_runtime_probe PRIVATE viz)
add_dependencies(viz_runtime_test viz_runtime_probe)
