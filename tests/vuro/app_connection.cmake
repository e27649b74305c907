# Connections to a QV system's applications, tested against the simulated
# QV system of tests/peers/qv_system (library and program).
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)

# The connection tests (app_connection_*_test.cpp) are among the folder's
# plain tests, in the shared program.
if(TARGET vuro_tests)
  target_link_libraries(vuro_tests PRIVATE vuro_apps qv_system_sim)
  add_dependencies(vuro_tests qv_system)
endif()
