# The build-information tests read the block of a stamped shared library.
add_library(viz_stamp_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/stamp_probe.cpp)
target_link_libraries(viz_stamp_probe PRIVATE viz)
qva_stamp_build_info(viz_stamp_probe)
add_dependencies(viz_build_info_test viz_stamp_probe)
target_compile_definitions(viz_build_info_test PRIVATE QVA_PROJECT_VERSION="${PROJECT_VERSION}")
